/*
 * Keeps the record of packed copies that one publishing run leaves for the next, split over two
 * files: JSON with the settings, digests and sizes, and a tab-separated text with the file stamps.
 * FileWriter produces both texts in a single pass, through its constructor, then add for each
 * copy, then finish. PublishState::read loads them in parallel and joins them by path, with the
 * JSON deciding which copies exist. A missing or unreadable part yields defaults rather than an
 * error.
 */
#include "publishstate.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QStringList>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <thread>
#include <vector>

namespace {

// Shared by read and FileWriter. Renaming one makes states already on disk read back as if that
// value were missing.
const QLatin1String formatKey("format");
const QLatin1String chunkSizeKey("chunk-size");
const QLatin1String levelKey("level");
const QLatin1String packedKey("packed");
const QLatin1String md5Key("md5");
const QLatin1String sizeKey("size");
const QLatin1String sequenceKey("seq");

} // namespace

QString PublishState::fileName()
{
    return QStringLiteral(".publish-state.json");
}

QString PublishState::stampsFileName()
{
    return QStringLiteral(".publish-stamps");
}

// Copies without a valid plain and packed stamp are left out. Lines follow the hash's order, which
// is harmless because read looks them up by path.
QByteArray PublishState::stampsText() const
{
    QByteArray text;
    for (auto it = packed.constBegin(); it != packed.constEnd(); ++it) {
        if (!it->plainStamp.isValid() || !it->packedStamp.isValid())
            continue;
        text += it.key().toUtf8() + '\t' + it->sourceStamp.toText() + '\t' + it->plainStamp.toText()
                + '\t' + it->packedStamp.toText() + '\n';
    }
    return text;
}

PublishState PublishState::read(const QString &folder)
{
    PublishState state;
    QFile file(folder + QLatin1Char('/') + fileName());
    if (!file.open(QIODevice::ReadOnly))
        return state;
    // The stamps are read on a thread of their own while the state is parsed, then looked up
    // in the order read.
    struct StampLine
    {
        QString path;
        FileStamp source;
        FileStamp plain;
        FileStamp packed;
    };
    // Filled by the thread alone and read only after join(), so it needs no lock.
    std::vector<StampLine> stampLines;
    // The thread borrows folder and stampLines by reference. A return added between here and
    // join() would destroy a running std::thread, which terminates the program.
    std::thread readingStamps([&folder, &stampLines] {
        QFile stamps(folder + QLatin1Char('/') + stampsFileName());
        if (!stamps.open(QIODevice::ReadOnly))
            return;
        while (!stamps.atEnd()) {
            const QList<QByteArray> fields = stamps.readLine().trimmed().split('\t');
            // A line without exactly four fields is skipped, and its copy simply ends up without
            // stamps.
            if (fields.size() != 4)
                continue;
            stampLines.push_back({QString::fromUtf8(fields.at(0)), FileStamp::fromText(fields.at(1)),
                                  FileStamp::fromText(fields.at(2)),
                                  FileStamp::fromText(fields.at(3))});
        }
    });
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    state.format = object.value(formatKey).toInt();
    state.chunkSize = object.value(chunkSizeKey).toVariant().toLongLong();
    // A missing level reads as -1, because 0 is a real compression level.
    state.level = object.value(levelKey).toInt(-1);
    // Kept as text: a JSON number loses integers above 2^53.
    state.sequence = object.value(sequenceKey).toString().toULongLong();
    const QJsonObject packed = object.value(packedKey).toObject();
    state.packed.reserve(packed.size());
    for (auto it = packed.constBegin(); it != packed.constEnd(); ++it) {
        const QJsonObject copy = it.value().toObject();
        // The size goes through a variant because toInt() falls back to 0 above 2147483647. The
        // three empty stamps are filled in after join().
        state.packed.insert(it.key(),
                            {copy.value(md5Key).toString().toLatin1(),
                             copy.value(sizeKey).toVariant().toLongLong(),
                             {},
                             {},
                             {}});
    }
    readingStamps.join();
    for (const StampLine &line : stampLines) {
        const auto copy = state.packed.find(line.path);
        // A stamp for a path the JSON does not list is dropped; it cannot create a copy.
        if (copy == state.packed.end())
            continue;
        copy->sourceStamp = line.source;
        copy->plainStamp = line.plain;
        copy->packedStamp = line.packed;
    }
    return state;
}

namespace {

// A JSON string: quotes, backslashes and control characters escaped, the rest as UTF-8.
void appendJsonString(QByteArray *json, const QByteArray &utf8)
{
    json->append('"');
    for (const char c : utf8) {
        if (c == '"' || c == '\\') {
            json->append('\\').append(c);
        } else if (uchar(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(uchar(c)));
            json->append(escaped);
        } else {
            json->append(c);
        }
    }
    json->append('"');
}

void appendKey(QByteArray *json, QLatin1String key)
{
    appendJsonString(json, QByteArray(key.data(), key.size()));
    json->append(':');
}

} // namespace

namespace {

// The longest 64-bit value takes 20 characters, so 24 suffice and the error code goes unchecked.
// With two overloads, an int argument must be cast or the call is ambiguous.
void appendNumber(QByteArray *bytes, qint64 value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    bytes->append(digits, int(end - digits));
}

void appendNumber(QByteArray *bytes, quint64 value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    bytes->append(digits, int(end - digits));
}

// FileStamp::toText, appended.
void appendStamp(QByteArray *bytes, const FileStamp &stamp)
{
    // The order size:modified:id has to match what FileStamp::fromText reads back.
    appendNumber(bytes, stamp.size);
    bytes->append(':');
    appendNumber(bytes, stamp.modified);
    bytes->append(':');
    appendNumber(bytes, stamp.id);
}

} // namespace

// Writes the settings and leaves the "packed" object open for add. count only sizes the buffers,
// so a wrong one costs time, not correctness.
PublishState::FileWriter::FileWriter(const PublishState &head, int count)
{
    // Enough for most paths, within what a QByteArray holds.
    json.reserve(int(qMin<qint64>(qint64(count) * 96 + 128, std::numeric_limits<int>::max() / 4)));
    // Multiplied in 64 bits so a large count cannot overflow int; 10000 copies reserve 1280000
    // bytes.
    stamps.reserve(int(qMin<qint64>(qint64(count) * 128, std::numeric_limits<int>::max() / 4)));
    json.append('{');
    appendKey(&json, formatKey);
    appendNumber(&json, qint64(head.format));
    json.append(',');
    appendKey(&json, chunkSizeKey);
    appendNumber(&json, head.chunkSize);
    json.append(',');
    appendKey(&json, levelKey);
    appendNumber(&json, qint64(head.level));
    json.append(',');
    // Zero is left out, and read turns a missing value back into 0.
    if (head.sequence > 0) {
        appendKey(&json, sequenceKey);
        // As text: a JSON number loses integers above 2^53.
        appendJsonString(&json, QByteArray::number(head.sequence));
        json.append(',');
    }
    appendKey(&json, packedKey);
    json.append('{');
}

// Entries appear in call order, unsorted and unchecked for duplicates, so the caller provides
// both.
void PublishState::FileWriter::add(const QString &path, const PackedCopy &copy)
{
    const QByteArray utf8 = path.toUtf8();
    if (!first)
        json.append(',');
    first = false;
    appendJsonString(&json, utf8);
    json.append(":{");
    appendKey(&json, md5Key);
    appendJsonString(&json, copy.md5);
    json.append(',');
    appendKey(&json, sizeKey);
    appendNumber(&json, copy.size);
    json.append('}');
    // The JSON entry is already written, so a copy lacking stamps is still recorded.
    if (!copy.plainStamp.isValid() || !copy.packedStamp.isValid())
        return;
    stamps.append(utf8).append('\t');
    appendStamp(&stamps, copy.sourceStamp);
    stamps.append('\t');
    appendStamp(&stamps, copy.plainStamp);
    stamps.append('\t');
    appendStamp(&stamps, copy.packedStamp);
    stamps.append('\n');
}

// Closes both open objects and moves the buffers out, so the writer is spent afterwards.
PublishState::Files PublishState::FileWriter::finish()
{
    json.append("}}\n");
    json.squeeze();
    stamps.squeeze();
    return {std::move(json), std::move(stamps)};
}

// Written as a stream: a document tree of many thousand copies costs more time and memory than
// all the rest of a re-run's bookkeeping.
QByteArray PublishState::toJson() const
{
    // In the order of their paths; each entry is found once, not looked up again by its path.
    std::vector<QHash<QString, PackedCopy>::const_iterator> copies;
    copies.reserve(size_t(packed.size()));
    for (auto it = packed.cbegin(); it != packed.cend(); ++it)
        copies.push_back(it);
    // QHash order can differ between runs; sorting gives equal states equal text.
    std::sort(copies.begin(), copies.end(),
              [](const auto &a, const auto &b) { return a.key() < b.key(); });
    FileWriter writer(*this, int(copies.size()));
    for (const auto &it : copies)
        writer.add(it.key(), it.value());
    return writer.finish().json;
}
