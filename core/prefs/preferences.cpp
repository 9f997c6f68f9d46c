#include "preferences.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QSaveFile>

#include <algorithm>
#include <cstring>

namespace {

const QString musicKey = QStringLiteral("music");
const QString sfxKey = QStringLiteral("sfx");
const QString weakDisplayKey = QStringLiteral("weakDisplay");
const QString discordKey = QStringLiteral("discord");
const QString discordDetailKey = QStringLiteral("discordDetail");
const QString screenshotKey = QStringLiteral("screenshotToPicsFolder");
const QString loadDisplayKey = QStringLiteral("loadDisplay");
const QString texQualityKey = QStringLiteral("texQuality");
const QString resolutionMultKey = QStringLiteral("resolutionMult");

const QString primaryEngine = QStringLiteral("primary");
const QString altEngine = QStringLiteral("alt");

// Whatever the variant rules accept counts: the game is lenient with these values too, and
// a box the player cannot read would otherwise hide a setting that works.
bool usable(const QVariantMap &prefs, const QString &key, int type)
{
    const auto it = prefs.constFind(key);
    return it != prefs.cend() && it->canConvert(type);
}

CheckControl checkFrom(const QVariantMap &prefs, const QString &key)
{
    CheckControl control;
    control.enabled = usable(prefs, key, QMetaType::Bool);
    if (control.enabled)
        control.checked = prefs.value(key).toBool();
    return control;
}

void applyCheck(QVariantMap &prefs, const QString &key, const CheckControl &control)
{
    if (control.enabled)
        prefs.insert(key, control.checked);
}

void applyList(QVariantMap &prefs, const QString &key, const ListControl &control,
               const QVector<ListEntry> &entries)
{
    if (!control.enabled || !control.hasEntries || control.index < 0
        || control.index >= entries.size())
        return;
    prefs.insert(key, entries.at(control.index).value);
}

// Rewrites JSON text that QJsonDocument accepted in the compact, key-sorted form its writer
// uses, but with every string and number token exactly as written: the game reads numbers
// with more precision than a double holds, and a player's hand-written 1.0 should stay 1.0.
class CompactJsonText
{
public:
    explicit CompactJsonText(const QByteArray &json)
        : p(json.constData())
        , end(json.constData() + json.size())
    { }

    // The members of a top-level object as compact "key":value texts, by decoded key.
    // Empty when the text is not an object.
    QMap<QString, QByteArray> topLevelMembers()
    {
        QMap<QString, QByteArray> members;
        skipSpace();
        if (p == end || *p != '{' || !objectMembers(&members, 0))
            return {};
        return members;
    }

private:
    void skipSpace()
    {
        while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
    }

    bool stringToken(QByteArray *out)
    {
        if (p == end || *p != '"')
            return false;
        const char *start = p++;
        while (p != end && *p != '"')
            p += (*p == '\\' && end - p > 1) ? 2 : 1;
        if (p == end)
            return false;
        ++p;
        *out = QByteArray(start, int(p - start));
        return true;
    }

    // Decoded the way the document decoded it, so keys sort and match as in the map.
    static QString decodedKey(const QByteArray &token)
    {
        return QJsonDocument::fromJson('[' + token + ']').array().at(0).toString();
    }

    // Past what follows an item of a list that close ends: a ',' (closed false) or close
    // (closed true); false for anything else.
    bool listGoesOn(char close, bool *closed)
    {
        skipSpace();
        if (p == end || (*p != ',' && *p != close))
            return false;
        *closed = *p == close;
        ++p;
        return true;
    }

    bool objectMembers(QMap<QString, QByteArray> *members, int depth)
    {
        ++p; // '{'
        skipSpace();
        if (p != end && *p == '}') {
            ++p;
            return true;
        }
        while (p != end) {
            QByteArray key;
            QByteArray text;
            skipSpace();
            if (!stringToken(&key))
                return false;
            skipSpace();
            if (p == end || *p != ':')
                return false;
            ++p;
            if (!value(&text, depth + 1))
                return false;
            // A repeated key: the document keeps the last one.
            members->insert(decodedKey(key), key + ':' + text);
            bool closed = false;
            if (!listGoesOn('}', &closed))
                return false;
            if (closed)
                return true;
        }
        return false;
    }

    bool value(QByteArray *out, int depth)
    {
        // The document refuses deeper nesting long before this; a guard for the stack.
        if (depth > 4096)
            return false;
        skipSpace();
        if (p == end)
            return false;
        if (*p == '"')
            return stringToken(out);
        if (*p == '{') {
            QMap<QString, QByteArray> members;
            if (!objectMembers(&members, depth))
                return false;
            *out = '{' + QList<QByteArray>(members.values()).join(',') + '}';
            return true;
        }
        if (*p == '[') {
            ++p;
            QList<QByteArray> items;
            skipSpace();
            if (p != end && *p == ']') {
                ++p;
                *out = "[]";
                return true;
            }
            while (p != end) {
                QByteArray item;
                if (!value(&item, depth + 1))
                    return false;
                items.append(item);
                bool closed = false;
                if (!listGoesOn(']', &closed))
                    return false;
                if (closed) {
                    *out = '[' + items.join(',') + ']';
                    return true;
                }
            }
            return false;
        }
        // A number or true, false, null: up to the next delimiter.
        const char *start = p;
        while (p != end && !std::strchr(",]} \t\n\r", *p))
            ++p;
        *out = QByteArray(start, int(p - start));
        return p != start;
    }

    const char *p;
    const char *end;
};

bool isOwnedKey(const QString &key)
{
    return key == musicKey || key == sfxKey || key == weakDisplayKey || key == discordKey
            || key == discordDetailKey || key == screenshotKey || key == loadDisplayKey
            || key == texQualityKey || key == resolutionMultKey;
}

// What a control writes: a boolean, a text or a number. An owned key holding anything else
// belongs to a disabled control and is left as read.
bool isControlValue(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Bool:
    case QMetaType::QString:
    case QMetaType::Double:
    case QMetaType::LongLong:
    case QMetaType::Int:
        return true;
    default:
        return false;
    }
}

QByteArray memberText(const QString &key, const QVariant &value)
{
    QJsonObject object;
    object.insert(key, QJsonValue::fromVariant(value));
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return json.mid(1, json.size() - 2);
}

} // namespace

const QVector<ListEntry> &texQualityEntries()
{
    static const QVector<ListEntry> entries{
            {QStringLiteral("Max"), QStringLiteral("max")},
            {QStringLiteral("High"), QStringLiteral("high")},
            {QStringLiteral("Medium"), QStringLiteral("medium")},
            {QStringLiteral("Low"), QStringLiteral("low")},
    };
    return entries;
}

const QVector<ListEntry> &resolutionMultEntries()
{
    static const QVector<ListEntry> entries{
            {QStringLiteral("Max"), 1.0},
            {QStringLiteral("Medium"), 0.75},
            {QStringLiteral("Low"), 0.6},
    };
    return entries;
}

PreferencesLoad loadPreferences(const QString &path)
{
    PreferencesLoad load;
    if (!QFile::exists(path))
        return load;

    QFile file(path);
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (document.isNull())
        return load;

    // A top-level array converts to an empty map: every control is then disabled.
    load.prefs = document.toVariant().toMap();
    load.text = bytes;
    load.documentRead = true;
    return load;
}

ControlStates controlStatesFromPreferences(const QVariantMap &prefs)
{
    ControlStates states;
    states.music = checkFrom(prefs, musicKey);
    states.sfx = checkFrom(prefs, sfxKey);
    states.weakDisplay = checkFrom(prefs, weakDisplayKey);
    states.discord = checkFrom(prefs, discordKey);
    states.discordDetail = checkFrom(prefs, discordDetailKey);
    states.screenshotToPicsFolder = checkFrom(prefs, screenshotKey);

    // Anything but the exact word selects the alternate engine, so that is what the box shows.
    states.altGraphics.enabled = usable(prefs, loadDisplayKey, QMetaType::QString);
    if (states.altGraphics.enabled)
        states.altGraphics.checked = prefs.value(loadDisplayKey).toString() != primaryEngine;

    states.resolutionMult.enabled = usable(prefs, resolutionMultKey, QMetaType::Double);
    if (states.resolutionMult.enabled) {
        const double scale = prefs.value(resolutionMultKey).toDouble();
        states.resolutionMult.hasEntries = true;
        if (scale == 1.0)
            states.resolutionMult.index = 0;
        else if (scale >= 0.75)
            states.resolutionMult.index = 1;
        else
            states.resolutionMult.index = 2;
    }

    states.texQuality.enabled = usable(prefs, texQualityKey, QMetaType::QString);
    if (states.texQuality.enabled) {
        const QString quality = prefs.value(texQualityKey).toString();
        states.texQuality.hasEntries = true;
        states.texQuality.index = 0;
        const QVector<ListEntry> &entries = texQualityEntries();
        for (int i = 1; i < entries.size(); ++i) {
            if (entries.at(i).value.toString() == quality)
                states.texQuality.index = i;
        }
    }
    return states;
}

QVariantMap applyControlStates(QVariantMap prefs, const ControlStates &states)
{
    applyCheck(prefs, musicKey, states.music);
    applyCheck(prefs, sfxKey, states.sfx);
    applyCheck(prefs, weakDisplayKey, states.weakDisplay);
    applyCheck(prefs, discordKey, states.discord);
    applyCheck(prefs, discordDetailKey, states.discordDetail);
    applyCheck(prefs, screenshotKey, states.screenshotToPicsFolder);
    if (states.altGraphics.enabled)
        prefs.insert(loadDisplayKey, states.altGraphics.checked ? altEngine : primaryEngine);
    applyList(prefs, texQualityKey, states.texQuality, texQualityEntries());
    applyList(prefs, resolutionMultKey, states.resolutionMult, resolutionMultEntries());
    return prefs;
}

QByteArray serializePreferences(const QVariantMap &prefs, const QByteArray &original)
{
    if (original.isEmpty())
        return QJsonDocument::fromVariant(prefs).toJson(QJsonDocument::Compact);

    const QMap<QString, QByteArray> texts = CompactJsonText(original).topLevelMembers();
    const QVariantMap read = QJsonDocument::fromJson(original).toVariant().toMap();
    QByteArray out = "{";
    for (auto it = prefs.cbegin(); it != prefs.cend(); ++it) {
        if (out.size() > 1)
            out += ',';
        const auto text = texts.constFind(it.key());
        const bool keepText = text != texts.cend() && read.contains(it.key())
                && QJsonValue::fromVariant(read.value(it.key()))
                        == QJsonValue::fromVariant(it.value())
                && !(isOwnedKey(it.key()) && isControlValue(it.value()));
        out += keepText ? *text : memberText(it.key(), it.value());
    }
    return out + '}';
}

Problem savePreferences(const QString &path, const QVariantMap &prefs, const QByteArray &original)
{
    const QByteArray bytes = serializePreferences(prefs, original);
    QSaveFile file(path);
    QString reason;
    // Unbuffered, so that a short write shows: a nearly full disk takes part of a write
    // without an error and only the next write says why it failed. Buffered, the failure
    // would surface in the flush inside commit(), which replaces the file regardless.
    if (file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        qint64 written = 0;
        while (written < bytes.size()) {
            const qint64 chunk = file.write(bytes.constData() + written, bytes.size() - written);
            if (chunk <= 0)
                break;
            written += chunk;
        }
        if (written < bytes.size()) {
            // commit() clears the error text while it discards the temporary file.
            reason = file.error() != QFileDevice::NoError
                    ? file.errorString()
                    : QStringLiteral("the file could not be written completely");
            if (file.error() == QFileDevice::NoError)
                file.cancelWriting();
        }
        if (file.commit())
            return {};
    }
    if (reason.isEmpty())
        reason = file.errorString();
    return {Problem::Kind::LocalFile, reason,
            QStringLiteral("Could not save %1: %2").arg(path, reason)};
}
