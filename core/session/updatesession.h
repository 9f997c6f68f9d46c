#pragma once

#include "folderlock.h"
#include "manifest.h"
#include "manifestgate.h"
#include "manifestsignature.h"
#include "problem.h"
#include "spaceplan.h"
#include "updaterun.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
class QNetworkAccessManager;

// One update of the game folder, from the manifest reply's bytes to "ready to launch" (or
// "launcher replaced"), without widgets. Several files are fetched at once; the walk, the
// unpacking and the digests run on worker threads while the network goes on. Requests,
// renames and signals happen on the owner's thread.
//
// Every copy lands under a temporary name in the launcher's staging folder; only a copy whose
// digest matches the manifest replaces the file it updates, in one step, or after moving the
// old file into oldVer where it cannot be replaced. Whatever fails, the files the player had
// are left as they were. A large download that is cut keeps its bytes, and the journal in
// the launcher's folder lets the next login ask for the rest only. One launcher at a time
// updates a folder: the session holds a lock on it from the manifest to the end.
class UpdateSession : public QObject
{
    Q_OBJECT

public:
    using Stage = UpdateJob::Stage;
    // Where the update is: fetching and checking the manifest (Gate), comparing it with the
    // folder (Walk), fetching and installing the queue (Run), failed while proofs still run
    // (Draining), ended (Done), and paused by the player while fetching (Paused); see
    // setPhase() for the ways between.
    enum class Phase { Idle, Gate, Walk, Run, Paused, Draining, Done };
    Q_ENUM(Phase)
    // The ways setPhase() takes.
    static bool allows(Phase from, Phase to);

    // What the session's creator decides once.
    struct Setup
    {
        TransferPolicy policy = TransferPolicy::defaults();
        // The time a signature's expiry is read against, and the manifest's query against
        // stale caches is made of; the system's UTC clock unless set.
        std::function<QDateTime()> clock;
        // Where the walk, the proofs and the patches' work run; the session waits for its work
        // on it when it goes. A pool of the session's own unless set.
        QThreadPool *workers = nullptr;
        // The game folder, an absolute path: what is walked, locked, staged and installed,
        // and where the seq records, kept manifests and journal are. The current folder when
        // empty.
        QString gameFolder;
    };

    explicit UpdateSession(QNetworkAccessManager *manager, QObject *parent = nullptr);
    UpdateSession(QNetworkAccessManager *manager, const Setup &setup, QObject *parent = nullptr);
    ~UpdateSession() override;

    // The content base the file URLs start with; asked again for every copy requested.
    void setFileBase(const std::function<QString()> &base);
    struct ManifestSource
    {
        QString url; // of manifest.json
        ContentNames::Channel channel = ContentNames::Channel::Live;
    };
    // Where manifest.json is and which channel it belongs to; asked at every start().
    void setManifestSource(const std::function<ManifestSource()> &source);
    void setUserAgent(const QString &agent);
    // The running launcher's executable; its name picks the launcher's manifest entry.
    void setLauncherPath(const QString &path);
    // Files fetched at once over HTTP/1.1 and, once the server has answered over HTTP/2, over
    // HTTP/2; the build's limits unless set. 1 and 1 fetch in manifest order, one at a time.
    // Files over 8 MiB always come over HTTP/1.1, where a slow disk slows the transfer.
    void setTransferLimits(int http1, int http2);
    void setTransferPolicy(const TransferPolicy &policy) { run.transfers().setPolicy(policy); }
    // Bytes a second the next start() may download, 0 for no limit.
    void setDownloadLimit(qint64 bytesPerSecond);
    // A transfer that receives nothing for this long is given up as a bad copy.
    void setStallTimeout(int ms);
    // How the update's files are opened, written and replaced; the system's calls unless set.
    void setFileOps(FileOps *ops)
    {
        fileOps = ops;
        run.setFileOps(ops);
    }
    // The keys a manifest must be signed with (none: manifests are not signed); the build's
    // keys unless set.
    void setManifestKeys(const QList<ManifestSignature::PublicKey> &keys) { manifestKeys = keys; }
    // In place of the setup's clock.
    void setClock(const std::function<QDateTime()> &now);

    // The whole update: fetches the manifest (and its signature), reads it, walks the folder
    // (in verify mode by digest) and fetches what is out of date, until readyToLaunch(),
    // launcherReplaced() or failed(). Started while proofs of a failed update still run, it
    // begins once they have ended. Refused (false, with a warning) while an update runs.
    bool start(bool verifyMode);
    // From start() until the update ends (launch, replaced launcher or failure).
    bool isRunning() const;
    // While files are fetched: every fetch stops within moments (proofs already running
    // finish and install), keeping what the journal can continue; false in any other phase.
    bool pause();
    // Goes on after pause(), continuing journaled copies; false unless paused.
    bool resume();

    // True when keys are built in: then readManifest() wants the bytes of the signature file
    // (manifest.json.minisig) beside the manifest's.
    bool needsManifestSignature() const { return !manifestKeys.isEmpty(); }
    // Reads manifest bytes handed over whole (a fetched manifest takes the gate's way, from
    // its file, by the same rules). Every manifest passes these checks before anything of it
    // is used: with keys built in, these exact bytes must first pass their signature (empty when it
    // could not be fetched), and the accepted seq is then recorded in the current folder, the
    // launcher's, in the record of the channel start() fetched from (live otherwise). A
    // refused or unreadable one emits failed() and returns false. The folder's
    // lock is taken first; a folder another launcher is updating fails with FolderBusy.
    bool readManifest(const QByteArray &bytes, const QByteArray &signature = QByteArray());
    // Compares the manifest with the folder (in verify mode by digest) and emits walked().
    void walk(bool verifyMode);
    // Starts fetching the queue; as files are proven the next ones follow, until the queue is
    // empty and readyToLaunch() or launcherReplaced() is emitted.
    void loadNextFile();

    QString gameServer() const { return manifest.gameServer; }
    int retryCount() const { return run.retries(); } // copies fetched again in this update
    int queued() const; // files of this update not proven yet
    bool launcherUpdatePending() const { return launcherPending; }
    bool isBusy() const;
    Phase phase() const { return currentPhase; }

    // The backups of the last update in gameFolder go at each login, unless another launcher
    // is updating the folder. A link or file named like the backup folder is removed itself,
    // never followed.
    static Problem removeBackupFolder(const QString &gameFolder);
    QString folder() const { return gameFolder; }

signals:
    void walked(int queuedFiles);
    void statusChanged(const QString &text);
    // Over the whole queue: its bytes fetched plus its bytes unpacked and proven, out of its
    // bytes to fetch (a file's size, or less once its patch is planned) plus its size.
    void progressChanged(qint64 value, qint64 maximum);
    // The update's first problem; the player's text goes to the window, the detail was
    // logged.
    void failed(const Problem &problem);
    void readyToLaunch(const QString &gameServer);
    void launcherReplaced(const QString &executable);

private:
    void setPhase(Phase phase);
    int countIn(Stage stage) const { return run.queue().countIn(stage); }
    QThreadPool *ownPool();

    void manifestFetched();
    void manifestRefused(const Problem &problem);
    // False when refused (and reported) or while the release the signature names is fetched.
    bool verifyManifestSignature(const QByteArray &bytes, const QByteArray &signature);
    void walkDone(const WalkResult &result, const QVector<DiskNeed> &space);
    void finish();
    void fail(const Problem &problem);
    void drained();

    QNetworkAccessManager *manager;
    const QString gameFolder;
    std::function<ManifestSource()> manifestSource;
    ContentNames::Channel channel = ContentNames::Channel::Live;
    QString userAgent;
    QString launcherPath;
    ManifestGate gate;
    Phase currentPhase = Phase::Idle; // changed by setPhase() alone
    // How the last start() walks; Stepwise until then: readManifest(), walk() and
    // loadNextFile() are called one by one.
    enum class Mode { Stepwise, Update, Verify };
    Mode mode = Mode::Stepwise;
    // A start() while Draining, begun once the last proof has ended.
    std::optional<Mode> pendingStart;
    QList<ManifestSignature::PublicKey> manifestKeys = ManifestSignature::builtInKeys();
    std::function<QDateTime()> clock;

    Manifest manifest;
    bool launcherPending = false;
    QueuedFile launcherFile;
    FileOps *fileOps = FileOps::system();
    FolderLock folderLock;

    // Set once, by the destructor: the walk and the proofs on the workers stop early.
    std::atomic<bool> stopping{false};
    std::unique_ptr<QThreadPool> ownWorkers; // before workers: ownPool() sets it
    QThreadPool *workers;
    UpdateRun run; // of the last walk
};
