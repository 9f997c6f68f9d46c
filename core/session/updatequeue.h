#pragma once

#include "manifest.h"
#include "staging.h"

#include <QFileInfo>
#include <QObject>
#include <QString>
#include <QVector>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class FileTransfer;
class Patcher;

// One file of an update's queue, from the walk until it is in place.
struct UpdateJob
{
    Q_GADGET

public:
    // Where the file is (named in the "launcher.update" debug log); see UpdateQueue::allows()
    // for the ways between.
    enum class Stage { Queued, Fetching, Proving, Installing, Done };
    Q_ENUM(Stage)
    // How its copy is made in this update: a patch is tried once, before any whole copy; one
    // that fails, or whose copy is corrupt, is not tried again.
    enum class Route { Open, Patch, Whole };
    Q_ENUM(Route)

    int id = 0;
    size_t index = 0; // in the queue
    QueuedFile item;
    Stage stage = Stage::Queued; // changed by UpdateQueue::setStage() alone
    Route route = Route::Open;
    int attempt = 0; // copies fetched before the one in flight
    QString url; // of the copy in flight
    QString stagingFolder; // where its temporaries are, once its first copy is asked for
    QString stem; // of its temporaries
    FileTransfer *transfer = nullptr; // owned by the session; set while a whole copy is on its way
    Patcher *patcher = nullptr; // owned by the session; set while a patch is on its way
    // What the bar counts for fetching it: its size, or the bytes its patch fetches.
    qint64 fetchShare = 0;
    qint64 fetched = 0; // of fetchShare, in proportion to the copy's bytes held
    std::atomic<qint64> proven{0}; // of item.file.size, unpacked and hashed so far
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

    QString name() const { return QFileInfo(item.localPath).fileName(); }
    QString packed() const { return StagingArea::packedName(stagingFolder, stem); }
    QString staged() const { return StagingArea::stagedName(stagingFolder, stem); }
};

// The files of one update in manifest order, and where each is. What the scheduler reads at
// every step is kept as stages change, so no step walks the whole queue.
class UpdateQueue
{
public:
    using Stage = UpdateJob::Stage;

    // The ways setStage() takes.
    static bool allows(Stage from, Stage to);

    // A new queue of files, all Queued.
    void reset(const QVector<QueuedFile> &files);
    // The one place a file's stage changes; a way allows() does not list is refused (false,
    // with a warning). Back in Queued, a file starts over at its next turn: fresh copies,
    // fresh temporaries, its whole size to fetch.
    bool setStage(UpdateJob *job, Stage stage);

    int size() const { return int(jobs.size()); }
    int countIn(Stage stage) const { return counts[size_t(stage)]; }
    bool allDone() const { return countIn(Stage::Done) == size(); }
    const std::vector<std::unique_ptr<UpdateJob>> &all() const { return jobs; }
    // In Fetching, Proving or Installing, in the order they started.
    const std::vector<UpdateJob *> &active() const { return inFlight; }
    UpdateJob *activeById(int id) const;
    // Of the files in flight: their bytes fetched and proven (for the bar), their bytes
    // received (for the rate), those fetched over HTTP/1.1 for their size, and the whole copy
    // that has waited longest (it names the download).
    qint64 activeProgress() const;
    qint64 receivedInFlight() const;
    int fetchingOverHttp1() const;
    const UpdateJob *longestDownload() const;
    // The first Queued file, in queue order, that may start.
    UpdateJob *next(const std::function<bool(const UpdateJob &)> &mayStart);

private:
    std::vector<std::unique_ptr<UpdateJob>> jobs;
    std::array<int, size_t(Stage::Done) + 1> counts{};
    std::vector<UpdateJob *> inFlight;
    size_t cursor = 0; // no file before it is Queued
    int lastId = 0;
};
