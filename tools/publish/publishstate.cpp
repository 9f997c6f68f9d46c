/*
 * Keeps the record of a published tree in two files: JSON with the settings, digests, sizes and
 * sequence, and tab-separated text with the file stamps. Reading takes the JSON first, because a
 * stamp line is attached just to a path the JSON has already listed. If the stamps file is
 * missing, the entries stay and their stamps keep their defaults. Writing hands back bytes from
 * two separate methods and leaves storing them to the caller.
 */
#include "publishstate.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>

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
        // A line needs both copies' stamps, but the source stamp is written without being checked.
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
    // Text that does not parse gives an empty object, so the lookups below fall back to their
    // defaults and format 0 fails isCurrent().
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
        // A line cut short, or one whose path holds a tab, does not split into four fields; its
        // copy just stays unstamped.
        if (fields.size() != 4)
            continue;
        const auto copy = state.packed.find(QString::fromUtf8(fields.at(0)));
        if (copy == state.packed.end())
            continue;
        // Field order follows stampsText(), with the source first, not the order of the struct's
        // members.
        copy->sourceStamp = FileStamp::fromText(fields.at(1));
        copy->plainStamp = FileStamp::fromText(fields.at(2));
        copy->packedStamp = FileStamp::fromText(fields.at(3));
    }
    return state;
}

QByteArray PublishState::toJson() const
{
    QJsonObject packedCopies;
    for (auto it = packed.constBegin(); it != packed.constEnd(); ++it)
        packedCopies.insert(
                it.key(), QJsonObject{{md5Key, QString::fromLatin1(it->md5)}, {sizeKey, it->size}});
    QJsonObject object{{formatKey, format},
                       {chunkSizeKey, chunkSize},
                       {levelKey, level},
                       {packedKey, packedCopies}};
    // Leaving the key out round-trips, since read() turns a missing one into 0.
    if (sequence > 0)
        object.insert(sequenceKey, QString::number(sequence));
    return QJsonDocument(object).toJson();
}
