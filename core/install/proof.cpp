#include "proof.h"

#include "blockformat.h"
#include "digest.h"
#include "logging.h"
#include "staging.h"
#include "workers.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFile>

namespace {

// A plain copy is hashed in pieces this large, the cancel flag looked at between them.
const qint64 hashPiece = 1024 * 1024;

QString tr(const char *text)
{
    return QCoreApplication::translate("Proof", text);
}

// The unpacked bytes go to the file and into the digest on their way, so a file is read once.
// Refuses more bytes once cancel is set, which ends the unpacking at that block.
class HashingSink : public QIODevice
{
public:
    HashingSink(QIODevice *file, const std::atomic<bool> &cancel)
        : file(file)
        , cancel(cancel)
    {
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }

    QByteArray digest() { return hash.hexResult(); }
    bool writeFailed = false;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 length) override
    {
        if (cancel.load())
            return -1;
        if (file->write(data, length) != length) {
            writeFailed = true;
            return -1;
        }
        hash.addData(data, length);
        return length;
    }

private:
    QIODevice *file;
    const std::atomic<bool> &cancel;
    Md5 hash;
};

CopyProof localFailure(const QString &text, const QString &path, const QString &reason)
{
    return {CopyProof::LocalFailed,
            Problem(Problem::Kind::LocalFile, text, path + QStringLiteral(": ") + reason)};
}

// A write that failed: for lack of space, the full-disk problem.
CopyProof writeFailure(const CopyToProve &copy, const QFileDevice *file, const QString &reason)
{
    return {CopyProof::LocalFailed,
            copy.fileOps->writeProblem(copy.staged, file,
                                       tr("Could not write %1: %2").arg(copy.shownName, reason),
                                       copy.staged + QStringLiteral(": ") + reason)};
}

} // namespace

CopyProof proveCopy(const CopyToProve &copy, const std::atomic<bool> &cancel,
                    const std::function<void(qint64)> &progress)
{
    QByteArray digest;
    if (copy.packed) {
        std::unique_ptr<QFile> in = copy.fileOps->open(copy.download, QIODevice::ReadOnly);
        if (!in->isOpen())
            return localFailure(tr("Could not read %1: %2").arg(copy.shownName, in->errorString()),
                                copy.download, in->errorString());
        // Unbuffered: a write the disk refuses fails there, not in a flush after it.
        std::unique_ptr<QFile> out = copy.fileOps->open(
                copy.staged, QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered);
        if (!out->isOpen()) {
            in->close(); // Windows removes no open file
            QFile::remove(copy.download);
            return writeFailure(copy, out.get(), out->errorString());
        }
        HashingSink sink(out.get(), cancel);
        const BlockReader::Status status = unpackBlocks(
                in.get(), &sink,
                [&](qint64) {
                    if (progress)
                        progress(out->pos());
                },
                copy.size);
        // A later walk compares exactly this time with the manifest's "version".
        const bool written = !sink.writeFailed && out->flush()
                && out->setFileTime(QDateTime::fromSecsSinceEpoch(copy.version),
                                    QFileDevice::FileModificationTime);
        const QString writeError = out->errorString();
        CopyProof failure;
        if (!written)
            failure = writeFailure(copy, out.get(), writeError);
        out->close();
        in->close();
        QFile::remove(copy.download);
        if (cancel.load())
            return {CopyProof::Cancelled, {}};
        if (!written) {
            QFile::remove(copy.staged);
            return failure;
        }
        if (status != BlockReader::End) {
            qCWarning(lcProof) << "Compressed copy of" << copy.shownName
                               << "did not unpack:" << status;
            return {CopyProof::Corrupt, {}};
        }
        digest = sink.digest();
    } else {
        std::unique_ptr<QFile> file = copy.fileOps->open(copy.staged, QIODevice::ReadOnly);
        QFile &in = *file;
        if (!in.isOpen())
            return localFailure(tr("Could not read %1: %2").arg(copy.shownName, in.errorString()),
                                copy.staged, in.errorString());
        Md5 hash;
        QByteArray piece(int(hashPiece), Qt::Uninitialized);
        qint64 done = 0;
        for (;;) {
            if (cancel.load())
                return {CopyProof::Cancelled, {}};
            const qint64 got = in.read(piece.data(), piece.size());
            if (got < 0)
                return localFailure(
                        tr("Could not read %1: %2").arg(copy.shownName, in.errorString()),
                        copy.staged, in.errorString());
            if (got == 0)
                break;
            hash.addData(piece.constData(), got);
            done += got;
            if (progress)
                progress(done);
        }
        digest = hash.hexResult();
        // As for an unpacked copy: without the manifest's time the next walk would take the
        // file for out of date and fetch it again.
        if (digest == copy.hash) {
            in.close();
            QFile stamped(copy.staged);
            if (!stamped.open(QIODevice::ReadWrite)
                || !stamped.setFileTime(QDateTime::fromSecsSinceEpoch(copy.version),
                                        QFileDevice::FileModificationTime))
                return localFailure(
                        tr("Could not write %1: %2").arg(copy.shownName, stamped.errorString()),
                        copy.staged, stamped.errorString());
        }
    }
    return {digest == copy.hash ? CopyProof::Proven : CopyProof::Corrupt, {}};
}

QFuture<CopyProof> proveCopyOn(QThreadPool *pool, const CopyToProve &copy,
                               std::shared_ptr<const std::atomic<bool>> cancel,
                               std::function<void(qint64)> progress)
{
    return Workers::run(pool, [copy, cancel = std::move(cancel), progress = std::move(progress)] {
        return proveCopy(copy, *cancel, progress);
    });
}
