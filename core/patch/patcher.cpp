/*
 * Builds a new version of a file from an old copy on disk plus byte ranges fetched over HTTP,
 * guided by a block index. Patcher holds the state and starts the requests; the PatchWork
 * functions do the file work on pool threads and get what they need as arguments. Control runs
 * from start() through the index head, the scan of the old file, and the piece entries still
 * lacking, to a plan whose ranges are fetched while the reused pieces are copied. The staged file
 * must exist at full size before either of those two writes to it. Failures and success alike end
 * in finish(), which reports once no worker step is left.
 */
#include "patcher.h"

#include "blockformat.h"
#include "digest.h"
#include "logging.h"
#include "piecematch.h"
#include "workers.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QThreadPool>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#include <qt_windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace PatchWork {

namespace {

// Where copyReused stops lengthening a run. Piece sizes are powers of two, so a run takes at most
// 1 MiB, or one piece when a piece is larger than that.
constexpr qint64 copyChunk = 1024 * 1024;

// A short write counts as a failure. The seek moves the handle's position, so each worker step
// writes through a handle of its own.
bool writeAt(QFile *file, qint64 offset, const char *data, qint64 length)
{
    return file->seek(offset) && file->write(data, length) == length;
}

// The staged file is written unbuffered, so a failed write shows where it happens.
std::unique_ptr<QFile> openStaged(FileOps *ops, const QString &path, QIODevice::OpenMode mode)
{
    // Callers ask isOpen() of the result, and take the error text from that same object when it is
    // not open.
    return ops->open(path, mode | QIODevice::Unbuffered);
}

// Call it before anything else is done with file: the text comes from the last error the handle
// keeps.
Problem writeFailure(FileOps *ops, const QString &path, const QFile &file)
{
    const QString text = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    return ops->writeProblem(path, &file, text, text);
}

// Every piece lying wholly inside plain bytes that start at offset holds the index's bytes.
bool piecesMatch(const BlockIndex &index, qint64 offset, const QByteArray &plain)
{
    const qint64 n = index.pieceSize();
    // Rounds up to the first piece that starts at or after offset. With pieces of 4096 bytes and
    // offset 10000 that is piece 3, which starts at 12288, so begin is 2288. The tail of piece 2
    // at the front is not compared.
    for (qint64 piece = (offset + n - 1) / n; piece < index.pieceCount(); ++piece) {
        const qint64 begin = piece * n - offset;
        const qint64 length = index.pieceLength(int(piece));
        // The first piece that runs past the end stops the loop, as later ones lie further on
        // still. pieceLength lets a short last piece of the file count as whole.
        if (begin + length > plain.size())
            break;
        const char *data = plain.constData() + begin;
        // The rolling sum is the cheap test and goes first: MD5 is computed only for pieces that
        // pass it.
        if (PieceChecksum::weak(data, length) != index.weak.at(int(piece))
            || PieceChecksum::strong(data, length) != index.strong.at(int(piece)))
            return false;
    }
    return true;
}

// The old file cannot be used: the patch falls back to a whole copy, so the player never
// reads this.
Problem unreadableOld(const QString &detail)
{
    return {Problem::Kind::LocalFile,
            QCoreApplication::translate("Patcher", "The old copy of a file could not be read."),
            detail};
}

} // namespace

// Opens path for reading only if it is a regular file, and returns an empty Problem when it is.
// The kind of file is asked of the open handle, not of the path, so the answer holds for the very
// file that is read later. Until file takes over the descriptor, each failure closes it here.
Problem openOldFile(const QString &path, QFile *file)
{
    const Problem notRegular = unreadableOld(QStringLiteral("the old file is not a regular file"));
#ifdef Q_OS_WIN
    // Opened as itself, not as what a link or junction points to; shared as a plain open is.
    const QString native = QDir::toNativeSeparators(path);
    const HANDLE handle
            = CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return unreadableOld(
                QStringLiteral("cannot read the old file (error %1)").arg(GetLastError()));
    }
    BY_HANDLE_FILE_INFORMATION info;
    // The handle may be that of a link, since the open did not follow it; the reparse attribute is
    // what gives it away.
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info)
        || (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(handle);
        return notRegular;
    }
    // On success the descriptor owns the handle, and closing the one closes the other. CloseHandle
    // is therefore right only when this call fails.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return unreadableOld(QStringLiteral("cannot read the old file"));
    }
#else
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link is refused by O_NOFOLLOW with ELOOP.
        return errno == ELOOP
                ? notRegular
                : unreadableOld(
                        QStringLiteral("cannot read the old file: %1").arg(qt_error_string(errno)));
    }
    struct stat status;
    // O_NONBLOCK was wanted for the open alone. The flags are read so that this one can be taken
    // off and the others kept.
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || flags < 0
        || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return notRegular;
    }
#endif
    // With AutoCloseHandle the QFile closes the descriptor from here on. If the open fails it is
    // still this function's to close.
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
#ifdef Q_OS_WIN
        _close(fd);
#else
        ::close(fd);
#endif
        return unreadableOld(QStringLiteral("cannot read the old file: ") + file->errorString());
    }
    return {};
}

// For an index whose piece entries are all known: opens the old file and passes no group offsets
// on. A file that cannot be opened gives a reason and leaves the outcome as constructed.
Prepared prepare(const BlockIndex &index, const QString &oldPath, const QString &stagedPath,
                 FileOps *ops, int threads, const std::atomic<bool> &cancel)
{
    // Shared, because the handle outlives this call: it travels in Prepared::old to the step that
    // copies the reused pieces.
    auto old = std::make_shared<QFile>();
    if (const Problem problem = openOldFile(oldPath, old.get())) {
        Prepared result;
        result.reason = problem.logText();
        return result;
    }
    return prepare(index, old, {}, stagedPath, ops, threads, cancel);
}

// Looks for whole groups of the index in the old file, which needs only the index's head. The open
// file is returned with the result, so that prepare and copyReused go on reading the same file and
// do not look its path up again.
Scanned scanGroups(const BlockIndex &index, const QString &oldPath, int threads,
                   const std::atomic<bool> &cancel)
{
    Scanned result;
    auto old = std::make_shared<QFile>();
    if (const Problem problem = openOldFile(oldPath, old.get())) {
        result.reason = problem.logText();
        return result;
    }
    if (!matchGroupsInFile(index, old.get(), threads, &result.groups, &cancel)) {
        result.reason = QStringLiteral("the scan of the old file stopped");
        return result;
    }
    result.old = old;
    result.outcome = Prepared::Ready;
    return result;
}

// Matches the pieces, plans the ranges to fetch and creates the staged file, in that order: a scan
// that stops or finds nothing to reuse leaves no staged file behind. groupOffsets carries what
// scanGroups found, or is empty when no group scan was made.
Prepared prepare(const BlockIndex &index, const std::shared_ptr<QFile> &old,
                 const QVector<qint64> &groupOffsets, const QString &stagedPath, FileOps *ops,
                 int threads, const std::atomic<bool> &cancel)
{
    Prepared result;
    PieceMatch match;
    if (!matchPiecesInFile(index, old.get(), threads, &match, &cancel, groupOffsets)) {
        result.reason = QStringLiteral("the scan of the old file stopped");
        return result;
    }
    // With nothing reused, a patch would fetch the whole content anyway.
    if (match.reusedBytes == 0) {
        result.reason = QStringLiteral("nothing of the old file is reused");
        return result;
    }
    result.plan = PatchPlanner::plan(index, match);
    // One entry per piece: where it starts in the old file, or a negative number when it has to be
    // fetched.
    result.oldOffsets = match.oldOffset;
    result.old = old;

    // NewOnly makes the open fail if something already stands at the path, which ends as a local
    // failure instead of overwriting it.
    const std::unique_ptr<QFile> staged
            = openStaged(ops, stagedPath, QIODevice::WriteOnly | QIODevice::NewOnly);
    // Given its final size at once, so that copyReused and apply, each with its own handle, can
    // write their regions in any order.
    if (!staged->isOpen() || !staged->resize(index.fileSize)) {
        result.outcome = Prepared::LocalFailed;
        result.problem = writeFailure(ops, stagedPath, *staged);
        result.reason = result.problem.detail;
        return result;
    }
    result.outcome = Prepared::Ready;
    return result;
}

// Copies the pieces that have an old offset to their places in the staged file. It runs while
// apply writes fetched ranges to the same file, and leaves pieces with a negative offset alone. A
// failed write is a local failure; a failed read or a cancel only gives a reason.
Prepared copyReused(const BlockIndex &index, const QVector<qint64> &oldOffsets, QFile *old,
                    const QString &stagedPath, FileOps *ops, const std::atomic<bool> &cancel)
{
    Prepared result;
    // Nothing reads the old file after this: on Windows an open handle could keep it from
    // being replaced.
    const auto closeOld = qScopeGuard([old] { old->close(); });
    // ReadWrite although nothing is read: QFile truncates on a plain WriteOnly, which would wipe
    // out ranges that apply has already written.
    const std::unique_ptr<QFile> staged = openStaged(ops, stagedPath, QIODevice::ReadWrite);
    const auto failed = [&] {
        result.outcome = Prepared::LocalFailed;
        result.problem = writeFailure(ops, stagedPath, *staged);
        result.reason = result.problem.detail;
        return result;
    };
    if (!staged->isOpen())
        return failed();
    // Runs of pieces that follow each other in the old file too are copied in one go.
    const qint64 n = index.pieceSize();
    QByteArray buffer;
    for (int piece = 0; piece < index.pieceCount();) {
        const qint64 from = oldOffsets.at(piece);
        if (from < 0) {
            ++piece;
            continue;
        }
        // Lengthens the run while the next piece follows directly in the old file. With pieces of
        // 4096 bytes, pieces 5, 6 and 7 at old offsets 10000, 14096 and 18192 make one run with
        // end 8.
        int end = piece + 1;
        while (end < index.pieceCount() && oldOffsets.at(end) == from + (end - piece) * n
               && (end - piece) * n < copyChunk)
            ++end;
        // All pieces but the last are full; the last is asked for its length because it may be the
        // short one at the end of the file.
        const qint64 length = (end - 1 - piece) * n + index.pieceLength(end - 1);
        buffer.resize(int(length));
        // The cancel flag is looked at once per run, so a stop takes effect after at most one more
        // run is copied.
        if (cancel || !old->seek(from) || old->read(buffer.data(), length) != length) {
            result.reason = QStringLiteral("the old file could not be read again");
            return result;
        }
        if (!writeAt(staged.get(), qint64(piece) * n, buffer.constData(), length))
            return failed();
        piece = end;
    }
    if (!staged->flush())
        return failed();
    result.outcome = Prepared::Ready;
    return result;
}

// Checks one fetched range against the index, then writes it to its place in the staged file.
// Nothing is written before the checks have passed. Bad means the bytes are wrong; LocalFailed
// means the disk refused them, and only then is problem set.
Applied apply(const BlockIndex &index, const PatchRange &range, const QByteArray &bytes,
              const QString &stagedPath, FileOps *ops, Problem *problem)
{
    if (bytes.size() != range.length)
        return Applied::Bad;
    QByteArray plain;
    if (range.packed) {
        plain.reserve(int(range.plainLength));
        QBuffer in;
        in.setData(bytes);
        in.open(QIODevice::ReadOnly);
        QBuffer out(&plain);
        out.open(QIODevice::WriteOnly);
        BlockReader reader(&in);
        // The planned length is also the limit on the output, so the blocks are not left to decide
        // how much memory they unpack into.
        reader.setOutputLimit(range.plainLength);
        for (int block = 0; block < range.blockCount; ++block) {
            if (reader.readBlock(&out) != BlockReader::Ok)
                return Applied::Bad;
        }
        // The range has to hold exactly its blocks: input left over after the last one, or another
        // count of plain bytes than planned, makes it Bad.
        if (!reader.atEnd() || plain.size() != range.plainLength)
            return Applied::Bad;
    } else {
        plain = bytes;
    }
    if (!piecesMatch(index, range.plainOffset, plain))
        return Applied::Bad;
    // ReadWrite for the reason given in copyReused: the other regions of the file must survive the
    // open.
    const std::unique_ptr<QFile> staged = openStaged(ops, stagedPath, QIODevice::ReadWrite);
    if (!staged->isOpen()
        || !writeAt(staged.get(), range.plainOffset, plain.constData(), plain.size())
        || !staged->flush()) {
        *problem = writeFailure(ops, stagedPath, *staged);
        return Applied::LocalFailed;
    }
    return Applied::Ok;
}

} // namespace PatchWork

namespace {

using PatchPlanner::heldBy;
using PatchPlanner::heldLimit;

// An old file this much larger than the new one costs a longer scan than the download saves.
bool worthScanning(qint64 oldSize, qint64 newSize)
{
    // For a new file of 100 MiB the old one may have up to 464 MiB. The fixed 64 MiB keeps small
    // files from being turned down: at 1 MiB new, 68 MiB old still passes.
    return oldSize <= 4 * newSize + 64 * 1024 * 1024;
}

} // namespace

// A range on its way. The callbacks of its request write to bytes through a plain pointer, so the
// object is kept behind a unique_ptr and does not move when the list holding it does. request is
// null once the transfer has ended or been dropped.
struct Patcher::Request
{
    PatchRange range;
    ContentRequest *request = nullptr;
    QByteArray bytes;
};

// The same for a run of groups whose piece entries are on their way; firstGroup tells takeEntries
// where they belong.
struct Patcher::EntryRequest
{
    int firstGroup = 0;
    ContentRequest *request = nullptr;
    QByteArray bytes;
};

Patcher::Patcher(QNetworkAccessManager *manager, const Source &source, const QString &userAgent,
                 QThreadPool *pool, QObject *parent)
    : QObject(parent)
    , manager(manager)
    , source(source)
    , userAgent(userAgent)
    , pool(pool)
{
    // Qt has to know the type by name to carry it as a signal argument through a queued
    // connection.
    qRegisterMetaType<Patcher::Outcome>();
}

// Worker steps capture copies of stop, index and the paths, not this object, so the destructor
// does not wait for them.
Patcher::~Patcher()
{
    // A worker step still running sees it and stops; its result is no longer wanted.
    stop->store(true);
}

// Makes a request without starting it: the caller sets the range and connects the signals first,
// then calls start(). A stall timeout of zero or less leaves the request's own setting.
ContentRequest *Patcher::get(const QString &url)
{
    auto *request = new ContentRequest(manager, QUrl(url, QUrl::TolerantMode), userAgent, this);
    request->setHttp2Allowed(true);
    if (stallTimeoutMs > 0)
        request->setStallTimeout(stallTimeoutMs);
    return request;
}

// Takes null. The deletion waits for the event loop because drop is called from the request's own
// finished signal, and because callers still read problem() from the request afterwards.
void Patcher::drop(ContentRequest *request)
{
    if (!request)
        return;
    request->cancel();
    request->deleteLater();
}

// Collects a byte range in bytes and calls ended when the transfer is over. bytes must stay valid
// as long as the request can still signal. The caller starts the request.
ContentRequest *Patcher::getRange(const QString &url, qint64 from, qint64 length, QByteArray *bytes,
                                  const std::function<void(ContentRequest::Outcome)> &ended)
{
    ContentRequest *request = get(url);
    // The end of the range is inclusive: 50 bytes from offset 100 are 100 to 149.
    request->setRange(from, from + length - 1);
    // A restarted transfer delivers its bytes from the beginning again, so what was collected has
    // to go. received is not taken back: it counts what came over the network.
    connect(request, &ContentRequest::restarted, this, [bytes] { bytes->clear(); });
    connect(request, &ContentRequest::arrived, this, [this, bytes](const QByteArray &part) {
        received += part.size();
        *bytes += part;
    });
    connect(request, &ContentRequest::finished, this, ended);
    return request;
}

// Turns the end of a transfer into the end of the patch where it failed. True only for Done; on
// false the caller must return and not use the bytes.
bool Patcher::brought(ContentRequest *finished, ContentRequest::Outcome outcome, const QString &why)
{
    switch (outcome) {
    case ContentRequest::Done:
        return true;
    case ContentRequest::Failed:
        // A request cut short is the network's failure, as for any download.
        finish(NetworkFailed, finished->problem().text);
        return false;
    case ContentRequest::Refused:
    case ContentRequest::TooLarge:
    case ContentRequest::Stalled:
        // The server's: whole copies may still come.
        finish(Fallback, why + finished->problem().text);
        return false;
    }
    return false;
}

void Patcher::start()
{
    const QFileInfo old(source.oldFile);
    // An old file that does not exist passes here, and is found out when openOldFile fails.
    if (old.exists() && !worthScanning(old.size(), source.fileSize)) {
        finish(Fallback,
               QStringLiteral("the old file (%1 bytes) is far larger than the new one")
                       .arg(old.size()));
        return;
    }
    fetchIndex(0, BlockIndex::firstFetch(source.fileSize));
}

// Appends a part of the index to indexBytes, which must hold exactly from bytes at the call. It
// does not use getRange, whose restart would also throw away the part fetched earlier.
void Patcher::fetchIndex(qint64 from, qint64 length)
{
    indexRequestFrom = from;
    indexRequest = get(source.indexUrl);
    indexRequest->setRange(from, from + length - 1);
    connect(indexRequest, &ContentRequest::restarted, this,
            [this] { indexBytes.truncate(int(indexRequestFrom)); });
    connect(indexRequest, &ContentRequest::arrived, this, [this](const QByteArray &bytes) {
        received += bytes.size();
        indexBytes += bytes;
    });
    connect(indexRequest, &ContentRequest::finished, this, &Patcher::indexArrived);
    indexRequest->start();
}

// Runs after each part of the index. The header at the front tells how long the head is; if more
// is needed, the rest is requested and this method runs again on the joined bytes.
void Patcher::indexArrived(ContentRequest::Outcome outcome)
{
    ContentRequest *request = indexRequest;
    // Cleared before anything below can call finish(), which drops whatever indexRequest points
    // to.
    indexRequest = nullptr;
    drop(request);
    switch (outcome) {
    case ContentRequest::Done:
        break;
    case ContentRequest::Failed:
        finish(NetworkFailed, request->problem().text);
        return;
    case ContentRequest::TooLarge:
        finish(Fallback, QStringLiteral("the block index is larger than its file allows"));
        return;
    case ContentRequest::Refused:
    case ContentRequest::Stalled:
        // An index the server does not have costs the patch, not the update.
        finish(Fallback, QStringLiteral("no block index: ") + request->problem().text);
        return;
    }
    Problem problem;
    const qint64 head = BlockIndex::headLengthOf(indexBytes, source.fileSize, &problem);
    if (head < 0) {
        finish(Fallback, problem.logText());
        return;
    }
    // The length comes from the header just received, so it is held against the limit for this
    // file size before more is fetched on its word.
    if (head > BlockIndex::maxEncodedSize(source.fileSize)) {
        finish(Fallback, QStringLiteral("the block index is larger than its file allows"));
        return;
    }
    // An index of another chunk size than the one guessed has a longer head, or a shorter
    // one the first answer ran past.
    if (head > indexBytes.size()) {
        // With 1000 bytes here and a head of 1500, this asks for 500 bytes from offset 1000.
        fetchIndex(indexBytes.size(), head - indexBytes.size());
        return;
    }
    // The digest is that of the head alone, so piece entries that came along have to be cut off
    // first.
    indexBytes.truncate(int(head));
    headRead();
}

// Proves and parses the head, then picks the way on: straight to prepare when the piece entries
// are all there, otherwise first a scan for whole groups.
void Patcher::headRead()
{
    if (Md5::hashHex(indexBytes) != source.indexMd5) {
        finish(Fallback, QStringLiteral("the block index does not match its digest"));
        return;
    }
    auto parsed = std::make_shared<BlockIndex>();
    if (const Problem problem = BlockIndex::parse(indexBytes, source.fileSize, parsed.get())) {
        finish(Fallback, problem.logText());
        return;
    }
    indexBytes.clear();
    // Roughly the memory the index's arrays take: 12 bytes a piece, 12 a block, 13 a group.
    // sendRanges counts it against the limit on held bytes. The piece arrays already have their
    // full size with only the head read, since groupsFound fills them by position.
    indexHeld = qint64(parsed->weak.size()) * qint64(sizeof(quint32))
            + qint64(parsed->strong.size()) * qint64(sizeof(quint64))
            + qint64(parsed->blockLengths.size()) * qint64(sizeof(quint32) + sizeof(qint64))
            + qint64(parsed->groupDigest.size())
                    * qint64(sizeof(quint32) + sizeof(quint64) + sizeof(bool));
    // True for format 1, which has no groups and so no unknown ones.
    if (parsed->complete()) {
        index = parsed;
        // Each worker step is counted before it starts and taken off by stepEnded() in its
        // callback. Without the pair, the end would be reported too early or not at all.
        ++working;
        Workers::whenFinished(
                this,
                Workers::run(pool,
                             [index = index, old = source.oldFile, staged = source.staged,
                              ops = source.fileOps, threads = pool->maxThreadCount(), stop = stop] {
                                 return PatchWork::prepare(*index, old, staged, ops, threads,
                                                           *stop);
                             }),
                [this](const PatchWork::Prepared &result) {
                    if (stepEnded())
                        prepared(result);
                });
        return;
    }
    // Kept apart from index while entries are missing. The worker only reads it, and this object
    // writes to it only after the scan has ended.
    filling = parsed;
    ++working;
    Workers::whenFinished(
            this,
            Workers::run(pool,
                         [index = std::shared_ptr<const BlockIndex>(parsed), old = source.oldFile,
                          threads = pool->maxThreadCount(), stop = stop] {
                             return PatchWork::scanGroups(*index, old, threads, *stop);
                         }),
            [this](const PatchWork::Scanned &result) {
                if (stepEnded())
                    groupsFound(result);
            });
}

// Takes over the entries of the groups found in the old file and gathers the other groups into
// runs to fetch.
void Patcher::groupsFound(const PatchWork::Scanned &result)
{
    if (done)
        return;
    if (result.outcome != PatchWork::Prepared::Ready) {
        finish(Fallback, result.reason);
        return;
    }
    oldFile = result.old;
    groupOffsets = result.groups.oldOffset;
    BlockIndex &filled = *filling;
    for (int group = 0; group < groupOffsets.size(); ++group) {
        if (groupOffsets.at(group) < 0)
            continue;
        const int first = group * BlockIndex::groupPieces;
        // The entries were worked out from the old file's bytes during the scan, so a group found
        // there needs no download of its own entries.
        for (int i = first; i < first + BlockIndex::groupPieces; ++i) {
            filled.weak[i] = result.groups.weak.at(i);
            filled.strong[i] = result.groups.strong.at(i);
        }
        filled.known[group] = true;
    }
    // Runs of groups the old file lacks; a few known ones between two runs cost fewer bytes
    // again than one more request.
    const int gapGroups
            = int(PatchPlanner::requestCost / (BlockIndex::groupPieces * BlockIndex::entryBytes));
    for (int group = 0; group < filled.groupCount(); ++group) {
        if (filled.known.at(group))
            continue;
        // A run is its first group and a count. If {3, 2} is the last run, it ends before group 5;
        // group 7 missing leaves a gap of 2, and if that is allowed the run becomes {3, 5}, groups
        // 3 to 7.
        if (!entryRuns.isEmpty()
            && group - (entryRuns.last().first + entryRuns.last().second) <= gapGroups)
            entryRuns.last().second = group + 1 - entryRuns.last().first;
        else
            entryRuns.append({group, 1});
    }
    sendEntryRequests();
}

// Keeps up to inFlight entry requests going. Called once at first and again after each answer, it
// moves on to the ranges when the last run is in, or at once when there was none to fetch.
void Patcher::sendEntryRequests()
{
    if (done)
        return;
    if (entryRunsDone == entryRuns.size()) {
        index = filling;
        filling.reset();
        prepareRanges();
        return;
    }
    while (int(entryRequests.size()) < inFlight && nextEntryRun < entryRuns.size()) {
        const QPair<int, int> run = entryRuns.at(nextEntryRun++);
        const BlockIndex &filled = *filling;
        const qint64 from = filled.entriesOffset(run.first);
        // The last group may have fewer pieces. With 40 pieces, the run {1, 2} ends at piece 40,
        // not 48, and asks for 24 entries, 240 bytes.
        const int endPiece
                = qMin(filled.pieceCount(), (run.first + run.second) * BlockIndex::groupPieces);
        const qint64 length
                = qint64(endPiece - run.first * BlockIndex::groupPieces) * BlockIndex::entryBytes;
        auto request = std::make_unique<EntryRequest>();
        request->firstGroup = run.first;
        EntryRequest *raw = request.get();
        raw->request = getRange(
                source.indexUrl, from, length, &raw->bytes,
                [this, raw](ContentRequest::Outcome outcome) { entriesArrived(raw, outcome); });
        entryRequests.push_back(std::move(request));
        // Started only once it is in the list, where entriesArrived looks for it.
        raw->request->start();
    }
}

void Patcher::entriesArrived(EntryRequest *request, ContentRequest::Outcome outcome)
{
    if (done)
        return;
    ContentRequest *finished = request->request;
    // Set to null so that finish() does not drop the same request a second time.
    request->request = nullptr;
    drop(finished);
    if (!brought(finished, outcome, QStringLiteral("no block index: ")))
        return;
    // Each group is checked against the head before its entries are taken, so the index stays
    // proven although it arrives in parts.
    if (const Problem problem = filling->takeEntries(request->firstGroup, request->bytes)) {
        finish(Fallback, problem.logText());
        return;
    }
    // Destroys the object request points to, so this comes after its last use.
    entryRequests.erase(
            std::find_if(entryRequests.begin(), entryRequests.end(),
                         [request](const auto &held) { return held.get() == request; }));
    ++entryRunsDone;
    sendEntryRequests();
}

// The second way into prepare: the old file is already open from the group scan, and the offsets
// found there go along.
void Patcher::prepareRanges()
{
    ++working;
    Workers::whenFinished(this,
                          Workers::run(pool,
                                       [index = index, old = oldFile, offsets = groupOffsets,
                                        staged = source.staged, ops = source.fileOps,
                                        threads = pool->maxThreadCount(), stop = stop] {
                                           return PatchWork::prepare(*index, old, offsets, staged,
                                                                     ops, threads, *stop);
                                       }),
                          [this](const PatchWork::Prepared &result) {
                              if (stepEnded())
                                  prepared(result);
                          });
}

void Patcher::prepared(const PatchWork::Prepared &result)
{
    if (done)
        return;
    if (result.outcome == PatchWork::Prepared::Fallback) {
        finish(Fallback, result.reason);
        return;
    }
    if (result.outcome == PatchWork::Prepared::LocalFailed) {
        failLocally(result.problem);
        return;
    }
    plan = result.plan;
    oldFile = result.old;
    emit planned();
    emit progress(0, plan.bytesToFetch);
    // The reused pieces are copied in while the ranges are on their way: the regions differ,
    // or hold the same bytes where a compressed block covers a reused piece.
    ++working;
    Workers::whenFinished(this,
                          Workers::run(pool,
                                       [index = index, offsets = result.oldOffsets, old = oldFile,
                                        staged = source.staged, ops = source.fileOps, stop = stop] {
                                           return PatchWork::copyReused(*index, offsets, old.get(),
                                                                        staged, ops, *stop);
                                       }),
                          [this](const PatchWork::Prepared &copy) {
                              if (stepEnded())
                                  copyDone(copy);
                          });
    // The copy has only just been started, so even a plan without ranges does not finish here;
    // copyDone calls sendRanges again for that.
    sendRanges();
}

void Patcher::copyDone(const PatchWork::Prepared &result)
{
    if (done)
        return;
    if (result.outcome != PatchWork::Prepared::Ready) {
        if (result.outcome == PatchWork::Prepared::LocalFailed)
            failLocally(result.problem);
        else
            finish(Fallback, result.reason);
        return;
    }
    // The copy and the ranges may end in either order. Whichever is last reaches the test in
    // sendRanges that finishes the patch.
    copied = true;
    sendRanges();
}

// Starts ranges as long as there is a free slot and memory for them, and finishes once the last
// range is written and the copy is done. When nothing is held, a range may go whatever its size:
// one larger than the limit would otherwise never be sent, and the patch would hang.
void Patcher::sendRanges()
{
    if (done)
        return;
    if (rangesDone == plan.ranges.size()) {
        if (copied)
            finish(Patched);
        return;
    }
    // A range being checked still holds its bytes: it counts as one in flight.
    while (int(requests.size()) + applying < inFlight && nextRange < plan.ranges.size()
           && (held == 0 || indexHeld + held + heldBy(plan.ranges.at(nextRange)) <= heldLimit)) {
        auto request = std::make_unique<Request>();
        request->range = plan.ranges.at(nextRange++);
        const PatchRange &range = request->range;
        // Charged when the request is made and given back when the range has been applied, not
        // when it has arrived.
        held += heldBy(range);
        request->bytes.reserve(int(range.length));
        Request *raw = request.get();
        raw->request
                = getRange(range.packed ? source.packedUrl : source.plainUrl, range.offset,
                           range.length, &raw->bytes, [this, raw](ContentRequest::Outcome outcome) {
                               rangeFinished(raw, outcome);
                           });
        requests.push_back(std::move(request));
        raw->request->start();
    }
}

// Hands a fetched range to a worker to check and write. Its slot passes from requests to applying,
// so the count in flight stays the same until the write is over.
void Patcher::rangeFinished(Request *request, ContentRequest::Outcome outcome)
{
    if (done)
        return;
    ContentRequest *finished = request->request;
    request->request = nullptr;
    drop(finished);
    if (!brought(finished, outcome, QString()))
        return;
    // Copied out because the erase below destroys the request; the byte array shares its data, so
    // this costs little.
    const PatchRange range = request->range;
    const QByteArray bytes = request->bytes;
    requests.erase(std::find_if(requests.begin(), requests.end(),
                                [request](const auto &held) { return held.get() == request; }));
    ++applying;
    ++working;
    Workers::whenFinished(this,
                          Workers::run(pool,
                                       [index = index, range, bytes, staged = source.staged,
                                        ops = source.fileOps] {
                                           // apply is not given the stop flag and runs to its end,
                                           // which is why finish() has to wait for it before
                                           // reporting.
                                           Problem problem;
                                           const PatchWork::Applied applied = PatchWork::apply(
                                                   *index, range, bytes, staged, ops, &problem);
                                           return qMakePair(int(applied), problem);
                                       }),
                          [this, range](const QPair<int, Problem> &result) {
                              // Both are taken back before stepEnded(), so that they are right
                              // whether or not the result is still wanted.
                              --applying;
                              held -= heldBy(range);
                              if (!stepEnded())
                                  return;
                              switch (PatchWork::Applied(result.first)) {
                              case PatchWork::Applied::Ok:
                                  ++rangesDone;
                                  // Counts planned bytes that are in place, so progress ends at
                                  // bytesToFetch even if a transfer had to start over.
                                  fetched += range.length;
                                  emit progress(fetched, plan.bytesToFetch);
                                  sendRanges();
                                  return;
                              case PatchWork::Applied::Bad:
                                  finish(Fallback,
                                         QStringLiteral("a fetched part does not match the block "
                                                        "index"));
                                  return;
                              case PatchWork::Applied::LocalFailed:
                                  failLocally(result.second);
                                  return;
                              }
                          });
    sendRanges();
}

// The one way to end. The first call decides the outcome and later ones do nothing. It stops the
// workers and the transfers, but the report waits until the running steps are over.
void Patcher::finish(Outcome outcome, const QString &reason)
{
    if (done)
        return;
    // Set before the requests are dropped: if a cancel makes one signal its end, entriesArrived
    // and rangeFinished see it and return.
    done = true;
    why = reason;
    stop->store(true);
    drop(indexRequest);
    indexRequest = nullptr;
    // The requests are dropped but the entries stay in their lists, because the connected
    // callbacks still hold pointers to them.
    for (const auto &request : entryRequests) {
        drop(request->request);
        request->request = nullptr;
    }
    for (const auto &request : requests) {
        drop(request->request);
        request->request = nullptr;
    }
    ended = outcome;
    reportWhenIdle();
}

// Ends the patch for a fault on this machine. The Problem is stored before finish(), and not at
// all once the patch has ended, so it belongs to the outcome reported.
void Patcher::failLocally(const Problem &problem)
{
    if (done)
        return;
    localProblem = problem;
    finish(LocalFailed, problem.detail.isEmpty() ? problem.text : problem.detail);
}

// To be called exactly once in the callback of each worker step. True means the result is still
// wanted; after the end it returns false, and the last step to come in sets off the report.
bool Patcher::stepEnded()
{
    --working;
    if (!done)
        return true;
    reportWhenIdle();
    return false;
}

void Patcher::reportWhenIdle()
{
    // Not while a worker step may still write the staged file: the owner removes it.
    if (working > 0 || reported)
        return;
    // Both finish() and the last stepEnded() can get this far; the flag keeps the signal to one.
    reported = true;
    // Reported from the event loop: the owner may delete this object on the spot.
    QMetaObject::invokeMethod(
            this, [this] { emit finished(ended); }, Qt::QueuedConnection);
}
