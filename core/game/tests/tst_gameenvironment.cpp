/*
 * Checks the exact names, values and order of the variables built for the game, then that applying
 * them leaves the process environment in the same state. The test changes the real environment of
 * its own process, PATH included. QtTest therefore runs init() before and cleanup() after every
 * data row: the first saves the current values, the second puts them back, and no row sees what
 * another one set.
 */
#include "gameenvironment.h"

#include <QtTest>

namespace {

// Has to name every variable gameEnvironment() returns: one left out here would be neither saved
// nor restored, and would leak into the next row.
const QList<QByteArray> gameVariables{"VXR_PLAYCOOKIE", "VXR_GAMESERVER", "QMR_PLAYCOOKIE",
                                      "QMR_GAMESERVER", "PATH"};

} // namespace

class TestGameEnvironment : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void variables_data();
    void variables();

private:
    // The test process's own values: PATH above all must come back for later tests.
    QList<QPair<QByteArray, QByteArray>> saved;
};

void TestGameEnvironment::init()
{
    // The same test object serves all rows, so the list still holds the values saved for the
    // previous one.
    saved.clear();
    for (const QByteArray &name : gameVariables) {
        // A variable that is not set is not recorded, so cleanup() leaves it unset instead of
        // giving it an empty value.
        if (qEnvironmentVariableIsSet(name.constData()))
            saved.append({name, qgetenv(name.constData())});
    }
}

void TestGameEnvironment::cleanup()
{
    // Everything is removed first, so a variable that was unset before the row does not keep the
    // value the row gave it.
    for (const QByteArray &name : gameVariables)
        qunsetenv(name.constData());
    for (const auto &variable : qAsConst(saved))
        qputenv(variable.first.constData(), variable.second);
}

void TestGameEnvironment::variables_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QByteArray>("systemRoot");
    QTest::addColumn<QByteArray>("cookie");
    QTest::addColumn<QByteArray>("path");

    QTest::newRow("plain user") << "player"
                                << "tok123"
                                << "play.example.test:7000" << QByteArray("C:\\Windows")
                                << QByteArray("player:tok123")
                                << QByteArray("C:\\Windows\\System32;C:\\Windows");
    // Nothing is escaped: "pla:yer" and "t:ok" are joined by one more colon into "pla:yer:t:ok".
    QTest::newRow("user with a colon, passed unchanged")
            << "pla:yer"
            << "t:ok"
            << "10.0.0.1" << QByteArray("C:\\Windows") << QByteArray("pla:yer:t:ok")
            << QByteArray("C:\\Windows\\System32;C:\\Windows");
    QTest::newRow("spaces kept, nothing trimmed")
            << " player "
            << "tok"
            << "server" << QByteArray("D:\\WIN") << QByteArray(" player :tok")
            << QByteArray("D:\\WIN\\System32;D:\\WIN");
    QTest::newRow("non-ASCII user in UTF-8")
            << QString::fromUtf8("Jörg") << "tok"
            << "server" << QByteArray("C:\\Windows") << QByteArray("J\xc3\xb6rg:tok")
            << QByteArray("C:\\Windows\\System32;C:\\Windows");
    // The row in which applyEnvironment() has to remove variables: both server values are empty,
    // while the cookies and PATH are set as usual.
    QTest::newRow("empty game server")
            << "player"
            << "tok"
            << "" << QByteArray("C:\\Windows") << QByteArray("player:tok")
            << QByteArray("C:\\Windows\\System32;C:\\Windows");
    // Without a root the separators still remain, so PATH is not empty and is set, not removed.
    QTest::newRow("SystemRoot unset")
            << "player"
            << "tok"
            << "server" << QByteArray() << QByteArray("player:tok") << QByteArray("\\System32;");
}

void TestGameEnvironment::variables()
{
    QFETCH(QString, user);
    QFETCH(QString, token);
    QFETCH(QString, server);
    QFETCH(QByteArray, systemRoot);
    QFETCH(QByteArray, cookie);
    QFETCH(QByteArray, path);

    const EnvironmentVariables variables = gameEnvironment(user, token, server, systemRoot);
    const EnvironmentVariables expected{{"VXR_PLAYCOOKIE", cookie},
                                        {"VXR_GAMESERVER", server.toUtf8()},
                                        {"QMR_PLAYCOOKIE", cookie},
                                        {"QMR_GAMESERVER", server.toUtf8()},
                                        {"PATH", path}};
    // Lists compare element by element, so a changed order fails here as well.
    QCOMPARE(variables, expected);

    // Stale values from an earlier launch must not survive an empty game server.
    qputenv("VXR_GAMESERVER", "stale");
    qputenv("QMR_GAMESERVER", "stale");
    applyEnvironment(variables);
    for (const auto &variable : expected) {
        const char *name = variable.first.constData();
        if (variable.second.isEmpty()) {
            // qgetenv() gives an empty array for an unset variable and for an empty one alike, so
            // presence is asked for separately.
            QVERIFY2(!qEnvironmentVariableIsSet(name),
                     qPrintable(
                             QStringLiteral("%1 is still set to \"%2\"")
                                     .arg(QLatin1String(name), QString::fromUtf8(qgetenv(name)))));
        } else {
            QVERIFY2(qEnvironmentVariableIsSet(name), name);
            QCOMPARE(qgetenv(name), variable.second);
        }
    }
}

QTEST_GUILESS_MAIN(TestGameEnvironment)
#include "tst_gameenvironment.moc"
