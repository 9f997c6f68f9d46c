/*
 * Brings a bucket up to date with a local release tree by comparing the tree with a listing of the
 * bucket, sending what differs and then removing what no release needs. parseS3Target() splits the
 * target text, and uploadToBucket() runs the job through a Bucket, which makes the requests, and a
 * Listing, which remembers what the bucket holds and which keys are still wanted. Bodies travel as
 * FileSlice devices that are hashed first and then rewound for sending. Order carries the
 * guarantees: listing, then content on parallel workers, then signature and manifests one by one,
 * then deletions. A failure at one step returns before the next, so a run can be repeated and
 * picks up from what the new listing shows.
 */
#include "bucketupload.h"
#include "contentnames.h"
#include "digest.h"
#include "gzipcopy.h"
#include "progressline.h"
#include "workers.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMimeDatabase>
#include <QStringList>
#include <QXmlStreamReader>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {

const QLatin1String manifestName(ContentNames::manifestFile);
const QLatin1String signatureName(ContentNames::signatureFile);
// An object's key never holds other bytes.
const QByteArray immutable = "public, max-age=31536000, immutable";
// Bounds the paging loop in Bucket::list(), so a store that calls each page truncated ends in an
// error instead of an endless loop.
constexpr int maxListPages = 100000;

void complain(const QString &text)
{
    qWarning("launcher-publish: %s", qUtf8Printable(text));
}

struct Listed
{
    QByteArray key; // UTF-8, as listed
    // Held without the quotes the listing puts round it, so it compares directly with a hex
    // digest.
    QByteArray etag;
    qint64 size = 0;
};

// The bucket's objects below the prefix, in one sorted vector (a bucket of a large game lists
// hundreds of thousands of keys), and which of them a release names.
class Listing
{
public:
    // Keys may arrive in any order. Lookups and marks work only after finish(), which sorts for
    // the binary search and sizes the marks.
    void append(Listed listed) { entries.push_back(std::move(listed)); }

    // Sorts the keys once the last page is in; a key listed twice counts as its last listing.
    void finish()
    {
        // The sort has to be stable: equal keys keep the order they were appended in, which is
        // what makes "last" mean the last listing below.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Listed &a, const Listed &b) { return a.key < b.key; });
        // Duplicates are neighbours after the sort, so comparing with the back is enough: a(1),
        // a(2), b becomes a(2), b.
        std::vector<Listed> unique;
        unique.reserve(entries.size());
        for (Listed &entry : entries) {
            if (!unique.empty() && unique.back().key == entry.key)
                unique.back() = std::move(entry);
            else
                unique.push_back(std::move(entry));
        }
        entries.swap(unique);
        // Marks belong to positions in the sorted vector, so they start here, all clear. A second
        // finish() would wipe them.
        named.assign(entries.size(), 0);
    }

    // Null when the key is not listed. The pointer leads into entries, so a later append() or
    // finish() may leave it dangling.
    const Listed *find(const QString &key) const
    {
        const int index = indexOf(key.toUtf8());
        return index < 0 ? nullptr : &entries[size_t(index)];
    }

    // Keeps the key from deletion as stale.
    void markNamed(const QString &key)
    {
        // An unlisted key is ignored. Objects uploaded after the listing was taken are therefore
        // never marked, but they cannot turn up as stale either.
        const int index = indexOf(key.toUtf8());
        if (index >= 0)
            named[size_t(index)] = 1;
    }

    // The keys below below that nothing marked, sorted.
    QStringList unnamedBelow(const QString &below) const
    {
        // A plain byte prefix: the caller adds the closing slash, so that "game/" does not match
        // "game2/x". An empty prefix matches every key.
        const QByteArray prefix = below.toUtf8();
        QStringList keys;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (!named[i] && entries[i].key.startsWith(prefix))
                keys.append(QString::fromUtf8(entries[i].key));
        }
        // Entries are in UTF-8 byte order, while QString compares UTF-16 units; the two differ for
        // characters beyond the basic plane, so the list is sorted again.
        keys.sort();
        return keys;
    }

private:
    int indexOf(const QByteArray &key) const
    {
        // Finds the first entry not less than the key, which may be a different, greater key or
        // the end; hence the equality test before the position is used. The comparison must stay
        // the same as the one finish() sorts by.
        const auto at = std::lower_bound(
                entries.cbegin(), entries.cend(), key,
                [](const Listed &entry, const QByteArray &wanted) { return entry.key < wanted; });
        return at != entries.cend() && at->key == key ? int(at - entries.cbegin()) : -1;
    }

    std::vector<Listed> entries;
    // Parallel to entries: named[i] is 1 once entries[i] must be kept.
    std::vector<char> named;
};

// One file to send, with its key and headers worked out beforehand, so the worker threads only
// have to read it.
struct Upload
{
    QString file; // absolute
    QString key;
    qint64 size = 0;
    QByteArray contentType;
    QByteArray cacheControl;
};

// Part of a file, read as a device of its own, so a part is streamed rather than held.
class FileSlice : public QIODevice
{
public:
    FileSlice(const QString &path, qint64 offset, qint64 length)
        : file(path)
        , offset(offset)
        , length(length)
    { }

    bool openSlice()
    {
        // The slice itself opens last, so it counts as open only when the file is open and stands
        // at the slice's first byte. The slice's own position then starts at 0 while the file's
        // starts at offset.
        return file.open(QIODevice::ReadOnly) && file.seek(offset)
                && QIODevice::open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return false; }
    // The length asked for, even when the file turns out shorter; hashSlice() compares it with the
    // bytes really read.
    qint64 size() const override { return length; }
    bool seek(qint64 position) override
    {
        // Two positions move together: the base class counts from the start of the slice, the file
        // from its own start. Position 0 of a slice at offset 100 is byte 100 of the file.
        return QIODevice::seek(position) && file.seek(offset + position);
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // Derived from the file's position, so the slice ends at its own length and not at the end
        // of the file. With offset 100, length 50 and the file at 130, 20 bytes are left.
        const qint64 left = length - (file.pos() - offset);
        if (left <= 0)
            return 0;
        return file.read(data, qMin(left, maxSize));
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    // Each slice has its own file handle, so slices of one file can be read on several threads
    // without moving each other's position.
    QFile file;
    const qint64 offset;
    const qint64 length;
};

struct Digests
{
    // Kept raw because its users need different forms: base64 for Content-MD5, hex to compare with
    // an ETag, and the bare bytes to build a multipart ETag.
    QByteArray md5; // raw
    QByteArray sha256Hex;
    // False by default, so an empty Digests stands for a slice that could not be opened or read.
    bool ok = false;
};

// Computes both digests in one pass and leaves the slice at its start, so the caller can hand the
// same device to the client as the request body.
Digests hashSlice(FileSlice *slice)
{
    Md5 md5;
    QCryptographicHash sha(QCryptographicHash::Sha256);
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const qint64 count = slice->read(buffer.data(), buffer.size());
        if (count < 0)
            return {};
        if (count == 0)
            break;
        md5.addData(buffer.constData(), count);
        sha.addData(buffer.constData(), int(count));
        total += count;
    }
    // Fewer bytes than the slice promises means the file was cut short in the meantime. That
    // counts as a failure, since the request would announce a length the body cannot fill.
    if (total != slice->size() || !slice->seek(0))
        return {};
    return {md5.result(), sha.result().toHex(), true};
}

// The ETag an object store gives an object uploaded in parts: the MD5 of the parts' MD5s,
// a dash and the number of parts.
QByteArray multipartEtag(const QString &path, qint64 size, qint64 partSize)
{
    // A file of 20 MiB with parts of 8 MiB is hashed as 8, 8 and 4 MiB, and the result ends in
    // "-3". The value depends on the part size, so it matches a stored object only if that was
    // uploaded with the same one.
    Md5 whole;
    int parts = 0;
    for (qint64 offset = 0; offset < size; offset += partSize, ++parts) {
        FileSlice slice(path, offset, qMin(partSize, size - offset));
        if (!slice.openSlice())
            return QByteArray();
        const Digests digests = hashSlice(&slice);
        if (!digests.ok)
            return QByteArray();
        // The raw 16 bytes go in, not the hex text; the store's digest is taken over the raw form.
        whole.addData(digests.md5);
    }
    return whole.result().toHex() + '-' + QByteArray::number(parts);
}

// The fixed names and suffixes are tested before the MIME database, so the types of the release's
// own files do not depend on the MIME data installed on the publishing machine.
QByteArray contentTypeFor(const QString &name)
{
    static const QMimeDatabase database;
    if (name == manifestName)
        return "application/json";
    // The gzip file itself, with no Content-Encoding: a client that did not ask for gzip
    // never gets it, and a CDN neither inflates nor compresses it again.
    if (name.endsWith(QLatin1String(GzipCopy::suffix)))
        return "application/gzip";
    if (name.endsWith(QLatin1String(ContentNames::signatureSuffix)))
        return "text/plain; charset=utf-8";
    if (name.endsWith(QLatin1String(ContentNames::packedSuffix)))
        return "application/octet-stream";
    // Matches by extension alone; the file is not opened to look at its content.
    const QMimeType type = database.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    QByteArray text = type.isValid() ? type.name().toLatin1() : QByteArray();
    if (text.isEmpty() || type.isDefault())
        return "application/octet-stream";
    // inherits() is true for text/plain itself and for types derived from it, so other text
    // formats get the charset too.
    if (type.inherits(QStringLiteral("text/plain")))
        text += "; charset=utf-8";
    return text;
}

QString xmlText(QXmlStreamReader *reader)
{
    // Child elements add their text instead of raising an error. The reader ends on the closing
    // tag, so the callers' loops go on with the next sibling.
    return reader->readElementText(QXmlStreamReader::IncludeChildElements);
}

// Holds the target and credentials but no connection. Uploads and deletions take the caller's
// client, which lets each worker thread use its own with one shared Bucket.
class Bucket
{
public:
    Bucket(const BucketTarget &target, const S3Credentials &credentials)
        : target(target)
        , credentials(credentials)
    { }

    QString keyFor(const QString &path) const
    {
        // Prefix "pc" and path "a/b.txt" give "pc/a/b.txt"; an empty prefix adds no leading slash,
        // which would make a different key.
        return target.prefix.isEmpty() ? path : target.prefix + QLatin1Char('/') + path;
    }

    QString where() const
    {
        return QStringLiteral("s3://%1/%2").arg(target.location.bucket, target.prefix);
    }

    // Every object below the prefix, by key.
    bool list(Listing *objects, QString *error)
    {
        // On failure the Listing may hold some pages, unsorted and without marks, so the caller
        // must not use it.
        S3Client client(target.location, credentials);
        QByteArray token;
        const QByteArray prefix
                = target.prefix.isEmpty() ? QByteArray() : target.prefix.toUtf8() + '/';
        for (int page = 0; page < maxListPages; ++page) {
            HeaderList query{{"list-type", "2"}};
            if (!prefix.isEmpty())
                query.append({"prefix", prefix});
            if (!token.isEmpty())
                query.append({"continuation-token", token});
            const S3Reply reply = client.send("GET", QString(), query);
            if (!reply.ok()) {
                *error = describeFailure(QStringLiteral("listing %1").arg(where()), reply);
                return false;
            }
            bool truncated = false;
            // Cleared for each page, so a truncated page without a token is noticed below instead
            // of repeating the request with the old one.
            token.clear();
            QXmlStreamReader reader(reply.body);
            if (!reader.readNextStartElement()
                || reader.name() != QLatin1String("ListBucketResult")) {
                *error = QStringLiteral("listing %1: the answer is not a bucket listing")
                                 .arg(where());
                return false;
            }
            while (reader.readNextStartElement()) {
                if (reader.name() == QLatin1String("Contents")) {
                    Listed listed;
                    while (reader.readNextStartElement()) {
                        if (reader.name() == QLatin1String("Key"))
                            listed.key = xmlText(&reader).toUtf8();
                        else if (reader.name() == QLatin1String("ETag"))
                            listed.etag = xmlText(&reader).remove(QLatin1Char('"')).toLatin1();
                        else if (reader.name() == QLatin1String("Size"))
                            listed.size = xmlText(&reader).toLongLong();
                        else
                            reader.skipCurrentElement();
                    }
                    objects->append(std::move(listed));
                } else if (reader.name() == QLatin1String("IsTruncated")) {
                    truncated = xmlText(&reader) == QLatin1String("true");
                } else if (reader.name() == QLatin1String("NextContinuationToken")) {
                    token = xmlText(&reader).toUtf8();
                } else {
                    // Unknown elements have to be consumed whole, or the loop would descend into
                    // them and take their children for its own.
                    reader.skipCurrentElement();
                }
            }
            // The loops above end in the same way at the closing tag and on broken XML. Without
            // this test an answer cut off midway would pass for a complete, shorter listing.
            if (reader.hasError()) {
                *error = QStringLiteral("listing %1: unreadable answer (%2)")
                                 .arg(where(), reader.errorString());
                return false;
            }
            if (!truncated) {
                objects->finish();
                return true;
            }
            if (token.isEmpty()) {
                *error = QStringLiteral("listing %1: a truncated page without a continuation")
                                 .arg(where());
                return false;
            }
        }
        *error = QStringLiteral("listing %1: more than %2 pages").arg(where()).arg(maxListPages);
        return false;
    }

    bool upload(S3Client *client, const Upload &upload, qint64 partSize, QString *error)
    {
        // A file of exactly partSize still goes up in one request. uploadToBucket() draws the line
        // at the same place when it decides whether a multipart ETag is possible; the two must
        // agree.
        if (upload.size > partSize)
            return uploadInParts(client, upload, partSize, error);
        FileSlice body(upload.file, 0, upload.size);
        Digests digests;
        // If the slice does not open, digests keeps ok at false, so the one test below covers both
        // opening and reading.
        if (body.openSlice())
            digests = hashSlice(&body);
        if (!digests.ok) {
            *error = QStringLiteral("cannot read %1").arg(upload.file);
            return false;
        }
        const HeaderList headers{{"content-type", upload.contentType},
                                 {"cache-control", upload.cacheControl},
                                 {"content-md5", digests.md5.toBase64()}};
        const S3Reply reply = client->send("PUT", upload.key, {}, headers, &body, upload.size,
                                           digests.sha256Hex);
        if (!reply.ok()) {
            *error = describeFailure(QStringLiteral("uploading %1").arg(upload.key), reply);
            return false;
        }
        // Takes the ETag of an object sent in one request to be its MD5 in hex. An answer without
        // an ETag is accepted.
        if (!reply.etag.isEmpty() && reply.etag != digests.md5.toHex()) {
            *error = QStringLiteral("uploading %1: the bucket stored other bytes (ETag %2)")
                             .arg(upload.key, QString::fromLatin1(reply.etag));
            return false;
        }
        qInfo("launcher-publish: uploaded %s", qUtf8Printable(upload.key));
        return true;
    }

    bool remove(S3Client *client, const QString &key, QString *error)
    {
        const S3Reply reply = client->send("DELETE", key);
        // An object that is already gone is what the caller wanted, so 404 is a success.
        if (reply.ok() || reply.status == 404)
            return true;
        *error = describeFailure(QStringLiteral("deleting %1").arg(key), reply);
        return false;
    }

private:
    // Works in three steps: a POST opens the upload and returns its id, each part is PUT under
    // that id, and a last POST lists the parts. Nothing appears under the key until that last
    // request succeeds.
    bool uploadInParts(S3Client *client, const Upload &upload, qint64 partSize, QString *error)
    {
        const HeaderList headers{{"content-type", upload.contentType},
                                 {"cache-control", upload.cacheControl}};
        S3Reply reply = client->send("POST", upload.key, {{"uploads", ""}}, headers);
        QString uploadId;
        if (reply.ok()) {
            QXmlStreamReader reader(reply.body);
            if (reader.readNextStartElement()) {
                while (reader.readNextStartElement()) {
                    if (reader.name() == QLatin1String("UploadId"))
                        uploadId = xmlText(&reader);
                    else
                        reader.skipCurrentElement();
                }
            }
        }
        // Also reached when the request succeeded but its answer held no readable id. There is
        // nothing to abort yet.
        if (uploadId.isEmpty()) {
            *error = describeFailure(QStringLiteral("starting the upload of %1").arg(upload.key),
                                     reply);
            return false;
        }

        // Grows by one entry for each accepted part, in ascending order, as the store requires of
        // the final list.
        QByteArray complete = "<CompleteMultipartUpload>";
        int part = 1;
        // Part numbers start at 1. The last part is whatever remains: 20 MiB in parts of 8 MiB
        // gives offsets 0, 8 and 16 MiB and a last part of 4 MiB.
        for (qint64 offset = 0; offset < upload.size; offset += partSize, ++part) {
            FileSlice body(upload.file, offset, qMin(partSize, upload.size - offset));
            Digests digests;
            if (body.openSlice())
                digests = hashSlice(&body);
            if (!digests.ok) {
                *error = QStringLiteral("cannot read %1").arg(upload.file);
                abort(client, upload.key, uploadId);
                return false;
            }
            const HeaderList query{{"partNumber", QByteArray::number(part)},
                                   {"uploadId", uploadId.toUtf8()}};
            // A part the store refuses (a wrong key, a full quota) is not sent whole first.
            reply = client->send(
                    "PUT", upload.key, query,
                    {{"content-md5", digests.md5.toBase64()}, {"expect", "100-continue"}}, &body,
                    body.size(), digests.sha256Hex);
            // The final list must name every part's ETag, so a part accepted without one is a
            // failure as well.
            if (!reply.ok() || reply.etag.isEmpty()) {
                *error = describeFailure(
                        QStringLiteral("uploading part %1 of %2").arg(part).arg(upload.key), reply);
                abort(client, upload.key, uploadId);
                return false;
            }
            complete += "<Part><PartNumber>" + QByteArray::number(part) + "</PartNumber><ETag>\""
                    + reply.etag + "\"</ETag></Part>";
        }
        complete += "</CompleteMultipartUpload>";
        reply = client->send("POST", upload.key, {{"uploadId", uploadId.toUtf8()}},
                             {{"content-type", "application/xml"}}, complete);
        // The store may answer 200 and put its error in the body.
        if (!reply.ok() || !reply.errorCode().isEmpty()) {
            *error = describeFailure(QStringLiteral("finishing the upload of %1").arg(upload.key),
                                     reply);
            abort(client, upload.key, uploadId);
            return false;
        }
        qInfo("launcher-publish: uploaded %s", qUtf8Printable(upload.key));
        return true;
    }

    // Tells the store to drop the parts it already holds, which would otherwise go on taking up
    // space. The reply is ignored, so the error already recorded stays the one reported.
    void abort(S3Client *client, const QString &key, const QString &uploadId)
    {
        client->send("DELETE", key, {{"uploadId", uploadId.toUtf8()}});
    }

    static QString describeFailure(const QString &what, const S3Reply &reply)
    {
        const QString code = reply.errorCode();
        QString text = QStringLiteral("%1 failed: %2").arg(what, reply.describe());
        // The codes are tested besides the status, so a refusal that comes with a status other
        // than 403 still gets the hint about credentials.
        if (reply.status == 403 || code == QLatin1String("InvalidAccessKeyId")
            || code == QLatin1String("SignatureDoesNotMatch"))
            text += QStringLiteral("; the bucket refused the credentials in AWS_ACCESS_KEY_ID "
                                   "and AWS_SECRET_ACCESS_KEY");
        return text;
    }

public:
    const BucketTarget target;
    const S3Credentials credentials;
};

// Runs work(client, index) for indexes 0..count-1 on up to jobs threads, each with its own
// client; stops handing out work after the first failure.
bool runParallel(Bucket *bucket, int count, int jobs,
                 const std::function<bool(S3Client *, int, QString *)> &work)
{
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::mutex errorLock;
    const auto worker = [&] {
        S3Client client(bucket->target.location, bucket->credentials);
        for (;;) {
            // The atomic increment hands each index to exactly one worker. The counter runs past
            // count, as every worker fetches one index too many before it stops: 3 items and 2
            // workers leave it at 5.
            const int index = next++;
            if (index >= count || failed)
                return;
            QString error;
            if (!work(&client, index, &error)) {
                // Set before the lock is taken, so other workers stop fetching at once. Work
                // already under way is not interrupted, so several workers may each report an
                // error; the lock keeps their messages apart.
                failed = true;
                const std::lock_guard<std::mutex> guard(errorLock);
                complain(error);
                return;
            }
        }
    };
    QThreadPool pool;
    // The worker refers to locals of this function, so this call has to last until every worker
    // has returned. A count of 0 does no work and gives true.
    Workers::runOnEach(&pool, qMin(jobs, count), worker);
    return !failed;
}

QString mebibytes(qint64 bytes)
{
    // One decimal: 1572864 bytes read "1.5 MiB".
    return QStringLiteral("%1 MiB").arg(double(bytes) / (1024 * 1024), 0, 'f', 1);
}

} // namespace

bool parseS3Target(const QString &text, BucketTarget *target, QString *error)
{
    const QLatin1String scheme("s3://");
    // Text without the scheme leaves rest empty, so the bucket name is empty and fails the length
    // check below; one message serves both mistakes.
    QString rest = text.startsWith(scheme) ? text.mid(scheme.size()) : QString();
    const int slash = rest.indexOf(QLatin1Char('/'));
    target->location.bucket = slash < 0 ? rest : rest.left(slash);
    QString prefix = slash < 0 ? QString() : rest.mid(slash + 1);
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    target->prefix = prefix;
    const auto &bucket = target->location.bucket;
    bool bucketOk = bucket.size() >= 3 && bucket.size() <= 63;
    for (const QChar c : bucket)
        bucketOk = bucketOk
                && (c.isDigit() || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
                    || c == QLatin1Char('-') || c == QLatin1Char('.'));
    if (!bucketOk) {
        *error = QStringLiteral("--target wants s3://BUCKET/PREFIX with a bucket name of 3 to 63 "
                                "lower-case letters, digits, dots and dashes, got \"%1\"")
                         .arg(text);
        return false;
    }
    // A request's path is normalised on its way ("zz/../yy" is "yy"), so such a prefix would
    // put the release elsewhere than it names.
    if (!prefix.isEmpty()) {
        for (const QString &segment : prefix.split(QLatin1Char('/'))) {
            if (segment.isEmpty() || segment == QLatin1String(".")
                || segment == QLatin1String("..")) {
                *error = QStringLiteral("--target's PREFIX may not hold empty, \".\" or \"..\" "
                                        "segments, got \"%1\"")
                                 .arg(text);
                return false;
            }
        }
    }
    return true;
}

// Returns Published only when everything asked for is done, deletions included. PublishFailed can
// therefore also mean that the new release is already being served but the tidying up did not
// finish.
PublishResult uploadToBucket(const QString &out, const BucketTarget &target,
                             const S3Credentials &credentials, const UploadOptions &options)
{
    QElapsedTimer clock;
    clock.start();
    QVector<TreeObject> objects;
    QString error;
    // The local tree is read before the first request, so a tree that cannot be listed leaves the
    // bucket untouched.
    if (!listTreeObjects(out, &objects, &error)) {
        complain(error);
        return PublishFailed;
    }

    Bucket bucket(target, credentials);
    Listing listed;
    if (!bucket.list(&listed, &error)) {
        complain(error);
        complain(QStringLiteral("nothing was uploaded; the bucket still serves its old release"));
        return PublishFailed;
    }

    // The objects of the release the bucket serves now, which players may be halfway through,
    // stay until the next run, whatever the kept releases are.
    QSet<QString> replacedObjects;
    // Stays true when the bucket has no manifest, as no release is being replaced then. False
    // merely switches the deletions off; the upload goes on.
    bool replacedKnown = true;
    if (options.deleteStale && listed.find(bucket.keyFor(manifestName))) {
        S3Client client(target.location, credentials);
        const S3Reply reply = client.send("GET", bucket.keyFor(manifestName));
        replacedKnown = reply.ok() && objectsNamedBy(reply.body, &replacedObjects);
        if (!replacedKnown)
            complain(
                    QStringLiteral("cannot read the manifest %1 serves now (%2); nothing is "
                                   "deleted this time")
                            .arg(bucket.where(),
                                 reply.ok() ? QStringLiteral("not a manifest") : reply.describe()));
    }

    QVector<Upload> changed;
    int unchanged = 0;
    qint64 changedBytes = 0;
    const QByteArray cacheControl = options.cacheControl.toUtf8();
    for (const TreeObject &object : qAsConst(objects)) {
        const QByteArray caching = object.kind == TreeObject::Object ? immutable
                : object.kind == TreeObject::Release                 ? QByteArray("no-cache")
                                                                     : cacheControl;
        Upload upload{out + QLatin1Char('/') + object.path, bucket.keyFor(object.path), object.size,
                      contentTypeFor(QFileInfo(object.path).fileName()), caching};
        // Marked whether or not it needs uploading, since the new release names it either way.
        listed.markNamed(upload.key);
        const Listed *old = listed.find(upload.key);
        // A stored object is never replaced: a reader may be fetching it, a CDN may hold it,
        // and a compressed copy made with other settings unpacks to the same bytes.
        if (old && object.kind == TreeObject::Object) {
            ++unchanged;
            continue;
        }
        // Size is compared first because it costs nothing. The multipart digest reads the whole
        // file again, so it is left for files of equal size, larger than one part, whose plain MD5
        // did not match.
        if (old && old->size == object.size) {
            // Stores differ in the ETag of an object sent in parts: most give the digest of
            // the parts' digests, some the digest of the whole.
            if (old->etag == object.md5
                || (object.size > options.partSize
                    && old->etag == multipartEtag(upload.file, object.size, options.partSize))) {
                ++unchanged;
                continue;
            }
        }
        changedBytes += object.size;
        changed.append(upload);
    }

    qInfo("launcher-publish: uploading %d objects (%s) to %s, %d unchanged", changed.size(),
          qUtf8Printable(mebibytes(changedBytes)), qUtf8Printable(bucket.where()), unchanged);
    ProgressLine uploading("uploading", changed.size());
    uploading.setTotalBytes(changedBytes);
    const bool uploaded
            = runParallel(&bucket, changed.size(), options.jobs,
                          [&](S3Client *client, int index, QString *problem) {
                              // Runs on several worker threads at once, so changed must not be
                              // altered during the run. at() gives a const reference and never
                              // detaches the vector.
                              const Upload &upload = changed.at(index);
                              if (!bucket.upload(client, upload, options.partSize, problem))
                                  return false;
                              uploading.add(1, upload.size);
                              return true;
                          });
    // Objects that did get through are not lost: the next run finds them in its listing and skips
    // them.
    if (!uploaded) {
        complain(QStringLiteral("the manifest was not uploaded, so the bucket still serves its "
                                "old release; run again to complete it"));
        return PublishFailed;
    }

    // Readers find the new files only through the manifest, so it goes up after everything
    // it names, its signature just before it; its gzip copy, which launchers of this version
    // ask for first, before the plain one that earlier launchers read.
    S3Client client(target.location, credentials);
    // Tells the two failure messages apart: once the signature has been replaced, the bucket no
    // longer holds the old release's matching pair.
    bool signatureUp = false;
    const QString gzipName = manifestName + QLatin1String(GzipCopy::suffix);
    for (const QString &name : {QString(signatureName), gzipName, QString(manifestName)}) {
        const QString file = out + QLatin1Char('/') + name;
        // Marked before the file is looked for, so a copy in the bucket is not deleted as stale
        // when this tree has no such file.
        listed.markNamed(bucket.keyFor(name));
        if (!QFileInfo(file).isFile())
            continue;
        // These keys stay the same from release to release while their content changes, so caches
        // have to ask again before reusing a copy.
        const Upload upload{file, bucket.keyFor(name), QFileInfo(file).size(), contentTypeFor(name),
                            "no-cache"};
        if (!bucket.upload(&client, upload, options.partSize, &error)) {
            complain(error);
            // A store replaces an object whole or not at all.
            if (signatureUp)
                complain(QStringLiteral(
                        "the new signature is up but its manifest is not: launchers of this "
                        "version find the new release under releases/, older ones refuse the "
                        "pair until you run again"));
            else
                complain(QStringLiteral("the manifest was not uploaded, so the bucket still "
                                        "serves its old release; run again to complete it"));
            return PublishFailed;
        }
        signatureUp = signatureUp || name == signatureName;
    }

    // Remains empty when nothing may be deleted, so the closing message counts 0 deletions.
    QStringList stale;
    // Reached only after the manifest is up, so no object is removed while the bucket still serves
    // a manifest that may need it.
    if (options.deleteStale && replacedKnown) {
        // What a reader of a kept or the replaced release may still fetch stays.
        for (const QString &path : namedByKeptReleases(out) + replacedObjects)
            listed.markNamed(bucket.keyFor(path));
        // The listing asked for PREFIX/ alone; a store that answered more is not trusted
        // with the keys of a sibling prefix.
        stale = listed.unnamedBelow(target.prefix.isEmpty() ? QString()
                                                            : target.prefix + QLatin1Char('/'));
        // One at a time: deletions are few, and some stores trip over parallel deletions in
        // one folder.
        bool deleted = true;
        // Stops at the first failure. Keys left over are still unnamed in the next run's listing,
        // so they are found again.
        for (const QString &key : qAsConst(stale)) {
            if (!bucket.remove(&client, key, &error)) {
                complain(error);
                deleted = false;
                break;
            }
        }
        if (!deleted) {
            complain(QStringLiteral("the new release is up, but some objects it no longer "
                                    "needs are left; run again to remove them"));
            return PublishFailed;
        }
    }

    // The object count and size cover the content alone; the signature and both forms of the
    // manifest are not included.
    qInfo("launcher-publish: uploaded %d objects and the manifest (%s) to %s in %.1f s, %d "
          "unchanged, %d deleted",
          changed.size(), qUtf8Printable(mebibytes(changedBytes)), qUtf8Printable(bucket.where()),
          clock.elapsed() / 1000.0, unchanged, int(stale.size()));
    return Published;
}
