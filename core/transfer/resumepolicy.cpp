/*
 * Decides from plain values alone whether a partial copy is continued and how a reply's head is to
 * be taken. The offset and validator that planStart picks are the ones judgeAnswer later expects
 * as held and sentValidator, so both must describe the same request. The reply checks share one
 * header parser, whose failure value of -1 can match no real offset.
 */
#include "resumepolicy.h"

#include <QRegularExpression>

namespace ResumePolicy {

namespace {

struct ContentRange
{
    qint64 first = -1;
    qint64 last = -1;
    qint64 total = -1; // -1: unknown
};

// "bytes FIRST-LAST/TOTAL" with FIRST <= LAST < TOTAL; first -1 when the header says
// anything else.
ContentRange parseContentRange(const QByteArray &header)
{
    static const QRegularExpression pattern(QStringLiteral("^bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(header.trimmed()));
    if (!match.hasMatch())
        return {};
    bool firstOk = false, lastOk = false, totalOk = true;
    const qint64 total
            = match.captured(3) == QLatin1String("*") ? -1 : match.captured(3).toLongLong(&totalOk);
    const ContentRange range{match.captured(1).toLongLong(&firstOk),
                             match.captured(2).toLongLong(&lastOk), total};
    // Digits that pass the pattern can still overflow 64 bits, hence the conversion flags. "bytes
    // 0-99/100" passes, while "bytes 0-100/100" fails because offsets count from zero.
    if (!firstOk || !lastOk || !totalOk || range.first > range.last
        || (total >= 0 && range.last >= total))
        return {};
    return range;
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
    // Zero bytes and -1 end alike: with nothing to keep, the entry goes and the copy starts from
    // its first byte.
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
    // With 1000 bytes held, "bytes 1000-4999/5000" may be appended if the validator matches byte
    // for byte; a range from 0, or an unreadable header, starts over.
    if (status == 416 || parseContentRange(contentRange).first != held
        || validator != sentValidator)
        return Answer::StartOver;
    return Answer::Append;
}

Answer judgeRange(qint64 first, qint64 last, int status, const QByteArray &contentRange)
{
    const ContentRange range = parseContentRange(contentRange);
    return status == 206 && range.first == first && range.last == last ? Answer::Append
                                                                       : Answer::NotTheFile;
}

Piece judgePiece(qint64 first, qint64 last, int status, const QByteArray &contentRange)
{
    const ContentRange range = parseContentRange(contentRange);
    // A piece may end short only where the whole does.
    if (status != 206 || range.first != first || range.total < 0 || range.last > last
        || (range.last < last && range.last != range.total - 1))
        return {};
    // Asked for 4096 to 8191, "bytes 4096-5999/6000" yields 5999 and 6000; "bytes 4096-4999/6000"
    // is turned down, since it stops before the whole's end.
    return {range.last, range.total};
}

} // namespace ResumePolicy
