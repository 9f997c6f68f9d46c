// Any bytes as preferences.json, through the Quick Settings dialog's load, every control
// changed, save and load again: only the nine keys the dialog owns may change, and every
// other value keeps its text.

#include "fuzzcheck.h"
#include "preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

const QStringList ownedKeys
        = {QStringLiteral("music"),         QStringLiteral("sfx"),
           QStringLiteral("weakDisplay"),   QStringLiteral("discord"),
           QStringLiteral("discordDetail"), QStringLiteral("screenshotToPicsFolder"),
           QStringLiteral("loadDisplay"),   QStringLiteral("texQuality"),
           QStringLiteral("resolutionMult")};

QString preferencesPath()
{
    static std::unique_ptr<QTemporaryDir> dir;
    if (!dir) {
        const QString base = QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                ? QStringLiteral("/dev/shm/launcher-fuzz-XXXXXX")
                : QDir::tempPath() + QStringLiteral("/launcher-fuzz-XXXXXX");
        dir = std::make_unique<QTemporaryDir>(base);
    }
    return dir->filePath(QStringLiteral("preferences.json"));
}

// Every control flipped or moved, so the save writes whatever it can.
ControlStates changeEverything(ControlStates states, size_t seed)
{
    for (CheckControl *box :
         {&states.music, &states.sfx, &states.weakDisplay, &states.discord, &states.discordDetail,
          &states.screenshotToPicsFolder, &states.altGraphics})
        box->checked = !box->checked;
    if (states.texQuality.hasEntries)
        states.texQuality.index = int(seed % size_t(texQualityEntries().size()));
    if (states.resolutionMult.hasEntries)
        states.resolutionMult.index = int(seed % size_t(resolutionMultEntries().size()));
    return states;
}

// No whitespace between tokens; strings are kept as the player wrote them.
bool isCompact(const QByteArray &json)
{
    bool inString = false;
    for (int i = 0; i < json.size(); ++i) {
        const char c = json.at(i);
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            return false;
        }
    }
    return true;
}

bool sameJson(const QVariant &a, const QVariant &b)
{
    return QJsonValue::fromVariant(a) == QJsonValue::fromVariant(b);
}

// What no control writes: unknown keys, and owned keys holding an object or array (their
// controls are disabled and leave them as read).
QVariantMap notWrittenByControls(QVariantMap prefs)
{
    for (const QString &key : ownedKeys) {
        const int type = prefs.value(key).userType();
        if (type != QMetaType::QVariantMap && type != QMetaType::QVariantList)
            prefs.remove(key);
    }
    return prefs;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString path = preferencesPath();
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "the scratch file opens");
        file.write(reinterpret_cast<const char *>(data), qint64(size));
    }

    const PreferencesLoad first = loadPreferences(path);
    const ControlStates shown
            = first.documentRead ? controlStatesFromPreferences(first.prefs) : ControlStates();
    const ControlStates chosen = changeEverything(shown, size);
    const QVariantMap saved = applyControlStates(first.prefs, chosen);
    FUZZ_CHECK(!savePreferences(path, saved, first.text), "the save succeeds");

    const PreferencesLoad second = loadPreferences(path);
    FUZZ_CHECK(second.documentRead, "what Save wrote reads back");
    FUZZ_CHECK(second.text.startsWith('{') && second.text.endsWith('}'), "Save writes one object");
    FUZZ_CHECK(isCompact(second.text), "Save writes the compact form");
    FUZZ_CHECK(second.prefs.size() == saved.size(), "no key lost or added by writing");

    for (auto it = first.prefs.cbegin(); it != first.prefs.cend(); ++it) {
        FUZZ_CHECK(second.prefs.contains(it.key()), "no key is dropped");
        if (!ownedKeys.contains(it.key()))
            FUZZ_CHECK(sameJson(second.prefs.value(it.key()), it.value()),
                       "a key the dialog does not own keeps its value");
    }
    for (auto it = second.prefs.cbegin(); it != second.prefs.cend(); ++it)
        FUZZ_CHECK(first.prefs.contains(it.key()) || ownedKeys.contains(it.key()),
                   "only owned keys are added");
    for (const QString &key : ownedKeys) {
        if (second.prefs.contains(key) && !sameJson(second.prefs.value(key), saved.value(key)))
            FUZZ_CHECK(false, "an owned key holds what the controls chose");
    }

    // Their text, taken from each file, is the same.
    FUZZ_CHECK(serializePreferences(notWrittenByControls(first.prefs), first.text)
                       == serializePreferences(notWrittenByControls(second.prefs), second.text),
               "values the dialog does not own keep their text");
    // A save that changes nothing writes the same bytes again.
    FUZZ_CHECK(serializePreferences(second.prefs, second.text) == second.text,
               "a second save is byte for byte the first");
    return 0;
}
