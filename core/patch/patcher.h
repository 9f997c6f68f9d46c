#pragma once

#include "blockindex.h"
#include "contentrequest.h"
#include "digest.h"
#include "fileops.h"
#include "patchplan.h"
#include "piecematch.h"
#include "problem.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVector>

#include <atomic>
#include <functional>
#include <memory>

class QFile;
class QNetworkAccessManager;
class QThreadPool;

// The worker-thread steps of a patch, apart from the network.
namespace PatchWork {

struct Prepared
{
    enum Outcome { Ready, Fallback, LocalFailed };
    Outcome outcome = Fallback;
    QString reason;
    Problem problem; // LocalFailed's
    PatchPlan plan;
    QVector<qint64> oldOffsets; // per piece, where it is in the old file (-1: to fetch)
    // The old file, opened once: every later read goes through this handle, whatever its
    // path names by then.
    std::shared_ptr<QFile> old;
};

// Opens the old file for reading without waiting and without following a link: a link, a
// FIFO, a device or a folder is no old file. Why not otherwise.
Problem openOldFile(const QString &path, QFile *file);

// Scans the old file for the index's pieces, plans what to fetch, and creates the staged
// file at the new size. The old file is only read, by threads at once; the staged file is
// written through ops.
Prepared prepare(const BlockIndex &index, const QString &oldPath, const QString &stagedPath,
                 FileOps *ops, int threads, const std::atomic<bool> &cancel);
// The same with the old file open and the groups a scan found in it (none: every piece
// is looked for everywhere).
Prepared prepare(const BlockIndex &index, const std::shared_ptr<QFile> &old,
                 const QVector<qint64> &groupOffsets, const QString &stagedPath, FileOps *ops,
                 int threads, const std::atomic<bool> &cancel);

// The first pass of a patch on an index read as its head: opens the old file and finds the
// index's groups in it.
struct Scanned
{
    Prepared::Outcome outcome = Prepared::Fallback;
    QString reason;
    GroupMatch groups;
    std::shared_ptr<QFile> old;
};
Scanned scanGroups(const BlockIndex &index, const QString &oldPath, int threads,
                   const std::atomic<bool> &cancel);

// Copies every piece found in the old file (prepare()'s handle) into the staged file, while
// the ranges arrive. Ready, or why it failed: Fallback (the old file changed) or LocalFailed.
Prepared copyReused(const BlockIndex &index, const QVector<qint64> &oldOffsets, QFile *old,
                    const QString &stagedPath, FileOps *ops, const std::atomic<bool> &cancel);

enum class Applied { Ok, Bad, LocalFailed };
// Checks the bytes of one range against the index, piece by piece (a compressed range block
// by block first), and writes its plain bytes into the staged file. Bad: they are not the
// file's.
Applied apply(const BlockIndex &index, const PatchRange &range, const QByteArray &bytes,
              const QString &stagedPath, FileOps *ops, Problem *problem);

} // namespace PatchWork

// Builds the new version of a file from the old one and the parts it lacks: fetches the
// block index's head (checked against the manifest's digest), finds the old file's groups on
// a worker thread, fetches the piece entries of the other groups (each checked against the
// head), finds their pieces in what the groups left of the old file, and asks for the rest with
// Range requests, a few at a time, each checked before its bytes are written. The staged file is
// then complete but not yet proven: the caller proves it by its MD5 as any copy. Whatever goes
// wrong ends in Fallback (fetch a whole copy instead) unless the network itself failed.
class Patcher : public QObject
{
    Q_OBJECT

public:
    enum Outcome { Patched, Fallback, NetworkFailed, LocalFailed };
    Q_ENUM(Outcome)

    struct Source
    {
        QString indexUrl;
        QByteArray indexMd5;
        QString packedUrl; // the ".qtzip"
        QString plainUrl;
        qint64 fileSize = 0;
        QString oldFile;
        QString staged; // a new file; created here
        FileOps *fileOps = FileOps::system();
    };

    // The old file is scanned by as many threads as pool may run.
    Patcher(QNetworkAccessManager *manager, const Source &source, const QString &userAgent,
            QThreadPool *pool, QObject *parent = nullptr);
    ~Patcher() override;

    void setStallTimeout(int ms) { stallTimeoutMs = ms; }
    void start();

    QString reason() const { return why; }
    // Why a LocalFailed patch failed, for the player.
    Problem problem() const { return localProblem; }
    int reusedPercent() const { return plan.reusedPercent(); }
    qint64 bytesToFetch() const { return plan.bytesToFetch; }
    qint64 bytesReceived() const { return received; }

    // Ranges asked for at once; the session's file limit for the connection in use.
    void setRangesInFlight(int count) { inFlight = qMax(1, count); }

signals:
    void planned(); // reusedPercent() and bytesToFetch() are known
    void progress(qint64 fetched, qint64 toFetch);
    void finished(Patcher::Outcome outcome);

private:
    struct Request;
    struct EntryRequest;

    ContentRequest *get(const QString &url);
    // A request, not yet started, for length bytes of url from from: its body collects in
    // bytes (started over when the request is), and ended gets its outcome.
    ContentRequest *getRange(const QString &url, qint64 from, qint64 length, QByteArray *bytes,
                             const std::function<void(ContentRequest::Outcome)> &ended);
    // Whether a finished request brought what it asked for; if not, the patch has ended: on
    // the network's failure, else in a fallback whose reason is why and the server's answer.
    bool brought(ContentRequest *finished, ContentRequest::Outcome outcome, const QString &why);
    void fetchIndex(qint64 from, qint64 length);
    void indexArrived(ContentRequest::Outcome outcome);
    void headRead();
    void groupsFound(const PatchWork::Scanned &result);
    void sendEntryRequests();
    void entriesArrived(EntryRequest *request, ContentRequest::Outcome outcome);
    void prepareRanges();
    void prepared(const PatchWork::Prepared &result);
    void sendRanges();
    void copyDone(const PatchWork::Prepared &result);
    void rangeFinished(Request *request, ContentRequest::Outcome outcome);
    void drop(ContentRequest *request);
    void finish(Outcome outcome, const QString &reason = QString());
    void failLocally(const Problem &problem);
    // A worker step ended; false when the patch is over (and its end may now be reported).
    bool stepEnded();
    void reportWhenIdle();

    QNetworkAccessManager *manager;
    const Source source;
    const QString userAgent;
    QThreadPool *pool;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<const BlockIndex> index;
    std::shared_ptr<QFile> oldFile; // from the scan on
    ContentRequest *indexRequest = nullptr;
    QByteArray indexBytes; // the head, as it arrives
    qint64 indexRequestFrom = 0; // where the request in flight starts in indexBytes
    // The groups whose entries are fetched, as runs (first group, count), and where the
    // first pass found the others.
    QVector<QPair<int, int>> entryRuns;
    int nextEntryRun = 0;
    int entryRunsDone = 0;
    std::vector<std::unique_ptr<EntryRequest>> entryRequests; // in flight
    std::shared_ptr<BlockIndex> filling; // the index while its entries arrive
    QVector<qint64> groupOffsets;
    PatchPlan plan;
    std::vector<std::unique_ptr<Request>> requests; // in flight
    int inFlight = 6;
    int nextRange = 0;
    int applying = 0; // ranges arrived and being checked on a worker
    qint64 held = 0; // by the ranges in flight and being checked
    qint64 indexHeld = 0; // by the parsed index, within the same budget as the ranges
    int rangesDone = 0;
    bool copied = false; // the reused pieces are in the staged file
    qint64 received = 0;
    qint64 fetched = 0; // of plan.bytesToFetch, checked and written
    int stallTimeoutMs = -1;
    QString why;
    Problem localProblem;
    bool done = false;
    int working = 0; // worker steps running: the scan, the copy, range checks
    Outcome ended = Fallback;
    bool reported = false;
};
