/*
 * Keeps the journal of unfinished downloads in memory and mirrors it to a JSON file. load() sets
 * the path and keeps only entries that pass the checks on path, URL, validator and stem; put() and
 * remove() change memory alone, and save() writes the result to the path from load(). record()
 * joins put() and save() and decides which failures to write the caller has to hear about.
 */
#include "transferjournal.h"

#include "contentnames.h"
#include "logging.h"
#include "statefile.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

// Only paths the manifest could have named: inside the folder, no climbing out.
bool isLocalPath(const QString &path)
{
    // A backslash separates folders on Windows, so "./a\..\b" would pass the segment check below
    // as a single harmless name; it is refused outright.
    if (!path.startsWith(QLatin1String("./")) || path.contains(QLatin1Char('\\')))
        return false;
    // Empty parts are kept by split(), so "./" alone, "./a//b" and a trailing slash each give an
    // empty segment and are refused.
    const QStringList segments = path.mid(2).split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
    }
    return true;
}

} // namespace

bool TransferJournal::isValidator(const QByteArray &text)
{
    // RFC 9110: an entity tag is DQUOTE *etagc DQUOTE; dates in IMF-fixdate, RFC 850 or
    // asctime form.
    static const QRegularExpression forms(QStringLiteral(
            "^(?:\"[\\x21\\x23-\\x7e\\x80-\\xff]*\""
            "|(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT"
            "|[A-Z][a-z]+day, \\d{2}-[A-Z][a-z]{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} GMT"
            "|[A-Z][a-z]{2} [A-Z][a-z]{2} [ \\d]\\d \\d{2}:\\d{2}:\\d{2} \\d{4})\\z"));
    // The length check comes first and counts the quotes too. Latin-1 turns each byte into one
    // character, so the byte ranges in the expression match the bytes of the header. \z, unlike $,
    // does not accept a line feed at the end.
    return text.size() <= 256 && forms.match(QString::fromLatin1(text)).hasMatch();
}

QString TransferJournal::fileName()
{
    return QString::fromLatin1(ContentNames::journalFile);
}

void TransferJournal::load(const QString &journalPath)
{
    // Set and cleared before anything can fail: after a missing or refused file the journal is
    // empty, and save() still knows where to write.
    path = journalPath;
    entries.clear();
    std::unique_ptr<QFile> file = ops->open(path, QIODevice::ReadOnly);
    if (!file->isOpen())
        return;
    // Far larger than any journal of a few files in flight: not one of ours.
    if (file->size() > 1024 * 1024)
        return;
    // Broken JSON or another layout yields an empty array at some step of this chain, so it needs
    // no error handling of its own.
    const QJsonArray files = QJsonDocument::fromJson(file->readAll())
                                     .object()
                                     .value(QLatin1String("files"))
                                     .toArray();
    // A value that is no object gives an empty path and is dropped by the check below. If a path
    // occurs twice, the later entry wins.
    for (const QJsonValue &value : files) {
        const QJsonObject object = value.toObject();
        const QString local = object.value(QLatin1String("path")).toString();
        Entry entry;
        entry.url = object.value(QLatin1String("url")).toString();
        entry.validator = object.value(QLatin1String("validator")).toString().toLatin1();
        entry.hash = object.value(QLatin1String("hash")).toString();
        entry.stem = object.value(QLatin1String("stem")).toString();
        // An entry of a launcher that kept its temporaries beside the files names no stem:
        // its bytes are fetched again.
        if (isLocalPath(local) && !entry.url.isEmpty() && isValidator(entry.validator)
            && ContentNames::isStagingStem(entry.stem))
            entries.insert(local, entry);
    }
}

bool TransferJournal::save(Problem *problem)
{
    // With no entries, a file that is already absent counts as saved.
    if (entries.isEmpty())
        return !QFile::exists(path) || QFile::remove(path);
    QJsonArray files;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        files.append(QJsonObject{{QStringLiteral("path"), it.key()},
                                 {QStringLiteral("url"), it->url},
                                 {QStringLiteral("validator"), QString::fromLatin1(it->validator)},
                                 {QStringLiteral("hash"), it->hash},
                                 {QStringLiteral("stem"), it->stem}});
    }
    return replaceStateFile(path,
                            QJsonDocument(QJsonObject{{QStringLiteral("files"), files}}).toJson(),
                            problem, ops);
}

const TransferJournal::Entry *TransferJournal::find(const QString &localPath) const
{
    // The pointer leads into the hash itself, so it must not be used after the next put(),
    // remove() or load().
    const auto it = entries.constFind(localPath);
    return it == entries.cend() ? nullptr : &it.value();
}

void TransferJournal::put(const QString &localPath, const Entry &entry)
{
    entries.insert(localPath, entry);
}

bool TransferJournal::remove(const QString &localPath)
{
    return entries.remove(localPath) > 0;
}

QStringList TransferJournal::paths() const
{
    return entries.keys();
}

bool TransferJournal::record(const QString &localPath, const Entry &entry, Problem *problem)
{
    // An unchanged entry costs no write to the disk. known is not touched after put(), which may
    // invalidate it.
    const Entry *known = find(localPath);
    if (known && known->url == entry.url && known->validator == entry.validator
        && known->hash == entry.hash && known->stem == entry.stem)
        return true;
    put(localPath, entry);
    Problem unsaved;
    if (save(&unsaved))
        return true;
    // Only a full disk is passed on, through problem, which must not be null here, unlike in
    // save().
    if (unsaved.kind == Problem::Kind::DiskFull) {
        remove(localPath);
        *problem = unsaved;
        return false;
    }
    qCWarning(lcTransfer, "Could not write the download journal: %s",
              qUtf8Printable(unsaved.logText()));
    // The entry stays in memory, so a later save() gets another chance to write it.
    return true;
}
