// The publisher's record beside a published tree, read back as it was written.

#include "publishstate.h"
#include "testhelpers.h"

#include <QtTest>

using TestSupport::writeWholeFile;

// Writes a PublishState to a scratch folder as the text toJson() gives, loads it with
// PublishState::read() and compares the two. The rows of the second test vary the file name used
// as a key, which is where escaping can go wrong. The last test gives read() a missing file, text
// that is not JSON and an older format, and expects an empty state that is not current. Each test
// has its own scratch folder, so none depends on another.
class TestPublishState : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip();
    void namesRoundTrip_data();
    void namesRoundTrip();
    void unreadableOrOlderIsNotCurrent_data();
    void unreadableOrOlderIsNotCurrent();
};

void TestPublishState::roundTrip()
{
    TestSupport::ScratchFolder dir;
    PublishState written;
    written.format = PublishState::currentFormat;
    written.chunkSize = 1048576;
    written.level = 6;
    // Above 2^53: a JSON number would come back as another seq.
    written.sequence = 9007199254740993ULL;
    // Any text does as the md5 here: it is carried along, not checked against content.
    written.packed.insert(QStringLiteral("data/world.pak"), {"0123456789abcdef", 4242, {}, {}, {}});
    QVERIFY(writeWholeFile(dir.filePath(PublishState::fileName()), written.toJson()));

    const PublishState read = PublishState::read(dir.path());
    QVERIFY(read.isCurrent());
    // As a double, 9007199254740993 rounds to 9007199254740992, so this fails if the number passes
    // through one on the way out or back.
    QCOMPARE(read.sequence, written.sequence);
    QVERIFY(read.packedWith(1048576, 6));
    // Each setting is changed alone, so a check that looked at only one of the two would be
    // caught.
    QVERIFY(!read.packedWith(1048576, 9));
    QVERIFY(!read.packedWith(65536, 6));
    QCOMPARE(read.packed.size(), 1);
    QCOMPARE(read.packed.value(QStringLiteral("data/world.pak")).md5,
             QByteArray("0123456789abcdef"));
    QCOMPARE(read.packed.value(QStringLiteral("data/world.pak")).size, qint64(4242));
}

void TestPublishState::namesRoundTrip_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << QStringLiteral("data/world.pak");
    QTest::newRow("quote and backslash") << QStringLiteral("a\"b\\c");
    QTest::newRow("control characters") << QStringLiteral("tab\there\nline\x01\x1f");
    QTest::newRow("not ASCII") << QStringLiteral("m\u00fcnze/\u00e4\u4e16\U0001F600.txt");
    QTest::newRow("slash and braces") << QStringLiteral("x/}{,:\"]");
}

// The state is written as a stream: every name must come back as it went in, beside others.
void TestPublishState::namesRoundTrip()
{
    QFETCH(QString, name);
    TestSupport::ScratchFolder dir;
    PublishState written;
    written.format = PublishState::currentFormat;
    written.chunkSize = 65536;
    written.level = 9;
    written.packed.insert(QStringLiteral("before"), {"aa", 1, {}, {}, {}});
    written.packed.insert(name, {"0123456789abcdef", 77, {}, {}, {}});
    written.packed.insert(QStringLiteral("~after"), {"bb", 2, {}, {}, {}});
    QVERIFY(writeWholeFile(dir.filePath(PublishState::fileName()), written.toJson()));

    const PublishState read = PublishState::read(dir.path());
    QVERIFY2(read.isCurrent(), written.toJson().constData());
    // Not set above, so the default 0 has to survive the trip.
    QCOMPARE(read.sequence, quint64(0));
    // A name escaped wrongly could swallow or split its neighbours; three keys show it did
    // neither.
    QCOMPARE(read.packed.keys().size(), 3);
    QCOMPARE(read.packed.value(name).md5, QByteArray("0123456789abcdef"));
    QCOMPARE(read.packed.value(name).size, qint64(77));
    QCOMPARE(read.packed.value(QStringLiteral("~after")).size, qint64(2));
}

void TestPublishState::unreadableOrOlderIsNotCurrent_data()
{
    QTest::addColumn<QByteArray>("content"); // null: no file
    QTest::newRow("none") << QByteArray();
    QTest::newRow("not JSON") << QByteArray("seq=4");
    QTest::newRow("format 1") << QByteArray(R"({"format": 1, "chunk-size": 1048576, "level": 6})");
}

void TestPublishState::unreadableOrOlderIsNotCurrent()
{
    QFETCH(QByteArray, content);
    TestSupport::ScratchFolder dir;
    // A null content leaves the file out, while an empty one would write an empty file.
    if (!content.isNull())
        QVERIFY(writeWholeFile(dir.filePath(PublishState::fileName()), content));
    const PublishState state = PublishState::read(dir.path());
    QVERIFY(!state.isCurrent());
    QVERIFY(state.packed.isEmpty());
    QCOMPARE(state.sequence, quint64(0));
}

QTEST_GUILESS_MAIN(TestPublishState)
#include "tst_publishstate.moc"
