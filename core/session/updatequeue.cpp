#include "updatequeue.h"

#include "filetransfer.h"
#include "logging.h"
#include "patcher.h"
#include "transferqueue.h"

#include <QDebug>

#include <algorithm>

// A file's ways, besides staying where it is:
//   Queued -> Fetching      its first copy is asked for
//   Fetching -> Proving     a copy has arrived; it is unpacked and its digest compared
//   Proving -> Installing   the proof is back: the file is put in place, or fetched again
//   Installing -> Done      in place
//   Installing -> Fetching  the copy was corrupt: the next one is asked for
//   Fetching, Installing -> Queued   the update failed; the next login starts it over
//   Proving -> Queued or Done        a proof that outlived its update's failure
bool UpdateQueue::allows(Stage from, Stage to)
{
    using S = Stage;
    switch (from) {
    case S::Queued:
        return to == S::Queued || to == S::Fetching;
    case S::Fetching:
        return to == S::Fetching || to == S::Proving || to == S::Queued;
    case S::Proving:
        return to == S::Proving || to == S::Installing || to == S::Queued || to == S::Done;
    case S::Installing:
        return to == S::Installing || to == S::Done || to == S::Fetching || to == S::Queued;
    case S::Done:
        return to == S::Done;
    }
    return false;
}

void UpdateQueue::reset(const QVector<QueuedFile> &files)
{
    jobs.clear();
    inFlight.clear();
    cursor = 0;
    for (const QueuedFile &file : files) {
        auto job = std::make_unique<UpdateJob>();
        job->id = ++lastId;
        job->index = jobs.size();
        job->item = file;
        job->fetchShare = file.file.size;
        jobs.push_back(std::move(job));
    }
    counts = {};
    counts[size_t(Stage::Queued)] = int(jobs.size());
}

bool UpdateQueue::setStage(UpdateJob *job, Stage stage)
{
    if (!allows(job->stage, stage)) {
        qCWarning(lcUpdate) << "Refused the way of" << job->item.localPath << "from" << job->stage
                            << "to" << stage;
        Q_ASSERT_X(false, "UpdateQueue::setStage", "a way its table does not list");
        return false;
    }
    qCDebug(lcUpdate) << job->item.localPath << job->stage << "->" << stage;
    const auto isActive = [](Stage s) {
        return s == Stage::Fetching || s == Stage::Proving || s == Stage::Installing;
    };
    --counts[size_t(job->stage)];
    ++counts[size_t(stage)];
    if (isActive(stage) && !isActive(job->stage))
        inFlight.push_back(job);
    else if (!isActive(stage) && isActive(job->stage))
        inFlight.erase(std::find(inFlight.begin(), inFlight.end(), job));
    if (stage == Stage::Queued) {
        cursor = std::min(cursor, job->index);
        // A journaled partial copy is found again through the journal.
        job->fetchShare = job->item.file.size;
        job->attempt = 0;
        job->url.clear();
        job->stem.clear();
        job->fetched = 0;
        job->proven = 0;
        job->route = UpdateJob::Route::Open;
        job->cancel = std::make_shared<std::atomic<bool>>(false);
    }
    job->stage = stage;
    return true;
}

UpdateJob *UpdateQueue::activeById(int id) const
{
    for (UpdateJob *job : inFlight) {
        if (job->id == id)
            return job;
    }
    return nullptr;
}

UpdateJob *UpdateQueue::next(const std::function<bool(const UpdateJob &)> &mayStart)
{
    while (cursor < jobs.size() && jobs[cursor]->stage != Stage::Queued)
        ++cursor;
    for (size_t i = cursor; i < jobs.size(); ++i) {
        if (jobs[i]->stage == Stage::Queued && mayStart(*jobs[i]))
            return jobs[i].get();
    }
    return nullptr;
}

qint64 UpdateQueue::activeProgress() const
{
    qint64 value = 0;
    for (const UpdateJob *job : inFlight)
        value += job->fetched + job->proven.load();
    return value;
}

qint64 UpdateQueue::receivedInFlight() const
{
    qint64 bytes = 0;
    for (const UpdateJob *job : inFlight) {
        if (job->transfer)
            bytes += job->transfer->bytesReceived();
        if (job->patcher)
            bytes += job->patcher->bytesReceived();
    }
    return bytes;
}

int UpdateQueue::fetchingOverHttp1() const
{
    return int(std::count_if(inFlight.cbegin(), inFlight.cend(), [](const UpdateJob *job) {
        return job->stage == Stage::Fetching && TransferQueue::goesOverHttp1(job->item.file.size);
    }));
}

const UpdateJob *UpdateQueue::longestDownload() const
{
    for (const UpdateJob *job : inFlight) {
        if (job->stage == Stage::Fetching && job->route == UpdateJob::Route::Whole)
            return job;
    }
    return nullptr;
}
