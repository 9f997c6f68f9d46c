#include "updatesession.h"

#include "folderlock.h"
#include "installer.h"
#include "launcherrestart.h"
#include "logging.h"
#include "ratelimit.h"
#include "spaceplan.h"
#include "updateproblems.h"
#include "workers.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QThread>

UpdateSession::UpdateSession(QNetworkAccessManager *manager, QObject *parent)
    : UpdateSession(manager, Setup(), parent)
{ }

UpdateSession::UpdateSession(QNetworkAccessManager *manager, const Setup &setup, QObject *parent)
    : QObject(parent)
    , manager(manager)
    , gameFolder(setup.gameFolder.isEmpty() ? QDir::currentPath() : setup.gameFolder)
    , userAgent(QString::fromLatin1(TransferPolicy::userAgent))
    , launcherPath(QCoreApplication::applicationFilePath())
    , gate(manager)
    , workers(setup.workers ? setup.workers : ownPool())
    , run({manager, workers, &stopping, setup.policy, gameFolder, setup.clock})
{
    connect(&gate, &ManifestGate::fetched, this, &UpdateSession::manifestFetched);
    connect(&gate, &ManifestGate::failed, this, &UpdateSession::manifestRefused);
    connect(&run, &UpdateRun::statusChanged, this, &UpdateSession::statusChanged);
    connect(&run, &UpdateRun::progressChanged, this, &UpdateSession::progressChanged);
    connect(&run, &UpdateRun::failed, this, &UpdateSession::fail);
    connect(&run, &UpdateRun::finished, this, &UpdateSession::finish);
    connect(&run, &UpdateRun::drained, this, &UpdateSession::drained);
    qRegisterMetaType<Problem>();
    run.setUserAgent(userAgent);
    setClock(setup.clock ? setup.clock : [] { return QDateTime::currentDateTimeUtc(); });
}

QThreadPool *UpdateSession::ownPool()
{
    ownWorkers = std::make_unique<QThreadPool>();
    // The network waits on neither the disk nor the CPU: proofs run beside the transfers.
    ownWorkers->setMaxThreadCount(qMax(2, QThread::idealThreadCount()));
    return ownWorkers.get();
}

void UpdateSession::setClock(const std::function<QDateTime()> &now)
{
    clock = now;
    gate.setClock(now);
    run.setClock(now);
}

UpdateSession::~UpdateSession()
{
    stopping = true;
    run.cancelAll();
    workers->waitForDone();
    run.removeLeftovers();
}

// The update's ways, besides staying where it is:
//   Idle, Done -> Gate      start(): the manifest and its signature are fetched
//   Idle, Gate, Done -> Walk   the manifest was read; the folder is compared with it
//   Walk -> Run             the queue is known; its files are fetched and installed
//   Run -> Paused -> Run    the player paused and resumed: fetches stop, what the journal
//                           keeps is continued
//   Run, Paused -> Draining failed while proofs still run; a start() waits for them
//   Idle, Gate, Walk, Run, Paused, Draining -> Done   ready, replaced, failed, or the last proof of
//                                             a failed update has ended
bool UpdateSession::allows(Phase from, Phase to)
{
    using P = Phase;
    if (from == to)
        return true;
    switch (to) {
    case P::Idle:
        return false;
    case P::Gate:
        return from == P::Idle || from == P::Done;
    case P::Walk:
        return from == P::Idle || from == P::Gate || from == P::Done;
    case P::Run:
        return from == P::Walk || from == P::Paused;
    case P::Paused:
        return from == P::Run;
    case P::Draining:
        return from == P::Run || from == P::Paused;
    case P::Done:
        return true;
    }
    return false;
}

void UpdateSession::setPhase(Phase phase)
{
    if (!allows(currentPhase, phase)) {
        qCWarning(lcUpdate) << "Refused the update's way from" << currentPhase << "to" << phase;
        Q_ASSERT_X(false, "UpdateSession::setPhase", "a way its table does not list");
        return;
    }
    qCDebug(lcUpdate) << "Update" << currentPhase << "->" << phase;
    currentPhase = phase;
}

void UpdateSession::setFileBase(const std::function<QString()> &base)
{
    run.setFileBase(base);
}

void UpdateSession::setManifestSource(const std::function<ManifestSource()> &source)
{
    manifestSource = source;
}

void UpdateSession::setUserAgent(const QString &agent)
{
    userAgent = agent;
    run.setUserAgent(agent);
}

bool UpdateSession::start(bool verifyMode)
{
    // A second update would free the jobs the running one's transfers and proofs still use.
    if (isRunning()) {
        qCWarning(lcUpdate, "An update is already running; the new one is not started");
        return false;
    }
    mode = verifyMode ? Mode::Verify : Mode::Update;
    // Proofs of a failed update still finishing would share files, temporaries and journal
    // entries with this one: it waits for them (a proof ends within moments).
    if (currentPhase == Phase::Draining) {
        pendingStart = mode;
        return true;
    }
    setPhase(Phase::Gate);
    RateLimit::set(manager, run.transfers().policy().downloadLimit);
    gate.setUserAgent(userAgent);
    gate.setPolicy(run.transfers().policy());
    const ManifestSource source = manifestSource ? manifestSource() : ManifestSource();
    channel = source.channel;
    // Verify Files reads the manifest afresh, whatever copy is kept.
    gate.fetchKeeping(source.url, {manifestKeys, gameFolder, channel, clock(), fileOps},
                      mode != Mode::Verify);
    return true;
}

bool UpdateSession::isRunning() const
{
    switch (currentPhase) {
    case Phase::Gate:
    case Phase::Walk:
        return true;
    case Phase::Run:
        return !run.queue().allDone();
    case Phase::Paused:
        return true;
    case Phase::Draining:
        return pendingStart.has_value();
    case Phase::Idle:
    case Phase::Done:
        return false;
    }
    return false;
}

void UpdateSession::manifestFetched()
{
    if (const Problem problem = folderLock.lock(QDir::currentPath(), fileOps)) {
        gate.abort();
        fail(problem);
        return;
    }
    // Checked, read from its file and kept by the gate: the manifest is never held whole.
    const ManifestGate::Check check{manifestKeys, QDir::currentPath(), channel, clock(), fileOps};
    Problem problem;
    switch (gate.accept(check, &manifest, &problem)) {
    case ManifestGate::Verdict::Accepted:
        walk(mode == Mode::Verify);
        return;
    case ManifestGate::Verdict::FetchingRelease:
        setPhase(Phase::Gate);
        return;
    case ManifestGate::Verdict::Refused:
        fail(problem.kind == Problem::Kind::UnreadableManifest
                     ? UpdateProblems::unreadableManifest(problem.text, problem.logText())
                     : problem);
        return;
    }
}

void UpdateSession::manifestRefused(const Problem &problem)
{
    // A manifest written to the disk as it arrives may also fail there.
    if (problem.kind != Problem::Kind::UnreadableManifest) {
        fail(problem);
        return;
    }
    fail(UpdateProblems::unreadableManifest(problem.text, problem.logText()));
}

void UpdateSession::setLauncherPath(const QString &path)
{
    launcherPath = path;
}

void UpdateSession::setTransferLimits(int http1, int http2)
{
    TransferPolicy policy = run.transfers().policy();
    policy.maxTransfers = http1;
    policy.maxHttp2Transfers = http2;
    run.transfers().setPolicy(policy);
}

void UpdateSession::setDownloadLimit(qint64 bytesPerSecond)
{
    TransferPolicy policy = run.transfers().policy();
    policy.downloadLimit = bytesPerSecond;
    run.transfers().setPolicy(policy);
}

void UpdateSession::setStallTimeout(int ms)
{
    TransferPolicy policy = run.transfers().policy();
    policy.stallTimeout = ms;
    run.transfers().setPolicy(policy);
}

bool UpdateSession::isBusy() const
{
    return currentPhase == Phase::Walk || (currentPhase == Phase::Run && !run.queue().allDone())
            || countIn(Stage::Proving) > 0;
}

int UpdateSession::queued() const
{
    return run.queue().size() - countIn(Stage::Done);
}

bool UpdateSession::readManifest(const QByteArray &bytes, const QByteArray &signature)
{
    if (const Problem problem = folderLock.lock(gameFolder, fileOps)) {
        fail(problem);
        return false;
    }
    if (needsManifestSignature() && !verifyManifestSignature(bytes, signature))
        return false;
    Problem problem;
    if (!Manifest::parse(bytes, &manifest, &problem)) {
        fail(UpdateProblems::unreadableManifest(problem.text, problem.logText()));
        return false;
    }
    return true;
}

bool UpdateSession::verifyManifestSignature(const QByteArray &bytes, const QByteArray &signature)
{
    const ManifestGate::Check check{manifestKeys, gameFolder, channel, clock(), fileOps};
    Problem problem;
    switch (gate.verify(bytes, signature, check, &problem)) {
    case ManifestGate::Verdict::Accepted:
        return true;
    case ManifestGate::Verdict::FetchingRelease:
        setPhase(Phase::Gate);
        return false;
    case ManifestGate::Verdict::Refused:
        fail(problem);
        return false;
    }
    return false;
}

void UpdateSession::walk(bool verifyMode)
{
    run.reset({});
    setPhase(Phase::Walk);
    const QString launcherName = QFileInfo(launcherPath).fileName();
    const TransferPolicy policy = run.transfers().policy();
    struct Walked
    {
        WalkResult result;
        QVector<DiskNeed> space;
    };
    Workers::whenFinished(
            this,
            Workers::run(workers,
                         [this, snapshot = manifest, verifyMode, launcherName, policy,
                          ops = fileOps, threads = workers->maxThreadCount()] {
                             Walked walked;
                             walked.result = walkManifest(snapshot, gameFolder, verifyMode,
                                                          launcherName, threads, &stopping);
                             const WalkResult &result = walked.result;
                             walked.space = SpacePlan::plan(result.queue, gameFolder, policy,
                                                            result.launcherUpdatePending
                                                                    ? result.launcherFile.localPath
                                                                    : QString(),
                                                            ops);
                             return walked;
                         }),
            [this](const Walked &walked) { walkDone(walked.result, walked.space); });
}

void UpdateSession::walkDone(const WalkResult &result, const QVector<DiskNeed> &space)
{
    if (stopping)
        return;
    // Reset at every walk: a launcher entry that is up to date now needs no restart.
    launcherPending = result.launcherUpdatePending;
    launcherFile = result.launcherFile;
    if (const Problem problem = UpdateProblems::walkProblem(result)) {
        fail(problem);
        return;
    }
    // Nothing is fetched for an update the disk cannot hold.
    if (const Problem problem = SpacePlan::shortfall(space)) {
        fail(problem);
        return;
    }
    setPhase(Phase::Run);
    run.begin(result.queue);
    emit walked(run.queue().size());
    if (mode != Mode::Stepwise)
        loadNextFile();
}

bool UpdateSession::pause()
{
    if (currentPhase != Phase::Run || run.queue().allDone())
        return false;
    run.pause();
    setPhase(Phase::Paused);
    emit statusChanged(tr("Paused"));
    return true;
}

bool UpdateSession::resume()
{
    if (currentPhase != Phase::Paused)
        return false;
    setPhase(Phase::Run);
    run.resume();
    return true;
}

void UpdateSession::loadNextFile()
{
    if (currentPhase == Phase::Run)
        run.startMore();
}

void UpdateSession::finish()
{
    setPhase(Phase::Done);
    // Released before the restart: the new launcher takes it again at its login.
    folderLock.unlock();
    if (launcherPending) {
        prepareLauncherRestart(launcherPath);
        emit launcherReplaced(launcherPath);
    } else
        emit readyToLaunch(manifest.gameServer);
}

void UpdateSession::fail(const Problem &problem)
{
    // The first failure ends the update; proofs still running hold the folder until they
    // have cleaned up.
    if (run.stop()) {
        setPhase(Phase::Draining);
    } else {
        folderLock.unlock();
        setPhase(Phase::Done);
    }
    qCWarning(lcUpdate, "%s", qUtf8Printable(problem.logText()));
    emit failed(problem);
}

void UpdateSession::drained()
{
    folderLock.unlock();
    setPhase(Phase::Done);
    // A new update asked for meanwhile starts now that no proof of the last one can touch
    // its files.
    if (const std::optional<Mode> next = std::exchange(pendingStart, std::nullopt))
        start(*next == Mode::Verify);
}

Problem UpdateSession::removeBackupFolder(const QString &gameFolder)
{
    // Another launcher's update may still put a file back from its backup.
    if (FolderLock::isHeldElsewhere(gameFolder))
        return {};
    return Installer::removeBackupFolder(gameFolder);
}

// Compiled here rather than with the rest of core's meta-objects: only a program that uses
// the session then needs a set of manifest keys linked (launcher_add_manifest_keys).
#include "moc_updatesession.cpp"
