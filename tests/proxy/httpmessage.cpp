/*
 * Splits HTTP/1.1 heads into editable fields and finds the byte at which a message body ends.
 * HttpHead::parse fills startLine and fields, which the lookups and edits then work on and toBytes
 * joins again. BodyFramer is started once per message, after its head is known, and then fed
 * whatever arrives; its state carries over between calls, so a size line or a chunk may be split
 * at any byte. Once finished, it takes nothing more until start runs again.
 */
#include "httpmessage.h"

#include <algorithm>

bool HttpHead::parse(const QByteArray &raw)
{
    // Cleared first so that one object can parse several heads. After a false return, startLine
    // and fields may hold a partial result.
    fields.clear();
    QList<QByteArray> lines = raw.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.isEmpty())
        return false;
    startLine = lines.takeFirst();
    // Three parts are needed when split at spaces, so a response with an empty reason must still
    // have the space after its status.
    if (startLine.split(' ').size() < 3)
        return false;
    for (const QByteArray &line : qAsConst(lines)) {
        const int colon = line.indexOf(':');
        // Index 0 would mean an empty field name, which is refused like a missing colon (-1).
        if (colon <= 0)
            return false;
        fields.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    return true;
}

QByteArray HttpHead::toBytes() const
{
    QByteArray out = startLine + "\r\n";
    for (const auto &field : fields)
        out += field.first + ": " + field.second + "\r\n";
    return out + "\r\n";
}

QByteArray HttpHead::value(const QByteArray &name) const
{
    for (const auto &field : fields) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0)
            return field.second;
    }
    return {};
}

bool HttpHead::has(const QByteArray &name) const
{
    for (const auto &field : fields) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool HttpHead::remove(const QByteArray &name)
{
    const int before = fields.size();
    fields.erase(std::remove_if(fields.begin(), fields.end(),
                                [&](const QPair<QByteArray, QByteArray> &field) {
                                    return field.first.compare(name, Qt::CaseInsensitive) == 0;
                                }),
                 fields.end());
    return fields.size() != before;
}

void HttpHead::set(const QByteArray &name, const QByteArray &value)
{
    for (auto &field : fields) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0) {
            field.second = value;
            return;
        }
    }
    fields.append({name, value});
}

QByteArray HttpHead::word(int index) const
{
    // The reason phrase may hold spaces; it is the rest of the line.
    const QList<QByteArray> words = startLine.split(' ');
    // For "HTTP/1.1 404 Not Found" this skips 8 + 3 + 2 = 13 characters and leaves "Not Found".
    if (index == 2)
        return startLine.mid(words.at(0).size() + words.at(1).size() + 2);
    return words.value(index);
}

bool HttpHead::chunked() const
{
    return value("Transfer-Encoding").trimmed().toLower().endsWith("chunked");
}

qint64 HttpHead::contentLength() const
{
    if (!has("Content-Length"))
        return -1;
    bool ok = false;
    const qint64 length = value("Content-Length").toLongLong(&ok);
    return ok && length >= 0 ? length : -1;
}

void BodyFramer::start(Kind kind, qint64 length)
{
    framing = kind;
    remaining = length;
    chunkState = ChunkSize;
    line.clear();
    // No byte finishes an UntilClose body; its end has to come from the connection closing.
    finished = kind == None || (kind == Length && length == 0);
}

qint64 BodyFramer::feed(const char *data, qint64 size)
{
    if (finished)
        return 0;
    if (framing == UntilClose)
        return size;
    if (framing == Length) {
        // With 10 bytes remaining and 25 offered, 10 are taken and 15 stay with the caller.
        const qint64 taken = qMin(size, remaining);
        remaining -= taken;
        finished = remaining == 0;
        return taken;
    }

    qint64 at = 0;
    while (at < size && !finished) {
        if (chunkState == ChunkData) {
            const qint64 taken = qMin(size - at, remaining);
            at += taken;
            remaining -= taken;
            if (remaining == 0)
                chunkState = ChunkDataEnd;
            continue;
        }
        // The other states read whole lines; lines longer than a chunk-size line may be
        // are framing errors.
        const char c = data[at++];
        line += c;
        if (line.size() > 8192)
            return -1;
        if (c != '\n')
            continue;
        const QByteArray text = line.trimmed();
        line.clear();
        if (chunkState == ChunkDataEnd) {
            if (!text.isEmpty())
                return -1;
            chunkState = ChunkSize;
        } else if (chunkState == ChunkSize) {
            bool ok = false;
            // Sizes are hexadecimal and may carry an extension after a semicolon: "1a;x=1" gives
            // 26.
            const QByteArray digits
                    = text.left(text.indexOf(';') < 0 ? text.size() : text.indexOf(';'));
            remaining = digits.trimmed().toLongLong(&ok, 16);
            if (!ok || remaining < 0)
                return -1;
            // A zero size marks the last chunk, so no data follows it, only trailer lines up to a
            // blank one.
            chunkState = remaining == 0 ? Trailer : ChunkData;
        } else if (text.isEmpty()) { // the blank line after the trailer fields
            finished = true;
        }
    }
    return at;
}
