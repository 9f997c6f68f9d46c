#pragma once

#include "fileops.h"
#include "filetransfer.h"
#include "patcher.h"
#include "problem.h"
#include "staging.h"
#include "transferjournal.h"
#include "transferqueue.h"
#include "updatequeue.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>

#include <atomic>
#include <functional>

class QNetworkAccessManager;
class QThreadPool;
struct CopyProof;

// The run of an update: the walk's queue fetched (whole, or patched from the old file),
// proven on the workers and installed, as many files at once as the transfer queue allows; a
// bad copy is fetched again up to the policy's limit. Its owner decides when it begins and
// ends; the run reports each file's way and the first problem it meets.
class UpdateRun : public QObject
{
    Q_OBJECT

public:
    using Job = UpdateJob;
    using Stage = UpdateJob::Stage;

    struct Setup
    {
        QNetworkAccessManager *manager = nullptr;
        QThreadPool *workers = nullptr;
        // Set when the owner goes: work on the workers stops at its next step.
        const std::atomic<bool> *stopping = nullptr;
        TransferPolicy policy = TransferPolicy::defaults();
        QString gameFolder; // absolute; the queue's local paths are within it
        // The time a moved-aside file's backup is named after.
        std::function<QDateTime()> clock;
    };

    explicit UpdateRun(const Setup &setup, QObject *parent = nullptr);

    void setFileBase(const std::function<QString()> &base) { fileBase = base; }
    void setUserAgent(const QString &agent) { userAgent = agent; }
    void setClock(const std::function<QDateTime()> &now) { clock = now; }
    void setFileOps(FileOps *ops);
    TransferQueue &transfers() { return transferQueue; }
    const TransferQueue &transfers() const { return transferQueue; }

    // A new queue, all of it still to fetch; nothing starts.
    void reset(const QVector<QueuedFile> &files);
    // Begins fetching files: the journal is read and the staging folders swept of what it
    // does not name.
    void begin(const QVector<QueuedFile> &files);
    // Starts as many files as there is room for; once every file is in place, the journal
    // entries nobody continued and the leftover staging go, and finished() follows.
    void startMore();
    // The first problem: every fetch stops (journaled bytes stay for a later login) and every
    // file not proven goes back in the queue; proofs already running finish, and drained()
    // follows the last. True while proofs still run.
    bool stop();
    // As stop(), but the run goes on at resume(): a proof ending meanwhile installs its file
    // and no drained() follows.
    void pause();
    void resume();
    // Before the owner goes: every transfer, patch and proof is told to stop now. Downloads
    // cut here keep their bytes for the next login.
    void cancelAll();
    // Once the workers are done after cancelAll(): the temporaries no later login can use go.
    void removeLeftovers();

    const UpdateQueue &queue() const { return files; }
    int retries() const { return retried; }
    bool isActive() const { return active; }

signals:
    void statusChanged(const QString &text);
    void progressChanged(qint64 value, qint64 maximum);
    void failed(const Problem &problem);
    void finished();
    // The last proof of a stopped run has ended.
    void drained();

private:
    void setStage(Job *job, Stage stage);
    bool startTransfer(Job *job);
    void startPatch(Job *job);
    void patchFinished(Job *job, Patcher::Outcome outcome);
    void transferAnswered(Job *job, const QByteArray &validator);
    void transferProgress(Job *job, qint64 held, qint64 total);
    void transferFinished(Job *job, FileTransfer::Outcome outcome);
    void startProof(Job *job, bool packed, const QString &download);
    void proofDone(int jobId, const CopyProof &proof);
    void retryOrGiveUp(Job *job, bool stalled = false);
    Problem replaceWithStaged(Job *job);
    void removeTemporaries(Job *job);
    bool isJournaled(const Job *job) const;
    void forget(Job *job);
    void setFetchShare(Job *job, qint64 share);
    void reportProgress();

    QString onDisk(const QString &localPath) const;

    QNetworkAccessManager *manager;
    QThreadPool *workers;
    const std::atomic<bool> *stopping;
    const QString gameFolder;
    std::function<QString()> fileBase;
    QString userAgent;
    std::function<QDateTime()> clock;
    FileOps *fileOps = FileOps::system();

    UpdateQueue files;
    TransferQueue transferQueue; // the limits, the bar and the rate
    TransferJournal journal;
    StagingArea staging;
    QStringList stagedPaths; // the files of this run, whose staging folders it may use
    int retried = 0; // copies fetched again
    bool active = false; // from begin() until stop() or the last file
    bool paused = false;
    QElapsedTimer statusShown; // when the rate was last shown
    const Job *statusNamed = nullptr; // the file it named
};
