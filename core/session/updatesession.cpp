#include "updatesession.h"

#include "copyplan.h"
#include "filetransfer.h"
#include "folderlock.h"
#include "installer.h"
#include "launcherrestart.h"
#include "logging.h"
#include "patcher.h"
#include "proof.h"
#include "resumepolicy.h"
#include "transferpolicy.h"
#include "transferqueue.h"
#include "updateproblems.h"
#include "workers.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <QUrl>

#include <algorithm>

#include <cstdio>

namespace {

// Gaps between progress reports of the worker thread.
const qint64 progressIntervalMs = 50;

} // namespace

UpdateSession::UpdateSession(QNetworkAccessManager *manager, QObject *parent)
    : UpdateSession(manager, Setup(), parent)
{ }

UpdateSession::UpdateSession(QNetworkAccessManager *manager, const Setup &setup, QObject *parent)
    : QObject(parent)
    , manager(manager)
    , userAgent(QString::fromLatin1(TransferPolicy::userAgent))
    , launcherPath(QCoreApplication::applicationFilePath())
    , gate(manager)
    , transfers(setup.policy)
    , workers(setup.workers)
{
    connect(&gate, &ManifestGate::fetched, this, &UpdateSession::manifestFetched);
    connect(&gate, &ManifestGate::failed, this, &UpdateSession::manifestRefused);
    qRegisterMetaType<Problem>();
    setClock(setup.clock ? setup.clock : [] { return QDateTime::currentDateTimeUtc(); });
    if (!workers) {
        ownWorkers = std::make_unique<QThreadPool>();
        // The network waits on neither the disk nor the CPU: proofs run beside the transfers.
        ownWorkers->setMaxThreadCount(qMax(2, QThread::idealThreadCount()));
        workers = ownWorkers.get();
    }
}

void UpdateSession::setClock(const std::function<QDateTime()> &now)
{
    clock = now;
    gate.setClock(now);
}

UpdateSession::~UpdateSession()
{
    stopping = true;
    // Downloads cut here keep their bytes for the next login; proofs stop at their next block.
    for (const auto &job : queue.all()) {
        job->cancel->store(true);
        delete job->transfer;
        job->transfer = nullptr;
        delete job->patcher;
        job->patcher = nullptr;
    }
    workers->waitForDone();
    for (const auto &job : queue.all()) {
        if (job->stage == Stage::Proving || !isJournaled(job.get()))
            removeTemporaries(job.get());
    }
}

// The update's ways, besides staying where it is:
//   Idle, Done -> Gate      start(): the manifest and its signature are fetched
//   Idle, Gate, Done -> Walk   the manifest was read; the folder is compared with it
//   Walk -> Run             the queue is known; its files are fetched and installed
//   Run -> Draining         failed while proofs still run; a start() waits for them
//   Idle, Gate, Walk, Run, Draining -> Done   ready, replaced, failed, or the last proof of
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
        return from == P::Walk;
    case P::Draining:
        return from == P::Run;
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

void UpdateSession::setStage(Job *job, Stage stage)
{
    const qint64 share = job->fetchShare;
    if (!queue.setStage(job, stage))
        return;
    if (stage == Stage::Done)
        transfers.fileDone(job->fetchShare, job->item.file.size);
    if (stage == Stage::Queued)
        transfers.resizeShare(share, job->fetchShare);
}

void UpdateSession::setQueue(const QVector<QueuedFile> &files)
{
    queue.reset(files);
    qint64 maximum = 0;
    for (const QueuedFile &file : files)
        maximum += 2 * file.file.size;
    transfers.resetBar(maximum);
}

void UpdateSession::setFileBase(const std::function<QString()> &base)
{
    fileBase = base;
}

void UpdateSession::setManifestSource(const std::function<ManifestSource()> &source)
{
    manifestSource = source;
}

void UpdateSession::setUserAgent(const QString &agent)
{
    userAgent = agent;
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
    gate.setUserAgent(userAgent);
    gate.setPolicy(transfers.policy());
    const ManifestSource source = manifestSource ? manifestSource() : ManifestSource();
    channel = source.channel;
    gate.fetch(source.url, needsManifestSignature());
    return true;
}

bool UpdateSession::isRunning() const
{
    switch (currentPhase) {
    case Phase::Gate:
    case Phase::Walk:
        return true;
    case Phase::Run:
        return !queue.allDone();
    case Phase::Draining:
        return pendingStart.has_value();
    case Phase::Idle:
    case Phase::Done:
        return false;
    }
    return false;
}

void UpdateSession::manifestFetched(const QByteArray &bytes, const QByteArray &signature)
{
    if (readManifest(bytes, signature))
        walk(mode == Mode::Verify);
}

void UpdateSession::manifestRefused(const Problem &problem)
{
    if (problem.kind == Problem::Kind::Network || problem.kind == Problem::Kind::Unverified) {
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
    TransferPolicy policy = transfers.policy();
    policy.maxTransfers = http1;
    policy.maxHttp2Transfers = http2;
    transfers.setPolicy(policy);
}

void UpdateSession::setStallTimeout(int ms)
{
    TransferPolicy policy = transfers.policy();
    policy.stallTimeout = ms;
    transfers.setPolicy(policy);
}

bool UpdateSession::isBusy() const
{
    return currentPhase == Phase::Walk || (currentPhase == Phase::Run && !queue.allDone())
            || countIn(Stage::Proving) > 0;
}

int UpdateSession::queued() const
{
    return queue.size() - countIn(Stage::Done);
}

bool UpdateSession::readManifest(const QByteArray &bytes, const QByteArray &signature)
{
    if (const Problem problem = folderLock.lock(QDir::currentPath(), fileOps)) {
        fail(problem);
        return false;
    }
    QString error;
    if (needsManifestSignature() && !verifyManifestSignature(bytes, signature))
        return false;
    if (!Manifest::parse(bytes, &manifest, &error)) {
        fail(UpdateProblems::unreadableManifest(error, error));
        return false;
    }
    return true;
}

bool UpdateSession::verifyManifestSignature(const QByteArray &bytes, const QByteArray &signature)
{
    const ManifestGate::Check check{manifestKeys, QDir::currentPath(), channel, clock(), fileOps};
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
    setQueue({});
    retries = 0;
    setPhase(Phase::Walk);
    const QString launcherName = QFileInfo(launcherPath).fileName();
    Workers::whenFinished(this,
                          Workers::run(workers,
                                       [this, snapshot = manifest, verifyMode, launcherName] {
                                           return walkManifest(snapshot, verifyMode, launcherName,
                                                               &stopping);
                                       }),
                          [this](const WalkResult &result) { walkDone(result); });
}

void UpdateSession::walkDone(const WalkResult &result)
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
    setQueue(result.queue);
    transfers.restart();
    setPhase(Phase::Run);
    journal.load(TransferJournal::fileName());
    // Temporaries the journal does not name are left from an update that ended abruptly.
    QSet<QString> stems;
    for (const QString &path : journal.paths())
        stems.insert(journal.find(path)->stem);
    stagedPaths.clear();
    for (const QueuedFile &file : result.queue)
        stagedPaths << file.localPath;
    staging.sweep(stems, stagedPaths);
    emit walked(queue.size());
    if (mode != Mode::Stepwise)
        loadNextFile();
}

void UpdateSession::loadNextFile()
{
    if (currentPhase != Phase::Run)
        return;
    transfers.startClock();
    while (transfers.hasRoom(countIn(Stage::Fetching), countIn(Stage::Proving),
                             workers->maxThreadCount())) {
        const int large = queue.fetchingOverHttp1();
        Job *next = queue.next([this, large](const Job &job) {
            return transfers.mayStart(job.item.file.size, large);
        });
        if (!next)
            break;
        if (!startTransfer(next))
            return;
    }
    if (queue.allDone())
        finish();
}

void UpdateSession::finish()
{
    setPhase(Phase::Done);
    transfers.stopClock();
    // Partial copies nobody continued belong to files this update no longer fetches.
    for (const QString &path : journal.paths())
        journal.remove(path);
    journal.save();
    staging.sweep({}, stagedPaths);
    // Released before the restart: the new launcher takes it again at its login.
    folderLock.unlock();
    if (launcherPending) {
        prepareLauncherRestart(launcherPath);
        emit launcherReplaced(launcherPath);
    } else
        emit readyToLaunch(manifest.gameServer);
}

bool UpdateSession::startTransfer(Job *job)
{
    const QueuedFile &item = job->item;
    const QString folder = QFileInfo(item.localPath).path();
    if (!QDir().mkpath(folder)) {
        fail(UpdateProblems::folderNotCreated(folder, qt_error_string(errno)));
        return false;
    }

    QString error;
    if (!staging.folderFor(item.localPath, &job->stagingFolder, &error)) {
        fail(fileOps->writeProblem(item.localPath, nullptr, error));
        return false;
    }
    if (mayPatch(*job, journal.find(item.localPath))) {
        startPatch(job);
        return true;
    }
    job->route = UpdateJob::Route::Whole;

    const CopyPlan copy = CopyPlan::make(job, fileBase ? fileBase() : QString(), &journal);
    setStage(job, Stage::Fetching);
    auto *transfer = new FileTransfer(manager, QUrl(copy.url, QUrl::TolerantMode), copy.destination,
                                      copy.limit, userAgent, this);
    transfer->setStallTimeout(transfers.policy().stallTimeout);
    transfer->setHttp2Allowed(!TransferQueue::goesOverHttp1(item.file.size));
    transfer->setFileOps(fileOps);
    if (copy.start.resume)
        transfer->setResume(copy.start.offset, copy.start.validator);
    job->transfer = transfer;
    job->url = copy.url;
    job->fetched = 0;
    connect(transfer, &FileTransfer::answered, this,
            [this, job](const QByteArray &validator) { transferAnswered(job, validator); });
    connect(transfer, &FileTransfer::progress, this,
            [this, job](qint64 held, qint64 total) { transferProgress(job, held, total); });
    connect(transfer, &FileTransfer::finished, this,
            [this, job](FileTransfer::Outcome outcome) { transferFinished(job, outcome); });
    emit statusChanged(QStringLiteral("Downloading ") + job->name() + QStringLiteral("..."));
    transfer->start();
    return true;
}

void UpdateSession::startPatch(Job *job)
{
    job->route = UpdateJob::Route::Patch;
    const Patcher::Source source = patchSource(job, fileBase ? fileBase() : QString(), fileOps);
    setStage(job, Stage::Fetching);
    auto *patcher = new Patcher(manager, source, userAgent, workers, this);
    patcher->setStallTimeout(transfers.policy().stallTimeout);
    // Its ranges count as files: as many at once as files may be fetched.
    patcher->setRangesInFlight(transfers.limit());
    job->patcher = patcher;
    job->fetched = 0;
    job->url = source.packedUrl;
    const QString shown = UpdateProblems::shownPath(job->item.localPath);
    connect(patcher, &Patcher::planned, this, [this, job, patcher, shown] {
        setFetchShare(job, patcher->bytesToFetch());
        reportProgress();
        emit statusChanged(QStringLiteral("Patching %1 (%2% reused)...")
                                   .arg(shown)
                                   .arg(patcher->reusedPercent()));
    });
    connect(patcher, &Patcher::progress, this, [this, job](qint64 fetched, qint64) {
        job->fetched = fetched;
        reportProgress();
    });
    connect(patcher, &Patcher::finished, this,
            [this, job](int outcome) { patchFinished(job, outcome); });
    emit statusChanged(QStringLiteral("Patching ") + shown + QStringLiteral("..."));
    patcher->start();
}

void UpdateSession::patchFinished(Job *job, int outcome)
{
    Patcher *patcher = job->patcher;
    job->patcher = nullptr;
    transfers.transferEnded(patcher->bytesReceived());
    const QString reason = patcher->reason();
    const Problem local = patcher->problem();
    patcher->deleteLater();
    const QString &path = job->item.localPath;
    switch (Patcher::Outcome(outcome)) {
    case Patcher::Patched:
        qCInfo(lcTransfer, "Patched %s, %lld bytes fetched", qUtf8Printable(path),
               static_cast<long long>(patcher->bytesReceived()));
        job->fetched = job->fetchShare;
        startProof(job, false, QString());
        loadNextFile();
        return;
    case Patcher::Fallback:
        qCInfo(lcTransfer, "Not patching %s (%s); fetching it whole", qUtf8Printable(path),
               qUtf8Printable(reason));
        removeTemporaries(job);
        job->route = UpdateJob::Route::Whole;
        job->stem.clear();
        setFetchShare(job, job->item.file.size);
        job->fetched = 0;
        startTransfer(job);
        return;
    case Patcher::NetworkFailed:
        removeTemporaries(job);
        fail({Problem::Kind::Network, reason,
              QStringLiteral("Patch of %1 failed: %2").arg(path, reason)});
        return;
    case Patcher::LocalFailed:
        removeTemporaries(job);
        fail(local);
        return;
    }
}

void UpdateSession::transferAnswered(Job *job, const QByteArray &validator)
{
    if (transfers.answered(job->transfer->usedHttp2())) {
        // From the event loop: starting more may fail the update, which deletes transfers,
        // and this call is inside one of them.
        QMetaObject::invokeMethod(this, &UpdateSession::loadNextFile, Qt::QueuedConnection);
    }
    if (!ResumePolicy::worthJournaling(job->item.file.size, validator))
        return;
    Problem problem;
    if (!journal.record(job->item.localPath, {job->url, validator, job->item.file.hash, job->stem},
                        &problem))
        fail(problem);
}

void UpdateSession::transferProgress(Job *job, qint64 held, qint64 total)
{
    const qint64 share = job->fetchShare;
    job->fetched
            = total > 0 ? qint64(double(share) * double(qMin(held, total)) / double(total)) : 0;
    reportProgress();
    // The rate is the whole update's.
    const Job *shown = queue.longestDownload();
    if (!shown)
        return;
    QString status = QStringLiteral("Downloading ") + shown->name() + QStringLiteral("...");
    const QString rate = transfers.rateText(queue.receivedInFlight());
    if (!rate.isEmpty())
        status += QStringLiteral(" (") + rate + QLatin1Char(')');
    emit statusChanged(status);
}

void UpdateSession::setFetchShare(Job *job, qint64 share)
{
    transfers.resizeShare(job->fetchShare, share);
    job->fetchShare = share;
}

void UpdateSession::reportProgress()
{
    emit progressChanged(transfers.value(queue.activeProgress()), transfers.maximum());
}

void UpdateSession::transferFinished(Job *job, int outcome)
{
    FileTransfer *finished = job->transfer;
    job->transfer = nullptr;
    transfers.transferEnded(finished->bytesReceived());
    const QString error = finished->errorString();
    const QString download = finished->destination();
    finished->deleteLater();
    const QString &path = job->item.localPath;

    switch (FileTransfer::Outcome(outcome)) {
    case FileTransfer::Done:
        break;
    case FileTransfer::NetworkFailed:
        // A journaled copy keeps its bytes for the next login.
        if (!isJournaled(job))
            removeTemporaries(job);
        fail({Problem::Kind::Network, error,
              QStringLiteral("Download of %1 failed: %2").arg(path, error)});
        return;
    case FileTransfer::LocalFailed: {
        forget(job);
        journal.save();
        // Nothing of a copy the disk refused is worth keeping.
        removeTemporaries(job);
        const Problem local = finished->localProblem();
        if (local.kind == Problem::Kind::DiskFull) {
            fail(local);
            return;
        }
        fail(UpdateProblems::notWritten(download, error));
        return;
    }
    case FileTransfer::TooLarge:
        qCWarning(lcTransfer, "Download of %s was larger than its file can be (%s)",
                  qUtf8Printable(path), qUtf8Printable(error));
        forget(job);
        journal.save();
        retryOrGiveUp(job);
        return;
    case FileTransfer::TimedOut:
        // The next copy continues from these bytes when it comes from the same place.
        qCWarning(lcTransfer, "Download of %s stalled (%s)", qUtf8Printable(path),
                  qUtf8Printable(error));
        if (!isJournaled(job))
            removeTemporaries(job);
        retryOrGiveUp(job, true);
        return;
    }

    job->fetched = job->item.file.size;
    startProof(job, TransferPolicy::isCompressedAttempt(job->attempt), download);
    loadNextFile();
}

void UpdateSession::startProof(Job *job, bool packed, const QString &download)
{
    CopyToProve copy;
    copy.packed = packed;
    copy.download = download;
    copy.staged = job->staged();
    copy.size = job->item.file.size;
    copy.version = job->item.file.version;
    copy.hash = job->item.file.hash.toLatin1();
    copy.shownName = UpdateProblems::shownPath(job->item.localPath);
    copy.fileOps = fileOps;
    if (packed)
        emit statusChanged(QStringLiteral("Extracting ") + job->name() + QStringLiteral("..."));
    setStage(job, Stage::Proving);
    job->proven = 0;
    const int id = job->id;
    std::atomic<qint64> *proven = &job->proven;
    auto sinceReport = std::make_shared<QElapsedTimer>();
    sinceReport->start();
    const auto progress = [this, proven, sinceReport](qint64 done) {
        proven->store(done);
        if (sinceReport->elapsed() < progressIntervalMs)
            return;
        sinceReport->restart();
        QMetaObject::invokeMethod(
                this, [this] { reportProgress(); }, Qt::QueuedConnection);
    };
    Workers::whenFinished(this, proveCopyOn(workers, copy, job->cancel, progress),
                          [this, id](const CopyProof &proof) { proofDone(id, proof); });
}

void UpdateSession::proofDone(int jobId, const CopyProof &proof)
{
    Job *job = queue.activeById(jobId);
    if (!job || stopping || job->stage != Stage::Proving)
        return;
    setStage(job, Stage::Installing);
    const QString path = job->item.localPath;
    if (currentPhase != Phase::Run || job->cancel->load()) {
        // Its update has already failed; a proven file still takes its place, any other goes
        // back in the queue with its temporaries gone.
        const bool installed = !job->cancel->load() && proof.outcome == CopyProof::Proven
                && !replaceWithStaged(job);
        forget(job);
        journal.save();
        setStage(job, installed ? Stage::Done : Stage::Queued);
        if (countIn(Stage::Proving) == 0) {
            folderLock.unlock();
            setPhase(Phase::Done);
            // A new update asked for meanwhile starts now that no proof of this one can
            // touch its files.
            if (const std::optional<Mode> next = std::exchange(pendingStart, std::nullopt))
                start(*next == Mode::Verify);
        }
        return;
    }
    switch (proof.outcome) {
    case CopyProof::Proven: {
        const Problem problem = replaceWithStaged(job);
        if (journal.remove(path))
            journal.save();
        if (problem) {
            removeTemporaries(job);
            fail(problem);
            return;
        }
        setStage(job, Stage::Done);
        reportProgress();
        loadNextFile();
        return;
    }
    case CopyProof::Corrupt:
        forget(job);
        journal.save();
        if (job->route == UpdateJob::Route::Patch) {
            // A patch is not one of the file's copies: the first copy comes now.
            qCWarning(lcTransfer, "The patched %s failed its digest; fetching it whole",
                      qUtf8Printable(path));
            job->route = UpdateJob::Route::Whole;
            job->stem.clear();
            startTransfer(job);
            return;
        }
        retryOrGiveUp(job);
        return;
    case CopyProof::LocalFailed:
        forget(job);
        journal.save();
        fail(proof.problem);
        return;
    case CopyProof::Cancelled: // only once the update has ended, handled above
        return;
    }
}

void UpdateSession::retryOrGiveUp(Job *job, bool stalled)
{
    if (!TransferPolicy::hasAttemptsLeft(job->attempt)) {
        removeTemporaries(job);
        // Copies that never came are no proof of a corrupt file.
        fail(stalled ? UpdateProblems::copiesStalled(job->name())
                     : UpdateProblems::copiesCorrupt(job->item.file.name));
        return;
    }
    ++job->attempt;
    ++retries;
    startTransfer(job);
}

Problem UpdateSession::replaceWithStaged(Job *job)
{
    return Installer(fileOps, clock).install(job->staged(), job->item.localPath);
}

void UpdateSession::removeTemporaries(Job *job)
{
    if (!job->stem.isEmpty())
        StagingArea::remove(job->stagingFolder, job->stem);
}

bool UpdateSession::isJournaled(const Job *job) const
{
    const TransferJournal::Entry *entry = journal.find(job->item.localPath);
    return entry && entry->stem == job->stem;
}

// The partial copies of a job and its journal entry go (the journal is saved by the caller).
// An entry another job of the same file has since written stays.
void UpdateSession::forget(Job *job)
{
    if (isJournaled(job))
        journal.remove(job->item.localPath);
    removeTemporaries(job);
}

void UpdateSession::fail(const Problem &problem)
{
    // The first failure ends the update: the other downloads stop, keeping what they hold
    // where the journal lets a later login continue, and every file not proven is queued
    // again as it was. A proof already running is past the network: it finishes, and a
    // proven file still takes its place.
    transfers.stopClock();
    for (const auto &job : queue.all()) {
        if (job->stage != Stage::Fetching && job->stage != Stage::Installing)
            continue;
        if (job->transfer) {
            transfers.transferEnded(job->transfer->bytesReceived());
            delete job->transfer;
            job->transfer = nullptr;
            if (!isJournaled(job.get()))
                removeTemporaries(job.get());
        }
        if (job->patcher) {
            transfers.transferEnded(job->patcher->bytesReceived());
            delete job->patcher;
            job->patcher = nullptr;
            removeTemporaries(job.get());
        }
        setStage(job.get(), Stage::Queued);
    }
    // Proofs still running hold it until they have cleaned up.
    if (countIn(Stage::Proving) == 0) {
        folderLock.unlock();
        setPhase(Phase::Done);
    } else {
        setPhase(Phase::Draining);
    }
    qCWarning(lcUpdate, "%s", qUtf8Printable(problem.logText()));
    emit failed(problem);
}

bool UpdateSession::removeBackupFolder(QString *error)
{
    // Another launcher's update may still put a file back from its backup.
    if (FolderLock::isHeldElsewhere(QDir::currentPath()))
        return true;
    return Installer::removeBackupFolder(error);
}

// Compiled here rather than with the rest of core's meta-objects: only a program that uses
// the session then needs a set of manifest keys linked (launcher_add_manifest_keys).
#include "moc_updatesession.cpp"
