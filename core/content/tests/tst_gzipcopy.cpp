// The gzip copy of a manifest: it inflates to the bytes it was made of, and a copy that would
// inflate past its cap, or that is damaged, is refused without holding more than the cap.

#include "gzipcopy.h"

#include <QtTest>

class TestGzipCopy : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void levelOutOfRange();
    void capOnInflatedBytes();
    void refused_data();
    void refused();
    void inPieces_data();
    void inPieces();
};

void TestGzipCopy::roundTrip_data()
{
    QTest::addColumn<QByteArray>("plain");
    QByteArray manifest;
    for (int i = 0; i < 20000; ++i)
        manifest += R"({"name": "file)" + QByteArray::number(i) + R"(.bin", "size": 12},)";
    QTest::newRow("manifest-like") << manifest;
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one byte") << QByteArray("{");
    // Bytes that do not shrink: the copy may be a little larger than its plain bytes.
    QByteArray noise(1024 * 1024, Qt::Uninitialized);
    quint32 state = 7;
    for (char &byte : noise) {
        state = state * 1664525u + 1013904223u;
        byte = char(state >> 24);
    }
    QTest::newRow("incompressible") << noise;
}

void TestGzipCopy::roundTrip()
{
    QFETCH(QByteArray, plain);
    const QByteArray gzip = GzipCopy::compress(plain);
    QVERIFY(GzipCopy::isGzip(gzip));
    QVERIFY(!GzipCopy::isGzip(plain));
    if (plain.size() > 100000 && plain.startsWith('{'))
        QVERIFY(gzip.size() < plain.size() / 4);

    QByteArray back;
    Problem problem;
    QVERIFY2(GzipCopy::inflate(gzip, plain.size(), &back, &problem), qPrintable(problem.logText()));
    QCOMPARE(back, plain);
}

void TestGzipCopy::levelOutOfRange()
{
    QVERIFY(GzipCopy::compress("{}", 13).isEmpty());
    QVERIFY(!GzipCopy::compress("{}", 12).isEmpty());
}

void TestGzipCopy::capOnInflatedBytes()
{
    // 64 MiB of zeros is a few dozen KiB of gzip: the cap must count what it inflates to.
    const QByteArray bomb = GzipCopy::compress(QByteArray(64 * 1024 * 1024, '\0'));
    QVERIFY(bomb.size() < 128 * 1024);
    QByteArray plain;
    Problem problem;
    QVERIFY(!GzipCopy::inflate(bomb, 1024 * 1024, &plain, &problem));
    QCOMPARE(problem.kind, Problem::Kind::UnreadableManifest);
    QVERIFY(plain.isEmpty());
    QVERIFY2(problem.detail.contains(QLatin1String("1048576")), qPrintable(problem.logText()));
}

void TestGzipCopy::refused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray gzip = GzipCopy::compress(QByteArray(5000, 'x') + "end");
    QTest::newRow("cut short") << gzip.left(gzip.size() - 5);
    QByteArray damaged = gzip;
    damaged[damaged.size() - 3] = char(damaged.at(damaged.size() - 3) ^ 0x40); // the length
    QTest::newRow("wrong trailer") << damaged;
    QTest::newRow("bytes after it") << gzip + "tail";
    QTest::newRow("plain JSON") << QByteArray("{}");
    QTest::newRow("empty") << QByteArray();
}

void TestGzipCopy::refused()
{
    QFETCH(QByteArray, bytes);
    QByteArray plain = "left from before";
    Problem problem;
    QVERIFY(!GzipCopy::inflate(bytes, 1024 * 1024, &plain, &problem));
    QCOMPARE(problem.kind, Problem::Kind::CorruptDownload);
    QVERIFY(plain.isEmpty());
    QVERIFY(!problem.detail.isEmpty());
}

void TestGzipCopy::inPieces_data()
{
    QTest::addColumn<int>("piece");
    QTest::addColumn<int>("cut"); // bytes left off the end of the copy
    QTest::addColumn<QString>("outcome"); // "whole", or the problem's detail

    QTest::newRow("a byte at a time") << 1 << 0 << "whole";
    QTest::newRow("odd pieces") << 4093 << 0 << "whole";
    QTest::newRow("one piece") << (1 << 24) << 0 << "whole";
    QTest::newRow("cut in its trailer") << 4093 << 3 << "the gzip data is cut short";
    QTest::newRow("cut a byte at a time") << 1 << 1000 << "the gzip data is cut short";
}

// As a reply comes: the plain bytes handed on as they inflate, never the whole held.
void TestGzipCopy::inPieces()
{
    QFETCH(int, piece);
    QFETCH(int, cut);
    QFETCH(QString, outcome);

    QByteArray plain;
    for (int i = 0; i < 100000; ++i)
        plain += QByteArray::number(i * 7919) + ',';
    const QByteArray gzip = GzipCopy::compress(plain).chopped(cut);
    GzipCopy::Inflater inflater;
    QByteArray back;
    qint64 largestPiece = 0;
    for (int at = 0; at < gzip.size(); at += piece) {
        QVERIFY2(inflater.add(gzip.constData() + at, qMin(piece, gzip.size() - at),
                              [&](const char *bytes, qint64 size) {
                                  back.append(bytes, int(size));
                                  largestPiece = qMax(largestPiece, size);
                                  return true;
                              }),
                 qPrintable(inflater.problem().logText()));
    }
    const Problem end = inflater.finish();
    if (outcome == QLatin1String("whole")) {
        QVERIFY2(!end, qPrintable(end.logText()));
        QCOMPARE(back, plain);
        QVERIFY2(largestPiece <= 256 * 1024, "inflated in bounded pieces");
    } else {
        QCOMPARE(end.kind, Problem::Kind::CorruptDownload);
        QCOMPARE(end.detail, outcome);
    }
}

QTEST_GUILESS_MAIN(TestGzipCopy)
#include "tst_gzipcopy.moc"
