#pragma once

#include "manifest.h"
#include "manifestsignature.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <functional>

class FileTransfer;
class QNetworkAccessManager;

// One update of the game folder, from the manifest reply's bytes to "ready to launch" (or
// "launcher replaced"), without widgets. The walk, the unpacking and the digests run on a
// worker thread; downloads, renames and signals happen on the owner's thread.
//
// Every copy lands under a temporary name beside its target; only a copy whose digest
// matches the manifest replaces the file it updates, and only then is the old file deleted,
// or moved into oldVer where it cannot be deleted. Whatever fails, the files the player had
// are left as they were.
class UpdateSession : public QObject
{
    Q_OBJECT

public:
    enum class Failure {
        Network, // the server or the connection failed; the text is the toolkit's
        CorruptDownload, // every copy of a file failed its digest
        LocalFile, // a folder or file of the game folder could not be made, written or renamed
        FolderConflict, // a folder stands where a file goes, or the reverse
        UnreadableManifest,
        Unverified, // keys are built in and the manifest's signature is missing or fails
    };
    Q_ENUM(Failure)

    explicit UpdateSession(QNetworkAccessManager *manager, QObject *parent = nullptr);
    ~UpdateSession() override;

    // The content base the file URLs start with; asked again for every copy requested.
    void setFileBase(const std::function<QString()> &base);
    void setUserAgent(const QString &agent);
    // The running launcher's executable; its name picks the launcher's manifest entry.
    void setLauncherPath(const QString &path);

    // True when keys are built in: then readManifest() wants the bytes of the signature file
    // (manifest.json.minisig) beside the manifest's.
    bool needsManifestSignature() const { return !manifestKeys.isEmpty(); }
    // Reads the manifest reply. Every manifest passes here before anything of it is used:
    // with keys built in, these exact bytes must first pass their signature (empty when it
    // could not be fetched), and the accepted seq is then recorded in the current folder, the
    // launcher's. A refused or unreadable one emits failed() and returns false.
    bool readManifest(const QByteArray &bytes, const QByteArray &signature = QByteArray());
    // Compares the manifest with the folder (in verify mode by digest) and emits walked().
    void walk(bool verifyMode);
    // Fetches the next queued file; after each proven file the next follows, until the
    // queue is empty and readyToLaunch() or launcherReplaced() is emitted.
    void loadNextFile();

    QString gameServer() const { return manifest.gameServer; }
    int retryCount() const { return retries; }
    int queued() const { return queue.size(); }
    bool launcherUpdatePending() const { return launcherPending; }
    bool isBusy() const;

    // The backups of the last update go at each login. A link or file named like the backup
    // folder is removed itself, never followed.
    static bool removeBackupFolder(QString *error);

signals:
    void walked(int queuedFiles);
    void statusChanged(const QString &text);
    void progressChanged(qint64 value, qint64 maximum);
    void failed(UpdateSession::Failure failure, const QString &message);
    void readyToLaunch(const QString &gameServer);
    void launcherReplaced(const QString &executable);

private:
    struct Proof;

    bool verifyManifestSignature(const QByteArray &bytes, const QByteArray &signature);
    void walkDone(const WalkResult &result);
    void transferProgress(qint64 received, qint64 total);
    void transferFinished(int outcome);
    void proofDone(const Proof &proof);
    void retryOrGiveUp();
    bool replaceWithStaged(QString *error, Failure *failure);
    void finishLauncherUpdate();
    void removeTemporaries();
    void fail(Failure failure, const QString &message);
    QString currentName() const;

    QNetworkAccessManager *manager;
    std::function<QString()> fileBase;
    QString userAgent;
    QString launcherPath;
    const QList<ManifestSignature::PublicKey> manifestKeys = ManifestSignature::builtInKeys();

    Manifest manifest;
    QVector<QueuedFile> queue;
    bool launcherPending = false;
    QueuedFile launcherFile;
    QueuedFile current;
    int retries = 0;
    QPointer<FileTransfer> transfer;
    bool proving = false;
    bool walking = false;

    QThreadPool worker;
    std::atomic<bool> stopping{false};
};
