// bench-patch: the patch path's own steps on real files, for bench/patch.sh.
//
//   bench-patch scan NEW OLD [CHUNK]   packs NEW (in a temporary file), builds its block index
//                                      and scans OLD for its pieces; prints the index size, the
//                                      share of NEW found in OLD and the scan's speed on one
//                                      thread

#include "blockformat.h"
#include "blockindex.h"
#include "piecematch.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryFile>

#include <cstdio>

namespace {

int scan(const QString &newPath, const QString &oldPath, qint64 chunkSize)
{
    QFile plain(newPath);
    QTemporaryFile packed;
    if (!plain.open(QIODevice::ReadOnly) || !packed.open()
        || !packBlocks(&plain, &packed, chunkSize, 6) || !packed.flush()) {
        std::fprintf(stderr, "bench-patch: cannot pack %s\n", qUtf8Printable(newPath));
        return 1;
    }
    BlockIndex index;
    QString error;
    if (!BlockIndex::build(&plain, &packed, chunkSize, &index, &error)) {
        std::fprintf(stderr, "bench-patch: %s\n", qUtf8Printable(error));
        return 1;
    }
    QFile old(oldPath);
    if (!old.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "bench-patch: cannot read %s\n", qUtf8Printable(oldPath));
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    PieceMatch match;
    if (!matchPieces(index, &old, &match)) {
        std::fprintf(stderr, "bench-patch: the scan of %s failed\n", qUtf8Printable(oldPath));
        return 1;
    }
    const double seconds = qMax<qint64>(1, clock.nsecsElapsed()) / 1e9;
    std::printf("index %lld bytes (%d pieces of %lld), packed %lld bytes\n",
                static_cast<long long>(index.toBytes().size()), index.pieceCount(),
                static_cast<long long>(index.pieceSize()),
                static_cast<long long>(index.packedSize()));
    std::printf("found %.2f%% of the new file in the old one\n",
                100.0 * double(match.reusedBytes) / double(qMax<qint64>(1, index.fileSize)));
    std::printf("scan %.3f s, %.0f MB/s\n", seconds, double(old.size()) / seconds / 1e6);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() >= 4 && arguments.at(1) == QLatin1String("scan"))
        return scan(arguments.at(2), arguments.at(3),
                    arguments.size() > 4 ? arguments.at(4).toLongLong() : 64 * 1024);
    std::fprintf(stderr, "usage: bench-patch scan NEW OLD [CHUNK]\n");
    return 2;
}
