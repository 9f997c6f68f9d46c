/*
 * Streams a reply to disk: add() holds back the first bytes until their form is known, take()
 * passes them on directly or through the inflater, and write() puts the plain bytes in the
 * temporary, the hash and the count together. The first failure stays in why, and add() and
 * finish() refuse from then on until restart() clears it. finish() must succeed before digest()
 * holds a value and commit() is called.
 */
#include "manifestdownload.h"

#include "statefile.h"

#include <QCoreApplication>

#include <utility>

ManifestDownload::ManifestDownload(const QString &beside, qint64 cap, FileOps *ops)
    : beside(beside)
    , cap(cap)
    , ops(ops)
{
    restart();
}

ManifestDownload::~ManifestDownload()
{
    discard();
}

void ManifestDownload::discard()
{
    // Closed before the removal, since Windows does not delete a file that is still open.
    file.reset();
    if (!temporary.isEmpty())
        QFile::remove(temporary);
    temporary.clear();
}

void ManifestDownload::restart()
{
    // mayBeGzip is not reset here, so a restarted reply is judged by the same setting.
    discard();
    hash = std::make_unique<ManifestSignature::Blake2b512>();
    inflater.reset();
    head.clear();
    decided = false;
    plainBytes = 0;
    plainDigest.clear();
    why = Problem();
    tooLarge = false;
    damagedCopy = false;
}

bool ManifestDownload::open()
{
    file = newStateTemporary(beside, ops);
    if (!file->isOpen()) {
        why = notWritten(beside);
        return false;
    }
    temporary = file->fileName();
    return true;
}

Problem ManifestDownload::notWritten(const QString &path) const
{
    return ops->writeProblem(path, file.get(),
                             QCoreApplication::translate("ManifestDownload", "cannot write %1: %2")
                                     .arg(file->fileName(), file->errorString()));
}

bool ManifestDownload::write(const char *bytes, qint64 size)
{
    // Checked before anything is written: with a cap of 10 and 8 bytes taken, 2 more pass, while 3
    // are refused whole.
    if (plainBytes + size > cap) {
        tooLarge = true;
        why = GzipCopy::tooLarge(cap);
        return false;
    }
    if (!file && !open())
        return false;
    qint64 written = 0;
    while (written < size) {
        const qint64 chunk = file->write(bytes + written, size - written);
        if (chunk <= 0) {
            why = notWritten(temporary);
            return false;
        }
        written += chunk;
    }
    hash->add(bytes, size);
    plainBytes += size;
    return true;
}

bool ManifestDownload::take(const char *bytes, qint64 size)
{
    if (!inflater)
        return write(bytes, size);
    const bool read = inflater->add(
            bytes, size, [this](const char *plain, qint64 count) { return write(plain, count); });
    // The inflater also stops when write() refuses its output; why is then already set, and a full
    // disk or the cap must not pass for a damaged copy.
    if (!read && !why) {
        why = inflater->problem();
        damagedCopy = true;
    }
    return read;
}

bool ManifestDownload::add(const QByteArray &bytes)
{
    if (why)
        return false;
    if (decided)
        return take(bytes.constData(), bytes.size());
    head += bytes;
    if (head.size() < 2 && mayBeGzip)
        return true;
    decided = true;
    // A store that sets Content-Encoding has the toolkit inflate it: plain bytes come then.
    if (mayBeGzip && GzipCopy::isGzip(head))
        inflater = std::make_unique<GzipCopy::Inflater>();
    const QByteArray first = std::move(head);
    head.clear();
    return take(first.constData(), first.size());
}

bool ManifestDownload::finish()
{
    if (why)
        return false;
    if (!decided) {
        // Reached with an empty head or a single byte, too short to be told as gzip, so it is
        // taken as plain.
        decided = true;
        if (!take(head.constData(), head.size()))
            return false;
        head.clear();
    }
    if (inflater) {
        if (const Problem cut = inflater->finish()) {
            why = cut;
            damagedCopy = true;
            return false;
        }
    }
    // An empty reply still leaves a file to read, and to refuse.
    if (!file && !open())
        return false;
    // Buffered bytes may fail only now, so the digest is set after this.
    if (!file->flush()) {
        why = notWritten(temporary);
        return false;
    }
    file->close();
    plainDigest = hash->result();
    return true;
}

bool ManifestDownload::commit(const QString &path, Problem *problem)
{
    file.reset();
    // Emptied so that a later discard() does not delete the file handed over.
    const QString from = std::exchange(temporary, QString());
    return commitStateTemporary(from, path, problem, ops);
}
