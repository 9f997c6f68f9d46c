// The download journal as the next login reads it: only what a request may safely carry back.

#include "testhelpers.h"
#include "transferjournal.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

// Two tests are fed from tables: one asks isValidator() directly, the other goes through load(),
// which uses the same check on entries read from disk. The last test writes a journal and reads it
// back.
class TestTransferJournal : public QObject
{
    Q_OBJECT

private slots:
    void validators_data();
    void validators();
    void entriesThatAreForgotten_data();
    void entriesThatAreForgotten();
    void savedAndLoadedAgain();
};

// These rows pin the expression in isValidator(): a strong tag in quotes or one of the three HTTP
// date forms, matched over the whole text.
void TestTransferJournal::validators_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("strong entity tag") << QByteArray("\"5f3a-1c9\"") << true;
    // A tag may have nothing between its quotes, so the two quotes alone are valid.
    QTest::newRow("empty entity tag") << QByteArray("\"\"") << true;
    QTest::newRow("weak entity tag") << QByteArray("W/\"5f3a\"") << false;
    QTest::newRow("IMF date") << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT") << true;
    QTest::newRow("RFC 850 date") << QByteArray("Sunday, 06-Nov-94 08:49:37 GMT") << true;
    // asctime pads a day below 10 with a space, hence the two spaces before the 6.
    QTest::newRow("asctime date") << QByteArray("Sun Nov  6 08:49:37 1994") << true;
    QTest::newRow("header injection") << QByteArray("\"a\"\r\nX-Evil: 1") << false;
    // Catches an end anchor that tolerates one final line break, as $ does in this regular
    // expression dialect.
    QTest::newRow("line feed after a tag") << QByteArray("\"a\"\n") << false;
    // The text begins and ends with a quote, but a third one inside would end the tag early for
    // whoever parses the header.
    QTest::newRow("quote inside") << QByteArray("\"a\"b\"") << false;
    QTest::newRow("unquoted") << QByteArray("abc") << false;
    QTest::newRow("nothing") << QByteArray() << false;
    // 300 letters and two quotes make 302 bytes, over the limit of 256, although the form is
    // right.
    QTest::newRow("very long") << "\"" + QByteArray(300, 'a') + "\"" << false;
}

void TestTransferJournal::validators()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QCOMPARE(TransferJournal::isValidator(text), valid);
}

// Each row after the first spoils one field of the sound entry, so a kept value of false is due to
// that field alone.
void TestTransferJournal::entriesThatAreForgotten_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("validator");
    QTest::addColumn<QString>("stem");
    QTest::addColumn<bool>("kept");
    QTest::newRow("sound") << "./data/a.bin"
                           << "\"v1\""
                           << "0123abcd" << true;
    QTest::newRow("validator with a line break") << "./data/a.bin"
                                                 << "\"v1\"\r\nRange: bytes=0-"
                                                 << "0123abcd" << false;
    QTest::newRow("no stem: a launcher that staged beside the file") << "./data/a.bin"
                                                                     << "\"v1\""
                                                                     << "" << false;
    // The stem becomes part of a file name in the staging folder, so one with path separators
    // could point outside it.
    QTest::newRow("stem that names a path") << "./data/a.bin"
                                            << "\"v1\""
                                            << "../../x" << false;
    // It starts with "./" as it should, but its first segment is "..", which isLocalPath()
    // refuses.
    QTest::newRow("path that climbs out") << "./../a.bin"
                                          << "\"v1\""
                                          << "0123abcd" << false;
}

void TestTransferJournal::entriesThatAreForgotten()
{
    QFETCH(QString, path);
    QFETCH(QString, validator);
    QFETCH(QString, stem);
    QFETCH(bool, kept);

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("journal.json"));
    // Written as raw JSON and not with put() and save(), because those do not check an entry; the
    // checks under test are made in load().
    const QJsonObject entry{{"path", path},
                            {"url", "http://127.0.0.1/content/data/a.bin.qtzip"},
                            {"validator", validator},
                            {"hash", "0123456789abcdef0123456789abcdef"},
                            {"stem", stem}};
    QVERIFY(TestSupport::writeWholeFile(
            file, QJsonDocument(QJsonObject{{"files", QJsonArray{entry}}}).toJson()));
    TransferJournal journal;
    journal.load(file);
    // load() reports nothing about what it drops, so a refused entry shows only by find() giving
    // null.
    QCOMPARE(journal.find(path) != nullptr, kept);
}

void TestTransferJournal::savedAndLoadedAgain()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("journal.json"));
    TransferJournal journal;
    // The file does not exist yet. Loading still matters, since it gives the journal the path that
    // save() writes to.
    journal.load(file);
    QVERIFY(journal.isEmpty());
    journal.put(QStringLiteral("./a.bin"),
                {QStringLiteral("http://h/a.bin.qtzip"), "\"tag\"", QStringLiteral("00ff"),
                 QStringLiteral("89abcdef")});
    QVERIFY(journal.save());
    // A second journal makes sure the values compared come from the file and not from the first
    // one's memory.
    TransferJournal again;
    again.load(file);
    // The pointer refers into the journal and is used only before the remove() below, which ends
    // its life.
    const TransferJournal::Entry *entry = again.find(QStringLiteral("./a.bin"));
    QVERIFY(entry);
    QCOMPARE(entry->validator, QByteArray("\"tag\""));
    QCOMPARE(entry->stem, QStringLiteral("89abcdef"));
    // Empty, it leaves no file behind.
    QVERIFY(again.remove(QStringLiteral("./a.bin")));
    // remove() changes only the memory, so it takes this save() to delete the file.
    QVERIFY(again.save());
    QVERIFY(!QFile::exists(file));
}

QTEST_GUILESS_MAIN(TestTransferJournal)
#include "tst_transferjournal.moc"
