/*
 * Checks that reading a preferences file, turning it into control states and saving it again
 * writes exactly the expected bytes. The main path is roundTrip(): loadPreferences() gives a map,
 * the file's text and a flag telling whether a document was read; controlStatesFromPreferences()
 * or formStates() supplies the controls; applyControlStates() puts them back into the map and
 * savePreferences() writes it. Tables of rows drive that path and the value conversions, while
 * other tests change control states by hand and compare the result of serializePreferences().
 * Tests that touch the disk make their own temporary folder, so no row sees a file left by
 * another.
 */
#include "preferences.h"
#include "testhelpers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::readWholeFile;
using TestSupport::writeWholeFile;

namespace {

// What a fresh dialog shows before it reads anything: four boxes ticked, both lists empty.
ControlStates formStates()
{
    // Nothing here sets enabled or fills a list. The controls therefore keep their default enabled
    // state, and a save from this form writes seven keys: the two lists have no entry to write.
    // The engine box stays unticked, which is why freshFile has "primary" for loadDisplay.
    ControlStates states;
    states.music.checked = true;
    states.sfx.checked = true;
    states.discord.checked = true;
    states.screenshotToPicsFolder.checked = true;
    return states;
}

// The dialog's own values, written when the file was missing or unreadable.
const QByteArray freshFile = R"({"discord":true,"discordDetail":false,"loadDisplay":"primary",)"
                             R"("music":true,"screenshotToPicsFolder":true,"sfx":true,)"
                             R"("weakDisplay":false})";

// Load, leave every control as the dialog would show it, save: the file as Save writes it.
QByteArray roundTrip(const QString &path, bool *documentRead = nullptr)
{
    const PreferencesLoad load = loadPreferences(path);
    // The flag, not the map, picks the source of the control states. A file holding {} also gives
    // an empty map, yet it counts as read and must not be filled with the form's values.
    if (documentRead)
        *documentRead = load.documentRead;
    const ControlStates states
            = load.documentRead ? controlStatesFromPreferences(load.prefs) : formStates();
    // A Problem that converts to true means the save failed. Its text is returned in place of the
    // file's bytes, so the caller's comparison fails and shows the reason. The loaded text is
    // passed along because the map holds numbers as values: it can't tell 1.0 from 1, and the text
    // can.
    if (const Problem problem
        = savePreferences(path, applyControlStates(load.prefs, states), load.text))
        return QByteArray("<save failed: ") + problem.text.toUtf8() + '>';
    return readWholeFile(path);
}

// Input that does not parse, or whose top level is not an object, gives an empty map and no error.
// A caller that builds its JSON from pieces has to check the size itself.
QVariantMap parse(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).toVariant().toMap();
}

// The order is a contract with the table of eachKeyDrivesItsOwnControl(), whose control column is
// a position in this list: 0 to 5 are plain check boxes, 6 is the engine box, 7 and 8 are the
// lists. Moving an entry means changing that table and its switch too.
QVector<bool> enabledFlags(const ControlStates &s)
{
    return {s.music.enabled,       s.sfx.enabled,           s.weakDisplay.enabled,
            s.discord.enabled,     s.discordDetail.enabled, s.screenshotToPicsFolder.enabled,
            s.altGraphics.enabled, s.texQuality.enabled,    s.resolutionMult.enabled};
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data is not a test itself: it fills a
// table, and the slot of the same name without the ending runs once for each row. QFETCH finds a
// column by its name and type, so both must match between the two slots. A failed check leaves the
// slot at once, but the remaining rows still run.
class tst_Preferences : public QObject
{
    Q_OBJECT

private slots:
    void loadAndSave_data();
    void loadAndSave();
    void eachKeyDrivesItsOwnControl_data();
    void eachKeyDrivesItsOwnControl();
    void valueConversion_data();
    void valueConversion();
    void valuesNotWrittenKeepTheirText_data();
    void valuesNotWrittenKeepTheirText();
    void playerChoicesAreWritten();
    void disabledControlsKeepTheirKeys();
    void emptyListsAddNoKey();
    void listEntries();
    void saveReplacesTheWholeFile();
    void saveReportsFailure();
};

void tst_Preferences::loadAndSave_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("content");
    // Kept apart from the expected bytes so that a row also pins which way the load went: false
    // leads to the form's values, true to the controls derived from the file.
    QTest::addColumn<bool>("documentRead");
    QTest::addColumn<QByteArray>("expected");

    // From here to the bare string, nothing usable is read: the file is absent, has no content, is
    // broken, or has a top level that is neither object nor array. All of these rows must end in
    // the same seven default keys.
    QTest::newRow("absent") << false << QByteArray() << false << freshFile;
    QTest::newRow("empty file") << true << QByteArray() << false << freshFile;
    QTest::newRow("blank file") << true << QByteArray(" \r\n\t") << false << freshFile;
    QTest::newRow("invalid JSON") << true << QByteArray(R"({"music":false,)") << false << freshFile;
    QTest::newRow("JSON null") << true << QByteArray("null") << false << freshFile;
    QTest::newRow("bare string") << true << QByteArray(R"("music")") << false << freshFile;
    // A document was read but has no keys, so all controls are disabled and the save adds nothing.
    // An array at the top level also counts as read, yet it has no keys to offer, so its content
    // is replaced by {}.
    QTest::newRow("{}") << true << QByteArray("{}") << true << QByteArray("{}");
    QTest::newRow("array") << true << QByteArray(R"([{"music":false}])") << true
                           << QByteArray("{}");

    // The values survive, the layout does not: a save writes compact JSON with its keys sorted,
    // because the map they pass through is ordered by key.
    QTest::newRow("complete file, spaced and unsorted")
            << true
            << QByteArray("{\n  \"music\": false,\n  \"sfx\": true,\n  \"weakDisplay\": true,\n"
                          "  \"discord\": false,\n  \"discordDetail\": true,\n"
                          "  \"screenshotToPicsFolder\": false,\n  \"loadDisplay\": \"alt\",\n"
                          "  \"texQuality\": \"medium\",\n  \"resolutionMult\": 0.6\n}\n")
            << true
            << QByteArray(R"({"discord":false,"discordDetail":true,"loadDisplay":"alt",)"
                          R"("music":false,"resolutionMult":0.6,"screenshotToPicsFolder":false,)"
                          R"("sfx":true,"texQuality":"medium","weakDisplay":true})");
    // Keys without a control must pass through at any depth. Objects are sorted inside as well, so
    // "a" moves before "b" within "zz", while the array keeps its order.
    QTest::newRow("unknown keys, nested")
            << true
            << QByteArray(R"({"zz":{"b":[1,2.5,"x",null,{"k":true}],"a":{}},"music":false,)"
                          R"("aa":-3,"name":"Ünïcode ✓"})")
            << true
            << QByteArray(R"({"aa":-3,"music":false,"name":"Ünïcode ✓",)"
                          R"("zz":{"a":{},"b":[1,2.5,"x",null,{"k":true}]}})");

    // One key per row, so the output shows what its control made of the value. For loadDisplay the
    // exact text "primary" is kept and other scalars, null included, become "alt". For texQuality
    // the lower-case names count and other scalars give "max", so "High" ends as "max" and not as
    // "high". For resolutionMult a value of 1 stays, 0.8 and even 1.5 become 0.75, and 0.7 and 0.5
    // become 0.6; text is read as a number first, so "max" counts as 0 and gives 0.6.
    const struct
    {
        const char *name;
        const char *in;
        const char *out;
    } keys[] = {
            {"loadDisplay PRIMARY", R"({"loadDisplay":"PRIMARY"})", R"({"loadDisplay":"alt"})"},
            {"loadDisplay primary", R"({"loadDisplay":"primary"})", R"({"loadDisplay":"primary"})"},
            {"loadDisplay other text", R"({"loadDisplay":"vulkan"})", R"({"loadDisplay":"alt"})"},
            {"loadDisplay null", R"({"loadDisplay":null})", R"({"loadDisplay":"alt"})"},
            {"loadDisplay number", R"({"loadDisplay":0})", R"({"loadDisplay":"alt"})"},
            {"loadDisplay array", R"({"loadDisplay":["primary"]})",
             R"({"loadDisplay":["primary"]})"},
            {"texQuality High", R"({"texQuality":"High"})", R"({"texQuality":"max"})"},
            {"texQuality high", R"({"texQuality":"high"})", R"({"texQuality":"high"})"},
            {"texQuality medium", R"({"texQuality":"medium"})", R"({"texQuality":"medium"})"},
            {"texQuality low", R"({"texQuality":"low"})", R"({"texQuality":"low"})"},
            {"texQuality number", R"({"texQuality":2})", R"({"texQuality":"max"})"},
            {"texQuality boolean", R"({"texQuality":true})", R"({"texQuality":"max"})"},
            {"texQuality null", R"({"texQuality":null})", R"({"texQuality":"max"})"},
            {"texQuality object", R"({"texQuality":{"level":"low"}})",
             R"({"texQuality":{"level":"low"}})"},
            {"resolutionMult 0.8", R"({"resolutionMult":0.8})", R"({"resolutionMult":0.75})"},
            {"resolutionMult 1.5", R"({"resolutionMult":1.5})", R"({"resolutionMult":0.75})"},
            {"resolutionMult 0.5", R"({"resolutionMult":0.5})", R"({"resolutionMult":0.6})"},
            {"resolutionMult 0.7", R"({"resolutionMult":0.7})", R"({"resolutionMult":0.6})"},
            {"resolutionMult 1", R"({"resolutionMult":1})", R"({"resolutionMult":1})"},
            {"resolutionMult 1.0", R"({"resolutionMult":1.0})", R"({"resolutionMult":1})"},
            {"resolutionMult 0.75", R"({"resolutionMult":0.75})", R"({"resolutionMult":0.75})"},
            {"resolutionMult text 0.75", R"({"resolutionMult":"0.75"})",
             R"({"resolutionMult":0.75})"},
            {"resolutionMult text 1", R"({"resolutionMult":"1"})", R"({"resolutionMult":1})"},
            {"resolutionMult other text", R"({"resolutionMult":"max"})",
             R"({"resolutionMult":0.6})"},
            {"resolutionMult true", R"({"resolutionMult":true})", R"({"resolutionMult":1})"},
            {"resolutionMult false", R"({"resolutionMult":false})", R"({"resolutionMult":0.6})"},
            {"resolutionMult null", R"({"resolutionMult":null})", R"({"resolutionMult":null})"},
            {"resolutionMult array", R"({"resolutionMult":[1]})", R"({"resolutionMult":[1]})"},
            {"music no", R"({"music":"no"})", R"({"music":true})"},
            {"music empty text", R"({"music":""})", R"({"music":false})"},
            {"music text 0", R"({"music":"0"})", R"({"music":false})"},
            {"music text false", R"({"music":"false"})", R"({"music":false})"},
            {"music text FALSE", R"({"music":"FALSE"})", R"({"music":false})"},
            {"music text true", R"({"music":"true"})", R"({"music":true})"},
            {"music number 0", R"({"music":0})", R"({"music":false})"},
            {"music number 3", R"({"music":3})", R"({"music":true})"},
            // The toolkit rounds a number to the nearest integer before asking for zero.
            {"music number 0.4", R"({"music":0.4})", R"({"music":false})"},
            {"music number -0.6", R"({"music":-0.6})", R"({"music":true})"},
            {"music null", R"({"music":null})", R"({"music":null})"},
            {"music array", R"({"music":[true]})", R"({"music":[true]})"},
            {"music object", R"({"music":{"on":false}})", R"({"music":{"on":false}})"},
            {"sfx text", R"({"sfx":"off"})", R"({"sfx":true})"},
            {"weakDisplay null", R"({"weakDisplay":null})", R"({"weakDisplay":null})"},
            {"discord number", R"({"discord":0})", R"({"discord":false})"},
            {"discordDetail true, music absent", R"({"discordDetail":true})",
             R"({"discordDetail":true})"},
            {"screenshotToPicsFolder text", R"({"screenshotToPicsFolder":"False"})",
             R"({"screenshotToPicsFolder":false})"},
    };
    // The check box rows follow QVariant's rules for text: empty, "0" and "false" in any case are
    // false, other text is true, so "no" and "off" tick the box. Arrays and objects disable a
    // control, and their key comes back unchanged. Null does the same for check boxes and
    // resolutionMult, but not for loadDisplay and texQuality, which read it as an ordinary unknown
    // value.
    for (const auto &row : keys)
        QTest::newRow(row.name) << true << QByteArray(row.in) << true << QByteArray(row.out);
}

void tst_Preferences::loadAndSave()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, content);
    QFETCH(bool, documentRead);
    QFETCH(QByteArray, expected);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    if (present)
        QVERIFY2(writeWholeFile(path, content), "could not write the starting file");

    // Starts as the opposite of what the later loop needs, and roundTrip() sets it on each call,
    // so a stale true can't hide a failed load.
    bool read = false;
    const QByteArray written = roundTrip(path, &read);
    QCOMPARE(read, documentRead);
    // Compared by hand instead of with QCOMPARE so that the message shows both texts whole, with
    // non-ASCII characters readable.
    QVERIFY2(written == expected,
             qPrintable(QStringLiteral("wrote %1, expected %2")
                                .arg(QString::fromUtf8(written), QString::fromUtf8(expected))));

    // What one Save wrote, every later Save writes again.
    for (int save = 2; save <= 3; ++save) {
        // Each pass starts from the file the previous one wrote. For 0.8 the first save gives
        // 0.75, and 0.75 must then map to itself. The file must also be read back now, even in
        // rows where the first load found nothing.
        const QByteArray again = roundTrip(path, &read);
        QVERIFY2(read, "the file just written was not read back");
        QVERIFY2(again == expected,
                 qPrintable(QStringLiteral("save %1 wrote %2, expected %3")
                                    .arg(save)
                                    .arg(QString::fromUtf8(again), QString::fromUtf8(expected))));
    }
    // Hidden and system files are listed too, so a temporary file left over from a save would show
    // up here.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList{QStringLiteral("preferences.json")});
}

void tst_Preferences::eachKeyDrivesItsOwnControl_data()
{
    // Each value is chosen so that the test can turn it into a different one: ticked boxes become
    // unticked, "alt" becomes "primary", and the lists start at their last entry, "low" and 0.6.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("control"); // position in enabledFlags()

    QTest::newRow("music") << "music" << QVariant(true) << 0;
    QTest::newRow("sfx") << "sfx" << QVariant(true) << 1;
    QTest::newRow("weakDisplay") << "weakDisplay" << QVariant(true) << 2;
    QTest::newRow("discord") << "discord" << QVariant(true) << 3;
    QTest::newRow("discordDetail") << "discordDetail" << QVariant(true) << 4;
    QTest::newRow("screenshotToPicsFolder") << "screenshotToPicsFolder" << QVariant(true) << 5;
    QTest::newRow("loadDisplay") << "loadDisplay" << QVariant(QStringLiteral("alt")) << 6;
    QTest::newRow("texQuality") << "texQuality" << QVariant(QStringLiteral("low")) << 7;
    QTest::newRow("resolutionMult") << "resolutionMult" << QVariant(0.6) << 8;
}

void tst_Preferences::eachKeyDrivesItsOwnControl()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(int, control);

    // With a single key in the map the other eight controls find nothing to show and must be
    // disabled. If two controls read the same key, or one read the wrong key, the flags would
    // differ from the expected list.
    QVariantMap prefs{{key, value}};
    const ControlStates states = controlStatesFromPreferences(prefs);
    QVector<bool> expected(9, false);
    expected[control] = true;
    QCOMPARE(enabledFlags(states), expected);

    // Turning only that control over and saving must change only that key.
    ControlStates changed = states;
    // The cases must follow the order of enabledFlags(). For the lists the new index has to differ
    // from the loaded one: texQuality goes from 3 to 1, resolutionMult from 2 to 0.
    switch (control) {
    case 0:
        changed.music.checked = false;
        break;
    case 1:
        changed.sfx.checked = false;
        break;
    case 2:
        changed.weakDisplay.checked = false;
        break;
    case 3:
        changed.discord.checked = false;
        break;
    case 4:
        changed.discordDetail.checked = false;
        break;
    case 5:
        changed.screenshotToPicsFolder.checked = false;
        break;
    case 6:
        changed.altGraphics.checked = false;
        break;
    case 7:
        changed.texQuality.index = 1;
        break;
    case 8:
        changed.resolutionMult.index = 0;
        break;
    }
    const QVariantMap written = applyControlStates(prefs, changed);
    // A disabled control must not add its key, so the map still has exactly the one it started
    // with.
    QCOMPARE(written.keys(), QStringList{key});
    // These are the saved forms of the changes made in the switch: index 1 of texQuality is "high"
    // and index 0 of resolutionMult is 1.0. The unticked engine box is saved as text, not as
    // false.
    const QVariant expectedValue = control < 6 ? QVariant(false)
            : control == 6                     ? QVariant(QStringLiteral("primary"))
            : control == 7                     ? QVariant(QStringLiteral("high"))
                                               : QVariant(1.0);
    QCOMPARE(written.value(key), expectedValue);
}

void tst_Preferences::valueConversion_data()
{
    // How each kind of JSON value reads for a check box, the engine box and the two lists.
    QTest::addColumn<QByteArray>("json");
    // The usable columns say whether the control is enabled. Where one is false, the column beside
    // it is a filler, false or -1, and is not compared.
    QTest::addColumn<bool>("boxUsable");
    QTest::addColumn<bool>("boxChecked");
    QTest::addColumn<bool>("engineUsable");
    QTest::addColumn<bool>("engineAlt");
    QTest::addColumn<bool>("texUsable");
    QTest::addColumn<int>("texIndex");
    QTest::addColumn<bool>("scaleUsable");
    QTest::addColumn<int>("scaleIndex");

    // As a number true is 1, so the scale list picks entry 0, and false is 0, which picks the last
    // entry. The texture list knows names alone and falls back to entry 0.
    QTest::newRow("true") << QByteArray("true") << true << true << true << true << true << 0 << true
                          << 0;
    QTest::newRow("false") << QByteArray("false") << true << false << true << true << true << 0
                           << true << 2;
    QTest::newRow("0") << QByteArray("0") << true << false << true << true << true << 0 << true
                       << 2;
    // The same value reads differently for each control: the box rounds 0.75 to 1 and is ticked,
    // while the scale list finds it as entry 1.
    QTest::newRow("0.75") << QByteArray("0.75") << true << true << true << true << true << 0 << true
                          << 1;
    QTest::newRow("\"low\"") << QByteArray("\"low\"") << true << true << true << true << true << 3
                             << true << 2;
    QTest::newRow("\"primary\"") << QByteArray("\"primary\"") << true << true << true << false
                                 << true << 0 << true << 2;
    QTest::newRow("\"\"") << QByteArray("\"\"") << true << false << true << true << true << 0
                          << true << 2;
    QTest::newRow("\"1\"") << QByteArray("\"1\"") << true << true << true << true << true << 0
                           << true << 0;
    // Null is where the controls part ways: the check box and the scale list are disabled, but the
    // engine box is usable and ticked, and the texture list is usable at entry 0.
    QTest::newRow("null") << QByteArray("null") << false << false << true << true << true << 0
                          << false << -1;
    QTest::newRow("array") << QByteArray("[]") << false << false << false << false << false << -1
                           << false << -1;
    QTest::newRow("object") << QByteArray("{}") << false << false << false << false << false << -1
                            << false << -1;
}

void tst_Preferences::valueConversion()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, boxUsable);
    QFETCH(bool, boxChecked);
    QFETCH(bool, engineUsable);
    QFETCH(bool, engineAlt);
    QFETCH(bool, texUsable);
    QFETCH(int, texIndex);
    QFETCH(bool, scaleUsable);
    QFETCH(int, scaleIndex);

    // The same JSON text is placed under four keys, one for each kind of control, and
    // discordDetail stands for the plain check boxes. If a row's text broke the JSON, the map
    // would be empty, and the size check below would catch it before the flags are compared.
    const QVariantMap prefs
            = parse(R"({"discordDetail":)" + json + R"(,"loadDisplay":)" + json
                    + R"(,"texQuality":)" + json + R"(,"resolutionMult":)" + json + "}");
    QCOMPARE(prefs.size(), 4);
    const ControlStates s = controlStatesFromPreferences(prefs);

    QCOMPARE(s.discordDetail.enabled, boxUsable);
    if (boxUsable)
        QCOMPARE(s.discordDetail.checked, boxChecked);
    QCOMPARE(s.altGraphics.enabled, engineUsable);
    if (engineUsable)
        QCOMPARE(s.altGraphics.checked, engineAlt);
    QCOMPARE(s.texQuality.enabled, texUsable);
    // A list gets entries exactly when its key is usable. An empty list is what keeps a save from
    // writing an index that means nothing.
    QCOMPARE(s.texQuality.hasEntries, texUsable);
    if (texUsable)
        QCOMPARE(s.texQuality.index, texIndex);
    QCOMPARE(s.resolutionMult.enabled, scaleUsable);
    QCOMPARE(s.resolutionMult.hasEntries, scaleUsable);
    if (scaleUsable)
        QCOMPARE(s.resolutionMult.index, scaleIndex);
}

void tst_Preferences::valuesNotWrittenKeepTheirText_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("expected");

    // A double has 53 bits for the digits, so this number would come back as 123456789012345680 if
    // it were converted on the way.
    QTest::newRow("integer beyond a double") << QByteArray(R"({"id":123456789012345678})")
                                             << QByteArray(R"({"id":123456789012345678})");
    QTest::newRow("1.0 and -0.0") << QByteArray(R"({"zoom":1.0,"tilt":-0.0})")
                                  << QByteArray(R"({"tilt":-0.0,"zoom":1.0})");
    QTest::newRow("exponents and long fractions")
            << QByteArray(R"({"a":1E+2,"b":-2.50e-3,"c":0.10000000000000000555})")
            << QByteArray(R"({"a":1E+2,"b":-2.50e-3,"c":0.10000000000000000555})");
    QTest::newRow("string escapes") << QByteArray(R"({"path":"C:\/games\u00e9\t"})")
                                    << QByteArray(R"({"path":"C:\/games\u00e9\t"})");
    // Spaces between tokens go and keys are sorted at each level, but 1.50 keeps its zero and the
    // 20-digit integer keeps its last digit.
    QTest::newRow("nested: compact and sorted, numbers as written")
            << QByteArray("{ \"hud\" : { \"z\" : [ 1.50 , { \"y\":2.0, \"x\":null } ] ,\n"
                          "\t\"a\" : 10000000000000000001 } }")
            << QByteArray(R"({"hud":{"a":10000000000000000001,"z":[1.50,{"x":null,"y":2.0}]}})");
    // The toolkit reads a raw line break inside a string; it stays as the file had it.
    QTest::newRow("raw control character inside a string")
            << QByteArray("{\"note\" : \"two\nlines\"}") << QByteArray("{\"note\":\"two\nlines\"}");
    QTest::newRow("repeated key: the last one counts")
            << QByteArray(R"({"k":1.0,"k":2.0})") << QByteArray(R"({"k":2.0})");
    // The repeated key changes from an object to an array, and another repeat sits one level down.
    // The text kept for a key must belong to its last value, not to the first one met.
    QTest::newRow("repeated key replacing a nested value")
            << QByteArray(R"({"k":{},"n":{"x":1,"x":[2.0]},"k":[3.0]})")
            << QByteArray(R"({"k":[3.0],"n":{"x":[2.0]}})");
    // An array can't be shown in the scale list, so the control is disabled and 1.0 and 1e0 stay
    // as written. As a plain 1.0 the same key would be saved as 1.
    QTest::newRow("disabled control's key as read")
            << QByteArray(R"({"resolutionMult":[1.0, 1e0],"music":{"on":1.0}})")
            << QByteArray(R"({"music":{"on":1.0},"resolutionMult":[1.0,1e0]})");
    QTest::newRow("beside keys the controls rewrite")
            << QByteArray(R"({"music":0,"resolutionMult":0.8,"seed":18446744073709551615})")
            << QByteArray(R"({"music":false,"resolutionMult":0.75,"seed":18446744073709551615})");
}

void tst_Preferences::valuesNotWrittenKeepTheirText()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, expected);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    QVERIFY(writeWholeFile(path, content));
    // The second pass reads what the first one wrote, so the spelling has to survive a file that
    // is already compact and sorted.
    for (int save = 1; save <= 2; ++save) {
        bool read = false;
        const QByteArray written = roundTrip(path, &read);
        QVERIFY(read);
        QVERIFY2(written == expected,
                 qPrintable(QStringLiteral("save %1 wrote %2, expected %3")
                                    .arg(save)
                                    .arg(QString::fromUtf8(written), QString::fromUtf8(expected))));
    }
    // The same document still, apart from what the controls wrote.
    QVariantMap before = parse(content);
    // This checks the table itself: the expected text must mean the same as the input once both
    // are parsed.
    QVariantMap after = parse(expected);
    for (const char *owned :
         {"music", "sfx", "weakDisplay", "discord", "discordDetail", "screenshotToPicsFolder",
          "loadDisplay", "texQuality", "resolutionMult"}) {
        // A scalar under a control's key may have been rewritten, as 0 to false for music, so it
        // is left out on both sides. A map or list there disables its control and must be equal.
        // Removing an absent key does nothing.
        if (before.value(owned).userType() != QMetaType::QVariantMap
            && before.value(owned).userType() != QMetaType::QVariantList) {
            before.remove(owned);
            after.remove(owned);
        }
    }
    QCOMPARE(after, before);
}

void tst_Preferences::playerChoicesAreWritten()
{
    const QVariantMap prefs = parse(
            R"({"music":true,"sfx":true,"weakDisplay":false,"discord":true,"discordDetail":false,)"
            R"("screenshotToPicsFolder":true,"loadDisplay":"primary","texQuality":"max",)"
            R"("resolutionMult":1,"other":[1,2]})");
    // All nine keys are present with plain values, so all controls are enabled and each change
    // made below has to reach the output.
    ControlStates states = controlStatesFromPreferences(prefs);
    for (CheckControl *box :
         {&states.music, &states.sfx, &states.weakDisplay, &states.discord, &states.discordDetail,
          &states.screenshotToPicsFolder, &states.altGraphics})
        box->checked = !box->checked;
    states.texQuality.index = 3;
    states.resolutionMult.index = 1;

    const QByteArray written = serializePreferences(applyControlStates(prefs, states));
    QCOMPARE(written,
             QByteArray(R"({"discord":false,"discordDetail":true,"loadDisplay":"alt",)"
                        R"("music":false,"other":[1,2],"resolutionMult":0.75,)"
                        R"("screenshotToPicsFolder":false,"sfx":false,"texQuality":"low",)"
                        R"("weakDisplay":true})"));

    states.resolutionMult.index = 2;
    states.texQuality.index = 2;
    // The comma in the searched text fixes where the number ends, so a longer form such as
    // 0.6000000000000001 would not match.
    QCOMPARE(serializePreferences(applyControlStates(prefs, states))
                     .contains(R"("resolutionMult":0.6,)"),
             true);
}

void tst_Preferences::disabledControlsKeepTheirKeys()
{
    const QByteArray file = R"({"discord":{"x":1},"discordDetail":[],"loadDisplay":[false],)"
                            R"("music":null,"resolutionMult":"fast","screenshotToPicsFolder":{},)"
                            R"("sfx":[0],"texQuality":{},"weakDisplay":null})";
    const QVariantMap prefs = parse(file);
    ControlStates states = controlStatesFromPreferences(prefs);
    // Eight values are arrays, objects or a null under a check box and disable their control.
    // "fast" is text, so the scale list stays enabled; it reads as no number, picks the last entry
    // and is saved as 0.6.
    QCOMPARE(enabledFlags(states),
             QVector<bool>({false, false, false, false, false, false, false, false, true}));

    // Whatever a disabled control happens to hold must not reach the file.
    for (CheckControl *box :
         {&states.music, &states.sfx, &states.weakDisplay, &states.discord, &states.discordDetail,
          &states.screenshotToPicsFolder, &states.altGraphics})
        box->checked = true;
    states.texQuality.hasEntries = true;
    states.texQuality.index = 1;
    QCOMPARE(serializePreferences(applyControlStates(prefs, states)),
             QByteArray(R"({"discord":{"x":1},"discordDetail":[],"loadDisplay":[false],)"
                        R"("music":null,"resolutionMult":0.6,"screenshotToPicsFolder":{},)"
                        R"("sfx":[0],"texQuality":{},"weakDisplay":null})"));
}

void tst_Preferences::emptyListsAddNoKey()
{
    ControlStates states = formStates();
    // Guards the point of this test: the list must be enabled, so that its lack of entries is the
    // one reason for writing no key.
    QVERIFY(states.texQuality.enabled && !states.texQuality.hasEntries);
    const QVariantMap written = applyControlStates(QVariantMap(), states);
    QVERIFY2(!written.contains(QStringLiteral("texQuality")),
             "an empty texture list added its key");
    QVERIFY2(!written.contains(QStringLiteral("resolutionMult")),
             "an empty scale list added its key");
    // Enabled check boxes do add their keys to an empty map, which gives the same file as a first
    // save.
    QCOMPARE(serializePreferences(written), freshFile);

    // A list without a selection leaves the key it has.
    states.resolutionMult.hasEntries = true;
    // An index of -1 points at no entry, so nothing may be looked up. The 0.5 stays although a
    // list loaded from it would select 0.6.
    states.resolutionMult.index = -1;
    const QVariantMap kept = applyControlStates({{"resolutionMult", 0.5}}, states);
    QCOMPARE(kept.value(QStringLiteral("resolutionMult")), QVariant(0.5));
}

void tst_Preferences::listEntries()
{
    QStringList texts;
    QVariantList values;
    for (const ListEntry &entry : texQualityEntries()) {
        texts << entry.text;
        values << entry.value;
    }
    // The order is part of the meaning, since control states hold an index and not a value: 3 is
    // "low" here, while 2 is already the last entry of the shorter scale list.
    QCOMPARE(texts, QStringList({"Max", "High", "Medium", "Low"}));
    QCOMPARE(values, QVariantList({"max", "high", "medium", "low"}));

    texts.clear();
    values.clear();
    for (const ListEntry &entry : resolutionMultEntries()) {
        texts << entry.text;
        values << entry.value;
    }
    QCOMPARE(texts, QStringList({"Max", "Medium", "Low"}));
    QCOMPARE(values, QVariantList({1.0, 0.75, 0.6}));
}

void tst_Preferences::saveReplacesTheWholeFile()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString path = dir.filePath(QStringLiteral("preferences.json"));

    Problem problem = savePreferences(path, {{"music", true}});
    QVERIFY2(!problem, qPrintable(problem.text));
    QCOMPARE(readWholeFile(path), QByteArray(R"({"music":true})"));
    QVERIFY2(QFileInfo(path).permissions().testFlag(QFileDevice::ReadOther),
             "the game may run as another user: the file must stay readable for others");

    // A shorter document must not leave the tail of the longer one behind.
    QVERIFY(writeWholeFile(path, QByteArray(4096, ' ') + "{}"));
    problem = savePreferences(path, {{"sfx", false}});
    QVERIFY2(!problem, qPrintable(problem.text));
    QCOMPARE(readWholeFile(path), QByteArray(R"({"sfx":false})"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList{QStringLiteral("preferences.json")});
}

void tst_Preferences::saveReportsFailure()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    // The parent folder does not exist, so the file can't be created there.
    const QString path = dir.filePath(QStringLiteral("missing/preferences.json"));

    const Problem problem = savePreferences(path, {{"music", true}});
    QCOMPARE(problem.kind, Problem::Kind::LocalFile);
    QVERIFY2(!problem.text.isEmpty(), "a failed save gave no reason");
    // The detail has to name the file concerned, while the text carries the reason.
    QVERIFY(problem.detail.contains(path));
    QVERIFY(!QFile::exists(path));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_Preferences)
#include "tst_preferences.moc"
