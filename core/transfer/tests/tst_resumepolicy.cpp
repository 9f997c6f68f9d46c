// When a cut download is continued and what a server's answer means, without a server.

#include "resumepolicy.h"

#include <QtTest>

using ResumePolicy::Answer;

// Lets an Answer travel inside a QVariant, which addColumn<Answer>() and QFETCH(Answer, ...) rely
// on. It has to stand at global scope and ahead of the first use of Answer as a column type.
Q_DECLARE_METATYPE(ResumePolicy::Answer)

namespace {

// The download every table is measured against: a row that should match repeats these values, and
// a row that should be refused changes one of them. The quotes inside etag belong to the entity
// tag as it appears in the header.
const QString url = QStringLiteral("https://content.example/data/big.bin.qtzip");
const QString hash = QStringLiteral("0123456789abcdef0123456789abcdef");
const QByteArray etag = "\"5f3a-1b2c\"";

} // namespace

// Qt Test pairs the slots by name: planStart_data() fills the table, then planStart() runs once
// for each row. Renaming one slot of a pair breaks that link, because QFETCH then finds no data.
class TestResumePolicy : public QObject
{
    Q_OBJECT

private slots:
    void planStart_data();
    void planStart();
    void judgeAnswer_data();
    void judgeAnswer();
    void judgeRange_data();
    void judgeRange();
    void judgePiece_data();
    void judgePiece();
    void worthJournaling_data();
    void worthJournaling();
};

// Values are streamed in the order of the columns, and their types must match exactly. That is why
// the qint64 cells are written with ll: a plain 0 is an int and would fail the test library's type
// check.
void TestResumePolicy::planStart_data()
{
    QTest::addColumn<bool>("hasEntry");
    QTest::addColumn<QString>("entryUrl");
    QTest::addColumn<QString>("entryHash");
    QTest::addColumn<QByteArray>("entryValidator");
    QTest::addColumn<qint64>("held"); // what the partial copy holds; -1: no regular file
    QTest::addColumn<bool>("resume");
    QTest::addColumn<bool>("discard");
    QTest::addColumn<bool>("partialLookedAt");

    // With hasEntry false the test passes a null entry, so the URL, hash and validator in this row
    // are never used. There is nothing to resume and nothing to discard.
    QTest::newRow("nothing journaled")
            << false << url << hash << etag << 0ll << false << false << false;
    QTest::newRow("this very copy")
            << true << url << hash << etag << 5000000ll << true << false << true;
    QTest::newRow("a date as validator")
            << true << url << hash << QByteArray("Tue, 15 Nov 1994 08:12:31 GMT") << 7ll << true
            << false << true;
    // The same file from another place, or another release of it: its bytes are not this.
    QTest::newRow("another address") << true << url + QStringLiteral("?x") << hash << etag
                                     << 5000000ll << false << true << false;
    // The address and validator still match here; the differing manifest digest alone is enough to
    // discard the entry, before the partial copy is looked at.
    QTest::newRow("another release")
            << true << url << QStringLiteral("ff") << etag << 5000000ll << false << true << false;
    // A journal edited by hand must not put a header line into the next request.
    QTest::newRow("validator with a line break")
            << true << url << hash << QByteArray("\"a\"\r\nX-Evil: 1") << 5000000ll << false << true
            << false;
    // A weak tag promises only equivalent content, not identical bytes, so it cannot vouch for
    // joining two parts of a file.
    QTest::newRow("weak entity tag")
            << true << url << hash << QByteArray("W/\"a\"") << 5000000ll << false << true << false;
    // This row and the next pass every check on the entry itself, so the partial copy is looked
    // at. Only its answer, -1 or 0, turns the entry into one to discard.
    QTest::newRow("partial copy gone or a link")
            << true << url << hash << etag << -1ll << false << true << true;
    QTest::newRow("partial copy empty")
            << true << url << hash << etag << 0ll << false << true << true;
}

void TestResumePolicy::planStart()
{
    QFETCH(bool, hasEntry);
    QFETCH(QString, entryUrl);
    QFETCH(QString, entryHash);
    QFETCH(QByteArray, entryValidator);
    QFETCH(qint64, held);
    QFETCH(bool, resume);
    QFETCH(bool, discard);
    QFETCH(bool, partialLookedAt);

    // The aggregate is filled in the order url, validator, hash, stem, while the columns run url,
    // hash, validator. Swapping the two here would make matching rows look like another release.
    // The stem takes no part in the checks below.
    const TransferJournal::Entry entry{entryUrl, entryValidator, entryHash,
                                       QStringLiteral("0000abcd")};
    bool looked = false;
    const ResumePolicy::Start start
            = ResumePolicy::planStart(hasEntry ? &entry : nullptr, url, hash, [&] {
                  // The callback both supplies the length and records that it was asked for, so
                  // the test sees when planStart() looks as well as what it decides.
                  looked = true;
                  return held;
              });
    QCOMPARE(start.resume, resume);
    QCOMPARE(start.discardEntry, discard);
    // The partial copy is read (a scan of its blocks) only for an entry that could continue.
    QCOMPARE(looked, partialLookedAt);
    // Offset and validator are compared only for a resumed download. The offset must equal the
    // bytes held, since the next byte wanted has exactly that index.
    if (resume) {
        QCOMPARE(start.offset, held);
        QCOMPARE(start.validator, entryValidator);
    }
}

void TestResumePolicy::judgeAnswer_data()
{
    QTest::addColumn<qint64>("held");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<QByteArray>("validator");
    QTest::addColumn<Answer>("answer");

    // With nothing held, a 200 is simply appended to an empty copy. The next row shows that a
    // reply without a validator is taken as well.
    QTest::newRow("fresh: the file") << 0ll << 200 << QByteArray() << etag << Answer::Append;
    QTest::newRow("fresh: no validator")
            << 0ll << 200 << QByteArray() << QByteArray() << Answer::Append;
    QTest::newRow("fresh: error page") << 0ll << 404 << QByteArray() << etag << Answer::NotTheFile;
    QTest::newRow("fresh: 416 is no file")
            << 0ll << 416 << QByteArray() << etag << Answer::NotTheFile;
    // Offsets count from 0 and both ends are included: 1000 bytes held means the rest starts at
    // 1000, and a total of 5000 puts the last byte at 4999.
    QTest::newRow("the rest") << 1000ll << 206 << QByteArray("bytes 1000-4999/5000") << etag
                              << Answer::Append;
    QTest::newRow("the rest, unknown total")
            << 1000ll << 206 << QByteArray("bytes 1000-4999/*") << etag << Answer::Append;
    // If-Range failed or the server ignores ranges: the whole file comes.
    QTest::newRow("whole file instead") << 1000ll << 200 << QByteArray() << etag << Answer::Whole;
    // Appending this reply would write bytes 0 to 999 a second time, after the 1000 already held.
    QTest::newRow("range of another start")
            << 1000ll << 206 << QByteArray("bytes 0-4999/5000") << etag << Answer::StartOver;
    // The range fits, but the validator differs from the one sent, so the rest would belong to
    // different content than the part held.
    QTest::newRow("range of another version") << 1000ll << 206 << QByteArray("bytes 1000-4999/5000")
                                              << QByteArray("\"other\"") << Answer::StartOver;
    QTest::newRow("range without a header")
            << 1000ll << 206 << QByteArray() << etag << Answer::StartOver;
    QTest::newRow("range header unreadable")
            << 1000ll << 206 << QByteArray("bytes=1000-4999") << etag << Answer::StartOver;
    // The server gives a total of 900, less than the 1000 bytes held, so no continuation from
    // there can exist.
    QTest::newRow("range refused")
            << 1000ll << 416 << QByteArray("bytes */900") << etag << Answer::StartOver;
    // A 503 says nothing about the file itself, so it is judged NotTheFile and not StartOver, even
    // with bytes held.
    QTest::newRow("error page while resuming")
            << 1000ll << 503 << QByteArray() << etag << Answer::NotTheFile;
    QTest::newRow("range ending before it starts")
            << 1000ll << 206 << QByteArray("bytes 1000-999/5000") << etag << Answer::StartOver;
    // A total of 4000 allows 3999 as the last offset, so an end of 4999 contradicts the header's
    // own figure.
    QTest::newRow("range past its total")
            << 1000ll << 206 << QByteArray("bytes 1000-4999/4000") << etag << Answer::StartOver;
}

// Each row answers a request for bytes 100 to 199, both included: 100 bytes.
void TestResumePolicy::judgeRange_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<Answer>("answer");

    QTest::newRow("exactly the range") << 206 << QByteArray("bytes 100-199/5000") << Answer::Append;
    QTest::newRow("unknown total") << 206 << QByteArray("bytes 100-199/*") << Answer::Append;
    // Here a 200 is refused, whereas judgeAnswer() calls it Whole when resuming: a caller wanting
    // one range cannot use the full file in its place.
    QTest::newRow("the whole file") << 200 << QByteArray() << Answer::NotTheFile;
    QTest::newRow("another start") << 206 << QByteArray("bytes 0-199/5000") << Answer::NotTheFile;
    // Bytes 100 to 150 are 51 of the 100 asked for. judgeRange() has no exception for a short
    // reply.
    QTest::newRow("shorter") << 206 << QByteArray("bytes 100-150/5000") << Answer::NotTheFile;
    QTest::newRow("past its total") << 206 << QByteArray("bytes 100-199/150") << Answer::NotTheFile;
    QTest::newRow("words after the total")
            << 206 << QByteArray("bytes 100-199/5000 more") << Answer::NotTheFile;
    QTest::newRow("no total") << 206 << QByteArray("bytes 100-199/") << Answer::NotTheFile;
    QTest::newRow("no header") << 206 << QByteArray() << Answer::NotTheFile;
    QTest::newRow("refused") << 416 << QByteArray("bytes */5000") << Answer::NotTheFile;
}

// A range asked for is taken only as exactly those bytes of a file that has them.
void TestResumePolicy::judgeRange()
{
    QFETCH(int, status);
    QFETCH(QByteArray, contentRange);
    QFETCH(Answer, answer);
    QCOMPARE(ResumePolicy::judgeRange(100, 199, status, contentRange), answer);
}

void TestResumePolicy::judgeAnswer()
{
    QFETCH(qint64, held);
    QFETCH(int, status);
    QFETCH(QByteArray, contentRange);
    QFETCH(QByteArray, validator);
    QFETCH(Answer, answer);
    // The second argument is the validator the request carried: a fresh download has none, so it
    // is empty when held is 0. The row's own validator is the one the reply brings.
    QCOMPARE(ResumePolicy::judgeAnswer(held, held > 0 ? etag : QByteArray(), status, contentRange,
                                       validator),
             answer);
}

void TestResumePolicy::judgePiece_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<qint64>("last"); // -1: not the piece
    QTest::addColumn<qint64>("total");

    QTest::newRow("the piece") << 206 << QByteArray("bytes 100-199/5000") << 199ll << 5000ll;
    // A total of 150 ends at offset 149, so 50 bytes instead of 100 are right here. The next row
    // has the same range with a total of 5000, where stopping at 149 would leave a gap.
    QTest::newRow("short where the whole ends")
            << 206 << QByteArray("bytes 100-149/150") << 149ll << 150ll;
    QTest::newRow("short before the whole ends")
            << 206 << QByteArray("bytes 100-149/5000") << -1ll << -1ll;
    QTest::newRow("longer") << 206 << QByteArray("bytes 100-299/5000") << -1ll << -1ll;
    QTest::newRow("another start") << 206 << QByteArray("bytes 0-199/5000") << -1ll << -1ll;
    // Without the whole's length the pieces would have no end.
    QTest::newRow("unknown total") << 206 << QByteArray("bytes 100-199/*") << -1ll << -1ll;
    QTest::newRow("the whole file") << 200 << QByteArray() << -1ll << -1ll;
    QTest::newRow("refused") << 416 << QByteArray("bytes */50") << -1ll << -1ll;
}

// A piece under the limit is taken as the bytes asked for, or fewer only at the whole's end.
void TestResumePolicy::judgePiece()
{
    QFETCH(int, status);
    QFETCH(QByteArray, contentRange);
    QFETCH(qint64, last);
    QFETCH(qint64, total);
    const ResumePolicy::Piece piece = ResumePolicy::judgePiece(100, 199, status, contentRange);
    QCOMPARE(piece.last, last);
    // The total is compared only for an accepted piece; in refused rows the -1 in last already
    // gives the verdict.
    if (last >= 0)
        QCOMPARE(piece.total, total);
}

void TestResumePolicy::worthJournaling_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QByteArray>("validator");
    QTest::addColumn<bool>("worth");

    // The threshold itself counts as large enough; the row named small is one byte below it and is
    // refused despite its good tag.
    QTest::newRow("large, entity tag") << ResumePolicy::smallestResumable << etag << true;
    QTest::newRow("large, date") << 50000000ll << QByteArray("Tue, 15 Nov 1994 08:12:31 GMT")
                                 << true;
    QTest::newRow("small") << ResumePolicy::smallestResumable - 1 << etag << false;
    QTest::newRow("no validator") << 50000000ll << QByteArray() << false;
    // Size alone does not suffice: the line break makes this text neither a strong entity tag nor
    // a date.
    QTest::newRow("not a validator") << 50000000ll << QByteArray("\"a\"\nX: y") << false;
}

void TestResumePolicy::worthJournaling()
{
    QFETCH(qint64, size);
    QFETCH(QByteArray, validator);
    QFETCH(bool, worth);
    QCOMPARE(ResumePolicy::worthJournaling(size, validator), worth);
}

// Runs the slots under a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestResumePolicy)
#include "tst_resumepolicy.moc"
