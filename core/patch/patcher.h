#pragma once

#include "blockindex.h"
#include "contentrequest.h"
#include "digest.h"
#include "fileops.h"
#include "patchplan.h"
#include "problem.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVector>

#include <atomic>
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
// FIFO, a device or a folder is no old file. False and why in error.
bool openOldFile(const QString &path, QFile *file, QString *error);

// Scans the old file for the index's pieces, plans what to fetch, and creates the staged
// file at the new size. The old file is only read; the staged file is written through ops.
Prepared prepare(const BlockIndex &index, const QString &oldPath, const QString &stagedPath,
                 FileOps *ops, const std::atomic<bool> &cancel);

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
// block index (checked against the manifest's digest), finds the old file's reusable pieces
// on a worker thread, and asks for the rest with Range requests, a few at a time, each
// checked before its bytes are written. The staged file is then complete but not yet proven:
// the caller proves it by its MD5 as any copy. Whatever goes wrong ends in Fallback (fetch a
// whole copy instead) unless the network itself failed.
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
    void finished(int outcome); // a Patcher::Outcome

private:
    struct Request;

    ContentRequest *get(const QString &url);
    void indexArrived(ContentRequest::Outcome outcome);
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
    QByteArray indexBytes;
    std::unique_ptr<Md5> indexMd5; // of indexBytes, as they arrive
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
