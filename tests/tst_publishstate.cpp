// The publisher's record beside a published tree, read back as it was written.

#include "publishstate.h"
#include "testhelpers.h"

#include <QtTest>

using TestSupport::writeWholeFile;

// Checks that a PublishState saved as JSON in a scratch folder comes back from
// PublishState::read() with the same values, and that absent or unusable content gives an empty
// state. The round trip builds its state by hand, while the table-driven test puts raw bytes under
// the same file name. Both ask isCurrent() before they look at the contents.
class TestPublishState : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip();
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
    written.packed.insert(QStringLiteral("data/world.pak"), {"0123456789abcdef", 4242, {}, {}, {}});
    QVERIFY(writeWholeFile(dir.filePath(PublishState::fileName()), written.toJson()));

    const PublishState read = PublishState::read(dir.path());
    QVERIFY(read.isCurrent());
    QCOMPARE(read.sequence, written.sequence);
    QVERIFY(read.packedWith(1048576, 6));
    // Both settings have to match: the right chunk size at level 9 fails, and so does level 6 with
    // another chunk size.
    QVERIFY(!read.packedWith(1048576, 9));
    QVERIFY(!read.packedWith(65536, 6));
    QCOMPARE(read.packed.size(), 1);
    QCOMPARE(read.packed.value(QStringLiteral("data/world.pak")).md5,
             QByteArray("0123456789abcdef"));
    QCOMPARE(read.packed.value(QStringLiteral("data/world.pak")).size, qint64(4242));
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
    // Tests for null, not for empty, so the "none" row leaves the file absent.
    if (!content.isNull())
        QVERIFY(writeWholeFile(dir.filePath(PublishState::fileName()), content));
    const PublishState state = PublishState::read(dir.path());
    QVERIFY(!state.isCurrent());
    QVERIFY(state.packed.isEmpty());
    // Nothing may leak from refused content: the "seq=4" row must give 0, not 4.
    QCOMPARE(state.sequence, quint64(0));
}

QTEST_GUILESS_MAIN(TestPublishState)
#include "tst_publishstate.moc"
