#include "resumepolicy.h"

#include <QRegularExpression>

namespace ResumePolicy {

namespace {

// "bytes FIRST-LAST/TOTAL": FIRST, or -1 when the header says something else.
qint64 contentRangeStart(const QByteArray &header)
{
    static const QRegularExpression pattern(QStringLiteral("^bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(header.trimmed()));
    if (!match.hasMatch())
        return -1;
    bool ok = false;
    const qint64 first = match.captured(1).toLongLong(&ok);
    return ok ? first : -1;
}

} // namespace

bool worthJournaling(qint64 fileSize, const QByteArray &validator)
{
    return fileSize >= smallestResumable && TransferJournal::isValidator(validator);
}

Start planStart(const TransferJournal::Entry *entry, const QString &url, const QString &hash,
                const std::function<qint64()> &heldBytes)
{
    Start start;
    if (!entry)
        return start;
    // A cut copy of this very file from this very place continues where its whole bytes end;
    // one of anything else goes.
    if (entry->url != url || entry->hash != hash
        || !TransferJournal::isValidator(entry->validator)) {
        start.discardEntry = true;
        return start;
    }
    const qint64 held = heldBytes();
    if (held <= 0) {
        start.discardEntry = true;
        return start;
    }
    start.resume = true;
    start.offset = held;
    start.validator = entry->validator;
    return start;
}

Answer judgeAnswer(qint64 held, const QByteArray &sentValidator, int status,
                   const QByteArray &contentRange, const QByteArray &validator)
{
    if (status != 200 && status != 206 && !(held > 0 && status == 416))
        return Answer::NotTheFile;
    if (held <= 0)
        return Answer::Append;
    if (status == 200)
        return Answer::Whole; // the range was ignored, or the file changed
    if (status == 416 || contentRangeStart(contentRange) != held || validator != sentValidator)
        return Answer::StartOver;
    return Answer::Append;
}

} // namespace ResumePolicy
