/*
 * Prepares the two ways a queued file can be fetched, as a whole copy or as a patch of the file
 * already on disk. Both end with job->stem naming the temporaries in use, after removing those of
 * an earlier stem that is not continued. For a whole copy, the journal entry, the attempt's URL
 * and the bytes on disk decide between continuing and starting fresh. Nothing is downloaded here;
 * the callers get a filled-in plan.
 */
#include "copyplan.h"

#include "blockformat.h"
#include "contentnames.h"
#include "downloadnames.h"
#include "staging.h"
#include "transferjournal.h"
#include "transferpolicy.h"
#include "updatequeue.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

// A compressed copy is a little larger than its file when the bytes do not compress: block
// headers and zlib's stored blocks. Far more than that is not a copy of this file.
qint64 compressedSizeLimit(qint64 size)
{
    // A 16 MiB file (16777216 bytes) may arrive as up to 17891328 bytes: 1048576 for the sixteenth
    // and 65536 fixed. The fixed part leaves room for tiny and empty files.
    return size + size / 16 + 64 * 1024;
}

} // namespace

CopyPlan CopyPlan::make(UpdateJob *job, const QString &base, TransferJournal *journal)
{
    const QueuedFile &item = job->item;
    CopyPlan copy;
    copy.packed = TransferPolicy::isCompressedAttempt(job->attempt);
    copy.limit = copy.packed ? compressedSizeLimit(item.file.size) : item.file.size;
    copy.url = downloadUrlText(base, item.file, item.localPath,
                               TransferPolicy::downloadSuffix(job->attempt));

    // Only a regular file is continued, never one behind a link.
    const TransferJournal::Entry *entry = journal->find(item.localPath);
    // planStart calls this only once the entry exists and its URL, hash and validator fit, so
    // entry can be dereferenced inside. The -1 makes it discard the entry.
    copy.start = ResumePolicy::planStart(entry, copy.url, item.file.hash(), [&]() -> qint64 {
        const QString partialName = copy.packed
                ? StagingArea::packedName(job->stagingFolder, entry->stem)
                : StagingArea::stagedName(job->stagingFolder, entry->stem);
        const QFileInfo partialInfo(partialName);
        QFile partial(partialName);
        if (!partialInfo.isFile() || partialInfo.isSymLink() || !partial.open(QIODevice::ReadOnly))
            return -1;
        // A packed copy counts only up to its last whole block, a plain one to its last byte.
        return copy.packed ? wholeBlocksLength(&partial) : partial.size();
    });
    // The temporaries go first because their stem is read from the entry about to be removed.
    // planStart never sets discardEntry and resume together, so entry is not used after this.
    if (copy.start.discardEntry) {
        StagingArea::remove(job->stagingFolder, entry->stem);
        journal->remove(item.localPath);
        journal->save();
    }
    if (copy.start.resume) {
        job->stem = entry->stem;
    } else {
        // A copy of its own under a fresh name: nothing another made is written through.
        if (!job->stem.isEmpty())
            StagingArea::remove(job->stagingFolder, job->stem);
        job->stem = StagingArea::newStem(job->stagingFolder);
    }
    copy.destination = copy.packed ? job->packed() : job->staged();
    return copy;
}

bool mayPatch(const UpdateJob &job, bool journaled, const QString &gameFolder)
{
    const ManifestFile &file = job.item.file;
    static const QRegularExpression md5(QStringLiteral("^[0-9a-f]{32}$"));
    // An index hash that is missing or in upper case rules the patch out.
    return job.route == UpdateJob::Route::Open && job.attempt == 0 && !journaled
            && isSafeObjectPath(file.index()) && md5.match(file.indexMd5()).hasMatch()
            && QFileInfo(ContentNames::onDisk(gameFolder, job.item.localPath)).isFile();
}

Patcher::Source patchSource(UpdateJob *job, const QString &base, const QString &gameFolder,
                            FileOps *ops)
{
    if (!job->stem.isEmpty())
        StagingArea::remove(job->stagingFolder, job->stem);
    job->stem = StagingArea::newStem(job->stagingFolder);
    const QueuedFile &item = job->item;
    Patcher::Source source;
    source.indexUrl = base + item.file.index();
    source.indexMd5 = item.file.indexMd5().toLatin1();
    source.packedUrl = downloadUrlText(base, item.file, item.localPath,
                                       QLatin1String(ContentNames::packedSuffix));
    source.plainUrl = downloadUrlText(base, item.file, item.localPath, QString());
    source.fileSize = item.file.size;
    source.oldFile = ContentNames::onDisk(gameFolder, item.localPath);
    source.staged = job->staged();
    source.fileOps = ops;
    return source;
}
