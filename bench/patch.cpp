// bench-patch: the data and the launcher's own measures for bench/patch.sh.
//
//   bench-patch make CASE MIB OLD NEW   writes an old and a new version of a game file of MIB
//                                       MiB: mixed content (1 MiB regions alternately random
//                                       and text), and CASE is how the new one differs:
//                                       overwrite  1% of its bytes in 100 KiB regions at seeded
//                                                  random places (overwrite-text: with text)
//                                       small-overwrite  24 regions of 64 KiB at seeded random
//                                                  places, with random bytes
//                                       shift      100 bytes inserted at 10 places and 100
//                                                  removed at 10 others
//                                       append     8 MiB added at the end
//   bench-patch measure NEW NEW.qtzip OLD CHUNK
//                                       builds NEW's block index as the publisher does and
//                                       scans OLD for its pieces on one thread; prints
//                                       key=value lines: index bytes, the patch's planned bytes,
//                                       the compressed size of NEW's blocks that OLD lacks, and
//                                       the scan's speed

#include "blockindex.h"
#include "patchplan.h"
#include "piecematch.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>

namespace {

constexpr qint64 mib = 1024 * 1024;

QByteArray randomBytes(qint64 size, QRandomGenerator *random)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    random->fillRange(reinterpret_cast<quint32 *>(bytes.data()), int(size / 4));
    for (qint64 i = size / 4 * 4; i < size; ++i)
        bytes[int(i)] = char(random->generate());
    return bytes;
}

// Script-like lines with numbers in them: compresses about four to one.
QByteArray textBytes(qint64 size, QRandomGenerator *random)
{
    QByteArray bytes;
    bytes.reserve(int(size + 80));
    while (bytes.size() < size)
        bytes += "entity " + QByteArray::number(random->bounded(100000)) + " spawn "
                + QByteArray::number(random->bounded(1000)) + ' '
                + QByteArray::number(random->bounded(1000)) + " ; the quill keeps the moor\n";
    bytes.truncate(int(size));
    return bytes;
}

// Writes bytes at offset, or at the end with offset -1.
bool writeAt(QFile *file, qint64 offset, const QByteArray &bytes)
{
    return (offset < 0 ? file->seek(file->size()) : file->seek(offset))
            && file->write(bytes) == bytes.size();
}

// Streams the files, so a size past what one array holds (2 GiB) is made too.
int make(const QString &kind, qint64 mebibytes, const QString &oldPath, const QString &newPath)
{
    QRandomGenerator random(20261217);
    const qint64 size = mebibytes * mib;
    QFile old(oldPath);
    if (!old.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        std::fprintf(stderr, "bench-patch: cannot write %s\n", qUtf8Printable(oldPath));
        return 1;
    }
    for (qint64 region = 0; region < mebibytes; ++region) {
        if (!writeAt(&old, -1, region % 2 ? randomBytes(mib, &random) : textBytes(mib, &random))) {
            std::fprintf(stderr, "bench-patch: cannot write %s\n", qUtf8Printable(oldPath));
            return 1;
        }
    }
    QFile current(newPath);
    if (!current.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        std::fprintf(stderr, "bench-patch: cannot write %s\n", qUtf8Printable(newPath));
        return 1;
    }
    // Copies old[from, to) to the end of the new file.
    const auto copy = [&](qint64 from, qint64 to) {
        if (!old.seek(from))
            return false;
        for (qint64 at = from; at < to;) {
            const QByteArray bytes = old.read(qMin(8 * mib, to - at));
            if (bytes.isEmpty() || !writeAt(&current, -1, bytes))
                return false;
            at += bytes.size();
        }
        return true;
    };
    bool written = true;
    if (kind == QLatin1String("overwrite") || kind == QLatin1String("overwrite-text")) {
        const qint64 length = 100 * 1024;
        const qint64 count = size / 100 / length;
        written = copy(0, size);
        for (qint64 i = 0; written && i < count; ++i) {
            const qint64 at = qint64(random.bounded(double(size - length)));
            written = writeAt(&current, at,
                              kind == QLatin1String("overwrite") ? randomBytes(length, &random)
                                                                 : textBytes(length, &random));
        }
    } else if (kind == QLatin1String("small-overwrite")) {
        const qint64 length = 64 * 1024;
        written = copy(0, size);
        for (int i = 0; written && i < 24; ++i) {
            const qint64 at = qint64(random.bounded(double(size - length)));
            written = writeAt(&current, at, randomBytes(length, &random));
        }
    } else if (kind == QLatin1String("shift")) {
        // Places in the old file, alternately an insertion and a removal, chosen at random.
        struct Edit
        {
            qint64 at;
            QByteArray inserted; // empty: 100 bytes removed
        };
        QVector<Edit> edits;
        for (int i = 0; i < 20; ++i)
            edits.append({qint64(random.bounded(double(size - 200))), QByteArray()});
        std::sort(edits.begin(), edits.end(),
                  [](const Edit &a, const Edit &b) { return a.at > b.at; });
        for (int i = 0; i < edits.size(); i += 2)
            edits[i].inserted = randomBytes(100, &random);
        qint64 from = 0;
        for (int i = edits.size() - 1; written && i >= 0; --i) {
            const Edit &edit = edits.at(i);
            written = copy(from, edit.at)
                    && (edit.inserted.isEmpty() || writeAt(&current, -1, edit.inserted));
            from = edit.inserted.isEmpty() ? edit.at + 100 : edit.at;
        }
        written = written && copy(from, size);
    } else if (kind == QLatin1String("append")) {
        // The text is drawn first, as the earlier figures were made.
        const QByteArray text = textBytes(4 * mib, &random);
        written = copy(0, size) && writeAt(&current, -1, randomBytes(4 * mib, &random))
                && writeAt(&current, -1, text);
    } else {
        std::fprintf(stderr, "bench-patch: unknown case %s\n", qUtf8Printable(kind));
        return 2;
    }
    if (!written || !old.flush() || !current.flush()) {
        std::fprintf(stderr, "bench-patch: cannot write the files\n");
        return 1;
    }
    return 0;
}

int measure(const QString &newPath, const QString &packedPath, const QString &oldPath,
            qint64 chunkSize)
{
    QFile plain(newPath);
    QFile packed(packedPath);
    QFile old(oldPath);
    if (!plain.open(QIODevice::ReadOnly) || !packed.open(QIODevice::ReadOnly)
        || !old.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "bench-patch: cannot read the files\n");
        return 1;
    }
    BlockIndex index;
    if (const Problem problem = BlockIndex::build(&plain, &packed, chunkSize, &index)) {
        std::fprintf(stderr, "bench-patch: %s\n", qUtf8Printable(problem.detail));
        return 1;
    }
    // The launcher's two passes on one thread: whole groups, then the pieces of the others in
    // what the groups left of the old file.
    QElapsedTimer clock;
    clock.start();
    GroupMatch groups;
    PieceMatch match;
    if (!matchGroupsInFile(index, &old, 1, &groups)
        || !matchPiecesInFile(index, &old, 1, &match, nullptr, groups.oldOffset)) {
        std::fprintf(stderr, "bench-patch: the scan failed\n");
        return 1;
    }
    const double seconds = qMax<qint64>(1, clock.nsecsElapsed()) / 1e9;
    // The index a patch fetches: its head and the entries of the groups not found.
    qint64 indexFetched = index.headLength();
    for (int group = 0; group < index.groupCount(); ++group) {
        if (groups.oldOffset.at(group) < 0)
            indexFetched += qint64(qMin(BlockIndex::groupPieces,
                                        index.pieceCount() - group * BlockIndex::groupPieces))
                    * BlockIndex::entryBytes;
    }
    const PatchPlan plan = PatchPlanner::plan(index, match);

    // A block the old file lacks: any of its pieces is not there.
    qint64 missingBlocks = 0;
    const qint64 piece = index.pieceSize();
    for (int block = 0; block < index.blockLengths.size(); ++block) {
        const qint64 begin = block * chunkSize;
        const qint64 end = qMin(begin + chunkSize, index.fileSize);
        for (qint64 p = begin / piece; p * piece < end; ++p) {
            if (match.oldOffset.at(int(p)) < 0) {
                missingBlocks += index.blockLengths.at(block);
                break;
            }
        }
    }
    std::printf(
            "index_bytes=%lld\nindex_whole_bytes=%lld\npacked_bytes=%lld\nplanned_bytes=%lld\n"
            "ranges=%d\nmissing_blocks_bytes=%lld\nreused_percent=%d\nscan_s=%.3f\n"
            "scan_mb_s=%.0f\n",
            static_cast<long long>(indexFetched), static_cast<long long>(index.toBytes().size()),
            static_cast<long long>(index.packedSize()), static_cast<long long>(plan.bytesToFetch),
            int(plan.ranges.size()), static_cast<long long>(missingBlocks), plan.reusedPercent(),
            seconds, double(old.size()) / seconds / 1e6);
    return 0;
}

int usage()
{
    std::fprintf(
            stderr,
            "usage: bench-patch make overwrite|overwrite-text|small-overwrite|shift|append MIB OLD "
            "NEW\n"
            "       bench-patch measure NEW NEW.qtzip OLD CHUNK\n");
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() == 6 && arguments.at(1) == QLatin1String("make"))
        return make(arguments.at(2), arguments.at(3).toLongLong(), arguments.at(4),
                    arguments.at(5));
    if (arguments.size() == 6 && arguments.at(1) == QLatin1String("measure"))
        return measure(arguments.at(2), arguments.at(3), arguments.at(4),
                       arguments.at(5).toLongLong());
    return usage();
}
