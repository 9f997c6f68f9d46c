/*
 * Drives each queued file through fetching, proving and installing, on an event loop that hands
 * the proofs to worker threads. startMore() fills the free places. A transfer or patch ends in
 * transferFinished() or patchFinished(), which start a proof, fetch another copy or emit failed(),
 * and proofDone() installs the file and calls startMore() again. The job's stage, the journal
 * entry and the temporaries' stem must stay in step, because together they decide which bytes
 * survive a stop. begin() starts nothing by itself, so startMore() has to follow it, and after
 * failed() a file keeps its stage until stop() requeues it.
 */
#include "updaterun.h"

#include "contentnames.h"
#include "copyplan.h"
#include "filetransfer.h"
#include "installer.h"
#include "logging.h"
#include "patcher.h"
#include "proof.h"
#include "resumepolicy.h"
#include "updateproblems.h"
#include "workers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QThreadPool>
#include <QUrl>

namespace {

// Gaps between progress reports of the worker thread.
const qint64 progressIntervalMs = 50;
// Gaps between status lines that show the rate.
const qint64 statusIntervalMs = 500;

} // namespace

// The manager, the workers and the stopping flag are borrowed, so they must stay valid for as long
// as the run uses them. stopping may be null, which proofDone() allows for.
UpdateRun::UpdateRun(const Setup &setup, QObject *parent)
    : QObject(parent)
    , manager(setup.manager)
    , workers(setup.workers)
    , stopping(setup.stopping)
    , gameFolder(setup.gameFolder)
    , userAgent(QString::fromLatin1(TransferPolicy::userAgent))
    , clock(setup.clock)
    , transferQueue(setup.policy)
    , staging(setup.gameFolder)
{ }

QString UpdateRun::onDisk(const QString &localPath) const
{
    return ContentNames::onDisk(gameFolder, localPath);
}

// The journal holds its own pointer, so both are changed together. Transfers, patches and proofs
// are handed the pointer when they start, so a change reaches only those started later.
void UpdateRun::setFileOps(FileOps *ops)
{
    fileOps = ops;
    journal.setFileOps(ops);
}

void UpdateRun::setStage(Job *job, Stage stage)
{
    // Read before the stage changes, because going back to Queued resets fetchShare to the whole
    // size. A 100 MB file whose patch was to fetch 12 MB has a share of 12 here and 100
    // afterwards, and the bar needs both numbers to correct itself.
    const qint64 share = job->fetchShare;
    // A refused change must not reach the bar, or a file could be counted as done twice.
    if (!files.setStage(job, stage))
        return;
    if (stage == Stage::Done)
        transferQueue.fileDone(job->fetchShare, job->item.file.size);
    if (stage == Stage::Queued)
        transferQueue.resizeShare(share, job->fetchShare);
}

// Each file counts twice its size, once for fetching and once for proving, as activeProgress()
// adds fetched and proven. Files of 30 and 50 bytes give a maximum of 160. A patch later lowers
// the fetching half through setFetchShare().
void UpdateRun::reset(const QVector<QueuedFile> &queued)
{
    files.reset(queued);
    retried = 0;
    qint64 maximum = 0;
    for (const QueuedFile &file : queued)
        maximum += 2 * file.file.size;
    transferQueue.resetBar(maximum);
}

void UpdateRun::begin(const QVector<QueuedFile> &queued)
{
    reset(queued);
    transferQueue.restart();
    active = true;
    journal.load(onDisk(TransferJournal::fileName()));
    // Temporaries the journal does not name are left from an update that ended abruptly.
    QSet<QString> stems;
    for (const QString &path : journal.paths())
        stems.insert(journal.find(path)->stem);
    // Kept beyond this call, since startMore() sweeps the same folders again when the last file is
    // in place.
    stagedPaths.clear();
    for (const QueuedFile &file : queued)
        stagedPaths << file.localPath;
    staging.sweep(stems, stagedPaths);
}

// Can be called at any time: calls queued before a stop arrive here with active false and do
// nothing. The counts are read anew on each round because startTransfer() moves a file to
// Fetching. An empty queue counts as all done, so it goes straight to finished().
void UpdateRun::startMore()
{
    if (!active)
        return;
    transferQueue.startClock();
    while (transferQueue.hasRoom(files.countIn(Stage::Fetching), files.countIn(Stage::Proving),
                                 workers->maxThreadCount())) {
        // Files too large for the moment are passed over rather than waited for, so a later file
        // in the queue may start before an earlier one.
        const int large = files.fetchingOverHttp1();
        Job *next = files.next([this, large](const Job &job) {
            return transferQueue.mayStart(job.item.file.size, large);
        });
        if (!next)
            break;
        // A false return means failed() has been emitted, and its receiver may already have
        // stopped the run, so nothing here may go on as if it were active.
        if (!startTransfer(next))
            return;
    }
    if (!files.allDone())
        return;
    // Cleared before finished() is emitted, so a further call returns at the top and the signal is
    // not sent twice.
    active = false;
    transferQueue.stopClock();
    // Partial copies nobody continued belong to files this update no longer fetches.
    for (const QString &path : journal.paths())
        journal.remove(path);
    journal.save();
    staging.sweep({}, stagedPaths);
    emit finished();
}

// stop() clears paused, so the flag is set after it. With the flag set, proofDone() still installs
// a proven file but does not emit drained().
void UpdateRun::pause()
{
    stop();
    paused = true;
    // Journaled bytes stay for resume(); the entries go to disk now in case the launcher is
    // closed while paused.
    journal.save();
}

// Files that stop() put back in Queued are picked up again from the start of the queue. One whose
// proof is still running stayed in Proving, and with active set again its result takes the
// ordinary way through proofDone().
void UpdateRun::resume()
{
    paused = false;
    active = true;
    startMore();
}

bool UpdateRun::stop()
{
    // A proof already running is past the network: it finishes, and a proven file still
    // takes its place.
    active = false;
    paused = false;
    transferQueue.stopClock();
    // Walks all jobs and not the active list, because setStage() erases from that list as files
    // leave it. Installing is included for files whose failure was reported from proofDone().
    for (const auto &job : files.all()) {
        if (job->stage != Stage::Fetching && job->stage != Stage::Installing)
            continue;
        if (job->transfer) {
            // The received bytes are read for the rate before the transfer is deleted. A transfer
            // that ended by itself has already been counted and its pointer cleared, so it is not
            // counted again here.
            transferQueue.transferEnded(job->transfer->bytesReceived());
            delete job->transfer;
            job->transfer = nullptr;
            if (!isJournaled(job.get()))
                removeTemporaries(job.get());
        }
        if (job->patcher) {
            transferQueue.transferEnded(job->patcher->bytesReceived());
            delete job->patcher;
            job->patcher = nullptr;
            removeTemporaries(job.get());
        }
        // Comes last, since Queued clears the stem by which isJournaled() and removeTemporaries()
        // find the job's files. It also gives the job a new cancel flag and sets its attempts back
        // to 0.
        setStage(job.get(), Stage::Queued);
    }
    return files.countIn(Stage::Proving) > 0;
}

// Stages are left as they are and no signal is sent, so removeLeftovers() can still tell which
// files were being proven.
void UpdateRun::cancelAll()
{
    active = false;
    for (const auto &job : files.all()) {
        job->cancel->store(true);
        delete job->transfer;
        job->transfer = nullptr;
        delete job->patcher;
        job->patcher = nullptr;
    }
}

// Files in Proving lose their temporaries even when journaled, while a journaled partial download
// is kept. Jobs that never started have no stem, and removeTemporaries() passes over them.
void UpdateRun::removeLeftovers()
{
    for (const auto &job : files.all()) {
        if (job->stage == Stage::Proving || !isJournaled(job.get()))
            removeTemporaries(job.get());
    }
}

// Serves first copies and retries alike, so the job may arrive in Queued, Fetching or Installing,
// and all three may go to Fetching. On false the stage is unchanged and failed() has been emitted;
// on true a patch or a whole copy is under way.
bool UpdateRun::startTransfer(Job *job)
{
    const QueuedFile &item = job->item;
    const QString folder = QFileInfo(item.localPath).path();
    if (!QDir().mkpath(onDisk(folder))) {
        emit failed(UpdateProblems::folderNotCreated(folder, qt_error_string(errno)));
        return false;
    }

    if (const Problem problem = staging.folderFor(item.localPath, &job->stagingFolder)) {
        emit failed(fileOps->writeProblem(item.localPath, nullptr, problem.text));
        return false;
    }
    if (mayPatch(*job, journal.find(item.localPath), gameFolder)) {
        startPatch(job);
        return true;
    }
    job->route = UpdateJob::Route::Whole;

    // The file base is asked for at each copy, so a changed base applies from the next copy on.
    const CopyPlan copy = CopyPlan::make(job, fileBase ? fileBase() : QString(), &journal);
    setStage(job, Stage::Fetching);
    auto *transfer = new FileTransfer(manager, QUrl(copy.url, QUrl::TolerantMode), copy.destination,
                                      copy.limit, userAgent, this);
    transfer->setStallTimeout(transferQueue.policy().stallTimeout);
    transfer->setHttp2Allowed(!TransferQueue::goesOverHttp1(item.file.size));
    transfer->setFileOps(fileOps);
    if (copy.start.resume)
        transfer->setResume(copy.start.offset, copy.start.validator);
    job->transfer = transfer;
    job->url = copy.url;
    job->fetched = 0;
    // These slots hold the bare job pointer. It stays good while the queue grows no new set of
    // files, so transfers must be gone before reset() replaces the jobs.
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

void UpdateRun::startPatch(Job *job)
{
    job->route = UpdateJob::Route::Patch;
    const Patcher::Source source
            = patchSource(job, fileBase ? fileBase() : QString(), gameFolder, fileOps);
    setStage(job, Stage::Fetching);
    auto *patcher = new Patcher(manager, source, userAgent, workers, this);
    patcher->setStallTimeout(transferQueue.policy().stallTimeout);
    // Its ranges count as files: as many at once as files may be fetched.
    patcher->setRangesInFlight(transferQueue.limit());
    job->patcher = patcher;
    job->fetched = 0;
    job->url = source.packedUrl;
    const QString shown = UpdateProblems::shownPath(job->item.localPath);
    connect(patcher, &Patcher::planned, this, [this, job, patcher, shown] {
        // The size of the fetch is known only once the patch is planned. If 12 of 100 MB must be
        // fetched, the bar counts 12 for fetching and still 100 for proving.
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
            [this, job](Patcher::Outcome outcome) { patchFinished(job, outcome); });
    emit statusChanged(QStringLiteral("Patching ") + shown + QStringLiteral("..."));
    patcher->start();
}

void UpdateRun::patchFinished(Job *job, Patcher::Outcome outcome)
{
    Patcher *patcher = job->patcher;
    // Cleared before anything is emitted, so that stop(), called in answer to failed(), does not
    // delete the patcher whose signal is still being handled. deleteLater() keeps it alive until
    // control is back in the event loop, which is why it can still be read below.
    job->patcher = nullptr;
    transferQueue.transferEnded(patcher->bytesReceived());
    const QString reason = patcher->reason();
    const Problem local = patcher->problem();
    patcher->deleteLater();
    const QString &path = job->item.localPath;
    switch (outcome) {
    case Patcher::Patched:
        qCInfo(lcTransfer, "Patched %s, %lld bytes fetched", qUtf8Printable(path),
               static_cast<long long>(patcher->bytesReceived()));
        job->fetched = job->fetchShare;
        // Nothing is left to unpack: the proof reads the staged file the patch has written, so no
        // download path is given.
        startProof(job, false, QString());
        startMore();
        return;
    case Patcher::Fallback:
        qCInfo(lcTransfer, "Not patching %s (%s); fetching it whole", qUtf8Printable(path),
               qUtf8Printable(reason));
        // The temporaries are found by the stem, so they go before it is cleared. The bar then
        // gets the whole size back in place of the patch's smaller share.
        removeTemporaries(job);
        job->route = UpdateJob::Route::Whole;
        job->stem.clear();
        setFetchShare(job, job->item.file.size);
        job->fetched = 0;
        startTransfer(job);
        return;
    case Patcher::NetworkFailed:
        removeTemporaries(job);
        emit failed({Problem::Kind::Network, reason,
                     QStringLiteral("Patch of %1 failed: %2").arg(path, reason)});
        return;
    case Patcher::LocalFailed:
        removeTemporaries(job);
        emit failed(UpdateProblems::patchNotWritten(path, local));
        return;
    }
}

void UpdateRun::transferAnswered(Job *job, const QByteArray &validator)
{
    if (transferQueue.answered(job->transfer->usedHttp2())) {
        // From the event loop: starting more may fail the update, which deletes transfers,
        // and this call is inside one of them.
        QMetaObject::invokeMethod(this, &UpdateRun::startMore, Qt::QueuedConnection);
    }
    // Once the entry is written, isJournaled() holds for this copy, and a stall, a network failure
    // or a stop leaves its bytes on disk. A copy not worth journaling loses them in those cases.
    if (!ResumePolicy::worthJournaling(job->item.file.size, validator))
        return;
    Problem problem;
    if (!journal.record(job->item.localPath,
                        {job->url, validator, job->item.file.hash(), job->stem}, &problem))
        emit failed(problem);
}

void UpdateRun::transferProgress(Job *job, qint64 held, qint64 total)
{
    // The total is that of the copy, which may be packed, so it is scaled to the share: 300 of 400
    // bytes received for a share of 1000 count as 750. Doubles keep the product of two large sizes
    // from overflowing, and an unknown total counts as 0.
    const qint64 share = job->fetchShare;
    job->fetched
            = total > 0 ? qint64(double(share) * double(qMin(held, total)) / double(total)) : 0;
    reportProgress();
    // The rate is the whole update's.
    const Job *shown = files.longestDownload();
    if (!shown)
        return;
    // The rate and the time left change every moment: read twice a second at most, but a new
    // file's name at once.
    if (shown == statusNamed && statusShown.isValid() && statusShown.elapsed() < statusIntervalMs)
        return;
    // Only compared with the next file to show, never read through.
    statusNamed = shown;
    statusShown.start();
    QString status = QStringLiteral("Downloading ") + shown->name() + QStringLiteral("...");
    QStringList pace{transferQueue.rateText(files.receivedInFlight()),
                     transferQueue.timeLeftText(files.activeProgress())};
    // Either text may be empty, for instance while no rate is known; dropping it avoids a stray
    // comma or empty brackets.
    pace.removeAll(QString());
    if (!pace.isEmpty())
        status += QStringLiteral(" (") + pace.join(QStringLiteral(", ")) + QLatin1Char(')');
    emit statusChanged(status);
}

void UpdateRun::setFetchShare(Job *job, qint64 share)
{
    // The old share has to be passed on before it is overwritten, as the bar is corrected from one
    // to the other.
    transferQueue.resizeShare(job->fetchShare, share);
    job->fetchShare = share;
}

void UpdateRun::reportProgress()
{
    emit progressChanged(transferQueue.value(files.activeProgress()), transferQueue.maximum());
}

void UpdateRun::transferFinished(Job *job, FileTransfer::Outcome outcome)
{
    FileTransfer *finished = job->transfer;
    // As with a patch, the pointer is cleared first and deletion is deferred, because this runs
    // inside the transfer's own signal and failed() may lead to stop().
    job->transfer = nullptr;
    transferQueue.transferEnded(finished->bytesReceived());
    const Problem problem = finished->problem();
    const QString error = problem.text;
    const QString download = finished->destination();
    finished->deleteLater();
    const QString &path = job->item.localPath;

    switch (outcome) {
    case FileTransfer::Done:
        break;
    case FileTransfer::NetworkFailed:
        // A journaled copy keeps its bytes for the next login.
        if (!isJournaled(job))
            removeTemporaries(job);
        emit failed({Problem::Kind::Network, error,
                     QStringLiteral("Download of %1 failed: %2").arg(path, error)});
        return;
    case FileTransfer::LocalFailed: {
        forget(job);
        journal.save();
        // Nothing of a copy the disk refused is worth keeping.
        removeTemporaries(job);
        if (problem.kind == Problem::Kind::DiskFull) {
            emit failed(problem);
            return;
        }
        emit failed(UpdateProblems::notWritten(download, error));
        return;
    }
    case FileTransfer::TooLarge:
        qCWarning(lcTransfer, "Download of %s was larger than its file can be (%s)",
                  qUtf8Printable(path), qUtf8Printable(error));
        // The entry goes too, so the next attempt cannot continue from bytes that are already too
        // many.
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
    // The attempt number tells whether this copy was fetched packed, so it must still be the one
    // the copy was started with; only retryOrGiveUp() raises it.
    startProof(job, TransferPolicy::isCompressedAttempt(job->attempt), download);
    startMore();
}

void UpdateRun::startProof(Job *job, bool packed, const QString &download)
{
    // The worker gets copies of all it needs to know about the file. What it shares with the job
    // is the proven count and the cancel flag, both atomic.
    CopyToProve copy;
    copy.packed = packed;
    copy.download = download;
    copy.staged = job->staged();
    copy.size = job->item.file.size;
    copy.version = job->item.file.version;
    copy.hash = job->item.file.hash().toLatin1();
    copy.shownName = UpdateProblems::shownPath(job->item.localPath);
    copy.fileOps = fileOps;
    if (packed)
        emit statusChanged(QStringLiteral("Extracting ") + job->name() + QStringLiteral("..."));
    setStage(job, Stage::Proving);
    job->proven = 0;
    // A proof can outlast a stop, so its result is matched by id and not by pointer. Ids go on
    // counting across resets, so a late result cannot be taken for a file of a newer queue.
    const int id = job->id;
    std::atomic<qint64> *proven = &job->proven;
    auto sinceReport = std::make_shared<QElapsedTimer>();
    sinceReport->start();
    // Runs on the worker thread: the count is stored at each call, but a report is posted at most
    // every 50 ms, or 20 times a second. The report is queued so that the signal is emitted on the
    // run's own thread. The timer is shared so that copies of this function keep one interval.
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

void UpdateRun::proofDone(int jobId, const CopyProof &proof)
{
    Job *job = files.activeById(jobId);
    if (!job || (stopping && *stopping) || job->stage != Stage::Proving)
        return;
    // Leaving Proving first means that the count checked before drained() no longer includes this
    // file, and it opens the ways to Done, Fetching and Queued.
    setStage(job, Stage::Installing);
    const QString path = job->item.localPath;
    if (!active || job->cancel->load()) {
        // Its update has already failed; a proven file still takes its place, any other goes
        // back in the queue with its temporaries gone.
        const bool installed = !job->cancel->load() && proof.outcome == CopyProof::Proven
                && !replaceWithStaged(job);
        // Done before the stage changes, since Queued would clear the stem that the entry and the
        // temporaries are matched by.
        forget(job);
        journal.save();
        setStage(job, installed ? Stage::Done : Stage::Queued);
        if (files.countIn(Stage::Proving) == 0 && !paused)
            emit drained();
        return;
    }
    switch (proof.outcome) {
    case CopyProof::Proven: {
        const Problem problem = replaceWithStaged(job);
        // The entry goes whether or not the install succeeded, as the download it describes has
        // been used up. The journal is written only if there was an entry.
        if (journal.remove(path))
            journal.save();
        if (problem) {
            // Must precede failed(): a stop() in answer to it clears the stem, and the files could
            // no longer be found.
            removeTemporaries(job);
            emit failed(problem);
            return;
        }
        // The file leaves the active sum and is handed to the bar as done in one step, so the
        // report that follows does not drop back.
        setStage(job, Stage::Done);
        reportProgress();
        startMore();
        return;
    }
    case CopyProof::Corrupt:
        // Clears the entry as well as the files, so that the next copy is fetched from its
        // beginning and not continued from corrupt bytes.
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
        emit failed(proof.problem);
        return;
    case CopyProof::Cancelled: // only once the update has ended, handled above
        return;
    }
}

// The limit is checked with the number of the copy that just failed, counted from 0, and only then
// is the number raised for the next one. A patch that failed does not pass through here, so it
// uses up no attempt and is not counted in retries().
void UpdateRun::retryOrGiveUp(Job *job, bool stalled)
{
    if (!TransferPolicy::hasAttemptsLeft(job->attempt)) {
        removeTemporaries(job);
        // Copies that never came are no proof of a corrupt file.
        emit failed(stalled ? UpdateProblems::copiesStalled(job->name())
                            : UpdateProblems::copiesCorrupt(job->item.file.name));
        return;
    }
    ++job->attempt;
    ++retried;
    startTransfer(job);
}

Problem UpdateRun::replaceWithStaged(Job *job)
{
    return Installer(gameFolder, fileOps, clock).install(job->staged(), job->item.localPath);
}

// The stem is empty before the first copy and again after a return to Queued; without the check, a
// removal would run with no name to go by.
void UpdateRun::removeTemporaries(Job *job)
{
    if (!job->stem.isEmpty())
        StagingArea::remove(job->stagingFolder, job->stem);
}

// Entries are looked up by path, so the stem must match too: an entry for the same file may
// describe another copy with other temporaries.
bool UpdateRun::isJournaled(const Job *job) const
{
    const TransferJournal::Entry *entry = journal.find(job->item.localPath);
    return entry && entry->stem == job->stem;
}

// The partial copies of a job and its journal entry go (the journal is saved by the caller).
// An entry another job of the same file has since written stays.
void UpdateRun::forget(Job *job)
{
    if (isJournaled(job))
        journal.remove(job->item.localPath);
    removeTemporaries(job);
}
