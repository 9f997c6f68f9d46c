/*
 * Runs an update from the manifest to the last replaced file. walk() compares the local files on
 * the worker thread and walkDone() fills the queue; from then on each file goes from
 * loadNextFile() through transferFinished() and a proof on the worker to proofDone(), which
 * installs it and asks for the next. The worker is given copies and posts its results back as
 * queued calls, so the session's state changes on its own thread; only the atomic stopping is
 * shared. A corrupt copy is put back in the queue until its attempts run out, while other failures
 * end the run with failed().
 */
#include "updatesession.h"

#include "blockformat.h"
#include "digest.h"
#include "downloadnames.h"
#include "filetransfer.h"
#include "ratetext.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cstdio>

namespace {

// Gaps between progress reports of the worker thread.
const qint64 progressIntervalMs = 50;

// A compressed copy is a little larger than its file when the bytes do not compress: block
// headers and zlib's stored blocks. Far more than that is not a copy of this file.
qint64 compressedSizeLimit(qint64 size)
{
    // For a file of 1 MiB (1048576 bytes) this allows 65536 + 65536 more, 1179648 in all. The
    // fixed 64 KiB leaves room for headers when the file is tiny or empty.
    return size + size / 16 + 64 * 1024;
}

QString shownPath(const QString &localPath)
{
    return localPath.startsWith(QLatin1String("./")) ? localPath.mid(2) : localPath;
}

// The unpacked bytes go to the file and into the digest on their way, so a file is read once.
// Stops with an error once the session is being destroyed.
class HashingSink : public QIODevice
{
public:
    // Both pointers are borrowed and have to outlive the sink.
    HashingSink(QFile *file, const std::atomic<bool> *stopping)
        : file(file)
        , stopping(stopping)
        , hash(QCryptographicHash::Md5)
    {
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }

    QByteArray digest() const { return hash.result().toHex(); }
    bool writeFailed = false;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 length) override
    {
        if (stopping->load())
            return -1;
        // A short write counts as failed. The flag tells a local write error from bad data, which
        // the -1 alone cannot do; a stop by the session leaves it false.
        if (file->write(data, length) != length) {
            writeFailed = true;
            return -1;
        }
        // Hashed only after the write succeeded, so the digest covers the bytes that were handed
        // to the file.
        hash.addData(data, int(length));
        return length;
    }

private:
    QFile *file;
    const std::atomic<bool> *stopping;
    QCryptographicHash hash;
};

bool isFolder(const QFileInfo &info)
{
    // isDir() follows links, so a link to a folder has to be excluded separately.
    return info.isDir() && !info.isSymLink();
}

// A link or file where the backup folder goes is removed itself, so nothing is ever moved
// through it to another place.
bool prepareBackupFolder(QString *error)
{
    const QFileInfo info(backupFolderName());
    // exists() is false for a link whose target is gone, hence the extra question for a link. A
    // missing folder is fine here: the caller creates it.
    if ((info.isSymLink() || info.exists()) && !isFolder(info)) {
        QFile stray(backupFolderName());
        if (!stray.remove()) {
            *error = stray.errorString();
            return false;
        }
    }
    return true;
}

} // namespace

struct UpdateSession::Proof
{
    // Corrupt leads to another attempt, LocalFailed ends the update, since fetching again would
    // not help against a local error. Corrupt is the default, so a proof that comes to no digest
    // is never taken as Proven.
    enum Outcome { Proven, Corrupt, LocalFailed };
    Outcome outcome = Corrupt;
    QString error;
};

UpdateSession::UpdateSession(QNetworkAccessManager *manager, QObject *parent)
    : QObject(parent)
    , manager(manager)
    , userAgent(QStringLiteral("Quillmoor Launcher 2.4"))
    , launcherPath(QCoreApplication::applicationFilePath())
{
    // Lets Failure travel through queued connections and be held in a QVariant.
    qRegisterMetaType<UpdateSession::Failure>();
    // One thread means that walks and proofs run one after the other and never touch the files at
    // the same time.
    worker.setMaxThreadCount(1);
}

UpdateSession::~UpdateSession()
{
    // The order matters: the flag makes running work give up early, and waitForDone() then holds
    // the destructor until no task is left that uses this session or its flag.
    stopping = true;
    delete transfer.data();
    worker.waitForDone();
}

void UpdateSession::setFileBase(const std::function<QString()> &base)
{
    fileBase = base;
}

void UpdateSession::setUserAgent(const QString &agent)
{
    userAgent = agent;
}

void UpdateSession::setLauncherPath(const QString &path)
{
    launcherPath = path;
}

bool UpdateSession::isBusy() const
{
    // Covers the stages in which an answer is still to come: from the walk, from the worker's
    // proof, or from the network.
    return walking || proving || transfer;
}

bool UpdateSession::readManifest(const QByteArray &bytes, const QByteArray &signature)
{
    // Where a signature is needed it is checked over the raw bytes, before the parser sees them.
    if (needsManifestSignature() && !verifyManifestSignature(bytes, signature))
        return false;
    QString error;
    if (!Manifest::parse(bytes, &manifest, &error)) {
        qWarning("Unreadable update manifest: %s", qUtf8Printable(error));
        fail(Failure::UnreadableManifest,
             tr("Could not read the update manifest: %1\nTry again.").arg(error));
        return false;
    }
    return true;
}

bool UpdateSession::verifyManifestSignature(const QByteArray &bytes, const QByteArray &signature)
{
    using namespace ManifestSignature;
    // Made absolute from the current folder, so reading and recording the sequence use the same
    // file.
    const QString stateFile
            = QDir::current().absoluteFilePath(QLatin1String(acceptedSequenceFileName));
    const ManifestVerification verification = verifyManifest(
            bytes, signature, manifestKeys, stateFile, QDateTime::currentDateTimeUtc());
    if (!verification.ok()) {
        qWarning("Refused the update manifest: %s", qUtf8Printable(verification.reason()));
        fail(Failure::Unverified, tr("Could not verify the update information. Try again later."));
        return false;
    }
    // Recorded now rather than after the update: an update cut short on purpose must not
    // leave the door open to an older manifest. The same seq still passes, so a failed
    // update can be tried again. A folder the player cannot write to (where an up-to-date
    // game still starts) keeps no record, and says so.
    QString error;
    // Failing to record is only logged; the manifest has passed its check and the update goes on.
    if (!commitAcceptedSequence(stateFile, verification.sequence, &error))
        qWarning("Could not record the accepted update sequence: %s", qUtf8Printable(error));
    return true;
}

void UpdateSession::walk(bool verifyMode)
{
    // Anything left from an earlier run is dropped, so the queue and the retry count describe this
    // walk alone.
    queue.clear();
    retries = 0;
    walking = true;
    const QString launcherName = QFileInfo(launcherPath).fileName();
    // The worker gets its own copy of the manifest, so the session's one may change meanwhile. The
    // result returns as a queued call and walkDone() runs on the session's thread.
    worker.start([this, snapshot = manifest, verifyMode, launcherName] {
        const WalkResult result = walkManifest(snapshot, verifyMode, launcherName, &stopping);
        QMetaObject::invokeMethod(
                this, [this, result] { walkDone(result); }, Qt::QueuedConnection);
    });
}

void UpdateSession::walkDone(const WalkResult &result)
{
    walking = false;
    if (stopping)
        return;
    // Reset at every walk: a launcher entry that is up to date now needs no restart.
    launcherPending = result.launcherUpdatePending;
    launcherFile = result.launcherFile;
    // A file and a folder in each other's place stop the update before any download. The queue is
    // not filled then, and walked() is not emitted.
    if (!result.conflict.isEmpty()) {
        const QString path = shownPath(result.conflict);
        fail(Failure::FolderConflict,
             result.conflictIsFolder
                     ? tr("%1 is a folder, but the update puts a file there. Move the folder "
                          "away and try again.")
                               .arg(path)
                     : tr("%1 is a file, but the update needs a folder there. Move the file "
                          "away and try again.")
                               .arg(path));
        return;
    }
    queue = result.queue;
    // The walk ends here without starting a download; an empty queue is reported too, with size 0.
    emit walked(queue.size());
}

QString UpdateSession::currentName() const
{
    return QFileInfo(current.localPath).fileName();
}

void UpdateSession::loadNextFile()
{
    // The end of the update. After a change to the launcher itself, launcherReplaced() is emitted
    // in place of readyToLaunch().
    if (queue.isEmpty()) {
        if (launcherPending)
            finishLauncherUpdate();
        else
            emit readyToLaunch(manifest.gameServer);
        return;
    }

    // current stays set until the next call: the proof, the clean-up and a retry all refer to it
    // after it has left the queue.
    current = queue.takeFirst();
    const QString folder = QFileInfo(current.localPath).path();
    if (!QDir().mkpath(folder)) {
        const QString reason = qt_error_string(errno);
        fail(Failure::LocalFile,
             tr("Could not create the folder %1: %2").arg(shownPath(folder), reason));
        return;
    }

    const bool packed = isCompressedAttempt(retries);
    const QString suffix = downloadSuffix(retries);
    // A compressed copy gets a name of its own, because it is still to be unpacked into the
    // staging name. An uncompressed one is downloaded straight to the staging name and may not be
    // larger than the file itself.
    const QString destination
            = packed ? current.localPath + suffix : stagingName(current.localPath);
    const qint64 limit = packed ? compressedSizeLimit(current.file.size) : current.file.size;
    const QString base = fileBase ? fileBase() : QString();
    const QUrl url(downloadUrlText(base, current.file, current.localPath, suffix),
                   QUrl::TolerantMode);

    transfer = new FileTransfer(manager, url, destination, limit, userAgent, this);
    connect(transfer, &FileTransfer::progress, this, &UpdateSession::transferProgress);
    connect(transfer, &FileTransfer::finished, this,
            [this](FileTransfer::Outcome outcome) { transferFinished(outcome); });
    emit statusChanged(QStringLiteral("Downloading ") + currentName() + QStringLiteral("..."));
    transfer->start();
}

void UpdateSession::transferProgress(qint64 received, qint64 total)
{
    QString status = QStringLiteral("Downloading ") + currentName() + QStringLiteral("...");
    // Takes 0 as elapsed time if the transfer is already gone. Without a rate the status is shown
    // without brackets.
    const QString rate = formatRate(received, transfer ? transfer->elapsedMs() : 0);
    if (!rate.isEmpty())
        status += QStringLiteral(" (") + rate + QLatin1Char(')');
    emit progressChanged(received, total);
    emit statusChanged(status);
}

void UpdateSession::transferFinished(int outcome)
{
    // The pointer is cleared at once, so a retry below can start a new transfer. The old one is
    // still emitting its signal, so its texts are copied first and it is deleted later, from the
    // event loop.
    FileTransfer *finished = transfer.data();
    transfer = nullptr;
    const QString error = finished->errorString();
    const QString download = finished->destination();
    finished->deleteLater();

    switch (FileTransfer::Outcome(outcome)) {
    case FileTransfer::Done:
        break;
    case FileTransfer::NetworkFailed:
        removeTemporaries();
        fail(Failure::Network, error);
        return;
    case FileTransfer::LocalFailed:
        removeTemporaries();
        fail(Failure::LocalFile, tr("Could not write %1: %2").arg(shownPath(download), error));
        return;
    // A copy over its size limit is treated like a corrupt one and tried again, unlike the network
    // and local errors above, which end the update.
    case FileTransfer::TooLarge:
        qWarning("Download of %s was larger than its file can be (%s)",
                 qUtf8Printable(current.localPath), qUtf8Printable(error));
        removeTemporaries();
        retryOrGiveUp();
        return;
    }

    // Must give the same answer as in loadNextFile(), so retries may not change between the start
    // of a transfer and this line.
    const bool packed = isCompressedAttempt(retries);
    const QString staged = stagingName(current.localPath);
    const qint64 version = current.file.version;
    const QByteArray hash = current.file.hash.toLatin1();
    if (packed) {
        emit statusChanged(QStringLiteral("Extracting ") + currentName() + QStringLiteral("..."));
        emit progressChanged(0, QFileInfo(download).size());
    }
    proving = true;
    // These values are copied for the worker, which must not read current while the session's
    // thread owns it.
    const qint64 size = current.file.size;
    worker.start([this, packed, download, staged, size, version, hash] {
        Proof proof;
        QByteArray digest;
        if (packed) {
            QFile in(download);
            QFile out(staged);
            if (!in.open(QIODevice::ReadOnly)) {
                proof.outcome = Proof::LocalFailed;
                proof.error
                        = tr("Could not read %1: %2").arg(shownPath(download), in.errorString());
            } else if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                proof.outcome = Proof::LocalFailed;
                proof.error
                        = tr("Could not write %1: %2").arg(shownPath(staged), out.errorString());
            } else {
                HashingSink sink(&out, &stopping);
                const qint64 packedSize = in.size();
                QElapsedTimer sinceReport;
                sinceReport.start();
                const BlockReader::Status status = unpackBlocks(
                        &in, &sink,
                        [this, packedSize, &sinceReport](qint64 position) {
                            // At most one report in 50 ms is posted; one for each call would flood
                            // the event loop of the session's thread.
                            if (sinceReport.elapsed() < progressIntervalMs)
                                return;
                            sinceReport.restart();
                            QMetaObject::invokeMethod(
                                    this,
                                    [this, position, packedSize] {
                                        emit progressChanged(position, packedSize);
                                    },
                                    Qt::QueuedConnection);
                        },
                        size);
                // A later walk compares exactly this time with the manifest's "version".
                const bool written = !sink.writeFailed && out.flush()
                        && out.setFileTime(QDateTime::fromSecsSinceEpoch(version),
                                           QFileDevice::FileModificationTime);
                // Asked before the status, because a failed write also cuts the unpacking short.
                // Taken for corrupt data, a full disk would set off one download after another.
                if (!written) {
                    proof.outcome = Proof::LocalFailed;
                    proof.error = tr("Could not write %1: %2")
                                          .arg(shownPath(staged), out.errorString());
                } else if (status != BlockReader::End) {
                    qWarning() << "Compressed copy" << download << "did not unpack:" << status;
                    proof.outcome = Proof::Corrupt;
                } else {
                    digest = sink.digest();
                }
                // Both files are closed before the compressed copy is removed and the staged one
                // is renamed, as Windows refuses either for an open file.
                out.close();
                in.close();
                QFile::remove(download);
            }
        } else {
            // This copy already lies under the staging name, so it only has to be read once for
            // its digest.
            QFile in(staged);
            if (!in.open(QIODevice::ReadOnly)) {
                proof.outcome = Proof::LocalFailed;
                proof.error = tr("Could not read %1: %2").arg(shownPath(staged), in.errorString());
            } else {
                digest = md5Hex(&in);
            }
        }
        // Without a digest the outcome set above stands. The comparison is byte for byte and
        // toHex() writes small letters, so the manifest's hash has to be in small letters as well.
        if (!digest.isNull())
            proof.outcome = digest == hash ? Proof::Proven : Proof::Corrupt;
        QMetaObject::invokeMethod(
                this, [this, proof] { proofDone(proof); }, Qt::QueuedConnection);
    });
}

void UpdateSession::proofDone(const Proof &proof)
{
    proving = false;
    // The session is being destroyed: nothing more is installed or emitted.
    if (stopping)
        return;
    switch (proof.outcome) {
    case Proof::Proven: {
        QString error;
        // The usual kind of failure; replaceWithStaged() changes it only when a folder is in the
        // way.
        Failure failure = Failure::LocalFile;
        if (!replaceWithStaged(&error, &failure)) {
            removeTemporaries();
            fail(failure, error);
            return;
        }
        // Reset only once the file is in place, so each file begins with its full number of
        // attempts.
        retries = 0;
        loadNextFile();
        return;
    }
    case Proof::Corrupt:
        removeTemporaries();
        retryOrGiveUp();
        return;
    case Proof::LocalFailed:
        removeTemporaries();
        fail(Failure::LocalFile, proof.error);
        return;
    }
}

void UpdateSession::retryOrGiveUp()
{
    if (!hasAttemptsLeft(retries)) {
        fail(Failure::CorruptDownload,
             tr("Downloaded corrupt file: %1\nTry again.").arg(current.file.name));
        return;
    }
    // The file goes back to the front of the queue, and loadNextFile() takes it again. The higher
    // count decides there which suffix is used and whether the copy is compressed.
    ++retries;
    queue.prepend(current);
    loadNextFile();
}

bool UpdateSession::replaceWithStaged(QString *error, Failure *failure)
{
    const QString target = current.localPath;
#ifdef Q_OS_UNIX
    // One step where the system allows it: the old file is never missing, even if the
    // launcher is killed right here. Where it refuses (a file in use, a folder), the
    // delete-or-move-aside below decides.
    if (::rename(QFile::encodeName(stagingName(target)).constData(),
                 QFile::encodeName(target).constData())
        == 0)
        return true;
#endif
    const QFileInfo old(target);
    QString backup;
    // exists() alone would miss a link that leads nowhere, and the name would still be taken when
    // the staged file is renamed.
    if (old.exists() || old.isSymLink()) {
        if (isFolder(old)) {
            *failure = Failure::FolderConflict;
            *error = tr("%1 is a folder, but the update puts a file there. Move the folder "
                        "away and try again.")
                             .arg(shownPath(target));
            return false;
        }
        QFile oldFile(target);
        if (!oldFile.remove()) {
            // In use (the running launcher, say): such a file can still be moved aside.
            backup = backupName(target, QDateTime::currentDateTime());
            QString reason;
            if (!prepareBackupFolder(&reason)) {
                *error = tr("Could not clear %1: %2").arg(backupFolderName(), reason);
                return false;
            }
            // The result is not checked: if the folder is missing, the rename right after fails
            // and reports it.
            QDir().mkpath(QFileInfo(backup).path());
            if (!oldFile.rename(backup)) {
                *error = tr("Could not replace %1: %2")
                                 .arg(shownPath(target), oldFile.errorString());
                return false;
            }
        }
    }
    QFile staged(stagingName(target));
    // QFile::rename() does not overwrite, so the target had to be cleared first. If it fails, a
    // file moved aside is moved back; one that was deleted cannot be restored.
    if (!staged.rename(target)) {
        *error = tr("Could not replace %1: %2").arg(shownPath(target), staged.errorString());
        if (!backup.isEmpty())
            QFile::rename(backup, target);
        return false;
    }
    return true;
}

void UpdateSession::finishLauncherUpdate()
{
    // The copy and the permissions are a courtesy to the restart: their failure changes
    // nothing about the update that already succeeded.
    const QString copy = launcherPath + QStringLiteral(".old");
    // QFile::copy() does not overwrite either, so a copy from an earlier update would block the
    // new one.
    if (QFile::exists(copy))
        QFile::remove(copy);
    QFile::copy(launcherPath, copy);
    QFile::setPermissions(launcherPath, QFileDevice::Permissions(0x4355));
    emit launcherReplaced(launcherPath);
}

void UpdateSession::removeTemporaries()
{
    // Covers both names a download may use, the compressed copy and the staged file; removing one
    // that does not exist does nothing.
    QFile::remove(current.localPath + downloadSuffix(0));
    QFile::remove(stagingName(current.localPath));
}

void UpdateSession::fail(Failure failure, const QString &message)
{
    emit failed(failure, message);
}

bool UpdateSession::removeBackupFolder(QString *error)
{
    const QString name = backupFolderName();
    const QFileInfo info(name);
    // Only a real folder is emptied recursively. A link is removed as a link further down, and the
    // folder it points to keeps its contents.
    if (isFolder(info)) {
        if (QDir(name).removeRecursively())
            return true;
        *error = tr("Could not remove %1").arg(name);
        return false;
    }
    // Nothing there counts as success, but a broken link, for which exists() is false, still has
    // to be removed.
    if (!info.exists() && !info.isSymLink())
        return true;
    QFile stray(name);
    if (stray.remove())
        return true;
    *error = stray.errorString();
    return false;
}

// Compiled here rather than with the rest of core's meta-objects: only a program that uses
// the session then needs a set of manifest keys linked (launcher_add_manifest_keys).
#include "moc_updatesession.cpp"
