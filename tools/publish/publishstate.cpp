#include "publishstate.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QStringList>

#include <algorithm>
#include <cstdio>

namespace {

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
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    state.format = object.value(formatKey).toInt();
    state.chunkSize = object.value(chunkSizeKey).toVariant().toLongLong();
    state.level = object.value(levelKey).toInt(-1);
    // Kept as text: a JSON number loses integers above 2^53.
    state.sequence = object.value(sequenceKey).toString().toULongLong();
    const QJsonObject packed = object.value(packedKey).toObject();
    for (auto it = packed.constBegin(); it != packed.constEnd(); ++it) {
        const QJsonObject copy = it.value().toObject();
        state.packed.insert(it.key(),
                            {copy.value(md5Key).toString().toLatin1(),
                             copy.value(sizeKey).toVariant().toLongLong(),
                             {},
                             {},
                             {}});
    }
    QFile stamps(folder + QLatin1Char('/') + stampsFileName());
    if (!stamps.open(QIODevice::ReadOnly))
        return state;
    while (!stamps.atEnd()) {
        const QList<QByteArray> fields = stamps.readLine().trimmed().split('\t');
        if (fields.size() != 4)
            continue;
        const auto copy = state.packed.find(QString::fromUtf8(fields.at(0)));
        if (copy == state.packed.end())
            continue;
        copy->sourceStamp = FileStamp::fromText(fields.at(1));
        copy->plainStamp = FileStamp::fromText(fields.at(2));
        copy->packedStamp = FileStamp::fromText(fields.at(3));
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

// Written as a stream: a document tree of many thousand copies costs more time and memory than
// all the rest of a re-run's bookkeeping.
QByteArray PublishState::toJson() const
{
    QStringList paths = packed.keys();
    std::sort(paths.begin(), paths.end());
    QByteArray json;
    json.reserve(paths.size() * 96 + 128);
    json.append('{');
    appendKey(&json, formatKey);
    json.append(QByteArray::number(format)).append(',');
    appendKey(&json, chunkSizeKey);
    json.append(QByteArray::number(chunkSize)).append(',');
    appendKey(&json, levelKey);
    json.append(QByteArray::number(level)).append(',');
    if (sequence > 0) {
        appendKey(&json, sequenceKey);
        // As text: a JSON number loses integers above 2^53.
        appendJsonString(&json, QByteArray::number(sequence));
        json.append(',');
    }
    appendKey(&json, packedKey);
    json.append('{');
    for (const QString &path : qAsConst(paths)) {
        const PackedCopy &copy = packed.value(path);
        if (json.endsWith('}'))
            json.append(',');
        appendJsonString(&json, path.toUtf8());
        json.append(":{");
        appendKey(&json, md5Key);
        appendJsonString(&json, copy.md5);
        json.append(',');
        appendKey(&json, sizeKey);
        json.append(QByteArray::number(copy.size)).append('}');
    }
    json.append("}}\n");
    return json;
}
