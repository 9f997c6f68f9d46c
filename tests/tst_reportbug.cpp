// The bug report dialog's request as a form-decoding service reads it: the play token must
// arrive as the exact value of the query item "token", whatever characters it holds.

#include "cannedhttpserver.h"
#include "modaldriver.h"
#include "reportbug.h"
#include "testhelpers.h"
#include "tunnelproxy.h"

#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

namespace {

// application/x-www-form-urlencoded as services decode it: '+' is a space, then %XX.
QMap<QString, QString> decodeForm(const QByteArray &text)
{
    QMap<QString, QString> items;
    for (const QByteArray &item : text.split('&')) {
        if (item.isEmpty())
            continue;
        // Splitting at '&' and '=' comes before decoding, so an escaped separator stays inside its
        // part. An item without '=' gives eq -1; left(-1) then returns the whole item, which
        // becomes a name with a null value.
        const int eq = item.indexOf('=');
        const auto decode = [](QByteArray part) {
            // '+' must become a space before the escapes are decoded. The other way round, the
            // plus that comes out of %2B would be lost: a%2Bb has to give "a+b", not "a b".
            return QString::fromUtf8(QByteArray::fromPercentEncoding(part.replace('+', ' ')));
        };
        // insert() overwrites, so the last of several items with the same name wins. An unescaped
        // x&token=y would read as token=x, then token=y, and leave y: the list of names would
        // still be just "token", and only the value comparison would notice.
        items.insert(decode(item.left(eq)), eq < 0 ? QString() : decode(item.mid(eq + 1)));
    }
    return items;
}

} // namespace

class TestReportBug : public QObject
{
    Q_OBJECT

private slots:
    void tokenArrivesExactly_data();
    void tokenArrivesExactly();
};

void TestReportBug::tokenArrivesExactly_data()
{
    QTest::addColumn<QString>("token");
    QTest::newRow("hex") << "0123456789abcdef";
    QTest::newRow("plus") << "a+b";
    QTest::newRow("percent escape") << "%41";
    QTest::newRow("broken percent escape") << "%41%2";
    QTest::newRow("slash and equals") << "ab/cd==";
    QTest::newRow("space") << "two words";
    QTest::newRow("ampersand and another item") << "x&token=y";
    QTest::newRow("hash") << "a#b";
    QTest::newRow("non-ASCII") << QString::fromUtf8("t\xc3\xb6k\xe2\x82\xac");
    QTest::newRow("everything") << "+%41/= &;?#%";
}

void TestReportBug::tokenArrivesExactly()
{
    QFETCH(QString, token);

    TestSupport::ScratchFolder work;
    QVERIFY(work.isValid());
    CannedHttpServer canned;
    canned.setReply("/bugreport", {200, "text/plain", "ok"});
    TunnelProxy proxy;
    proxy.map(QStringLiteral("accounts.launcher.test"), 80, canned.port());
    proxy.install();

    ReportBug dialog;
    dialog.token = token;
    dialog.logFileName = QStringLiteral("no-such.log");
    ModalDriver driver;
    // Registered ahead of the click that leads to the box. A failing QVERIFY2 in here returns from
    // the lambda only, before any button is clicked.
    driver.then([](QWidget *box) {
        auto *message = qobject_cast<QMessageBox *>(box);
        QVERIFY2(message, "expected the thank-you box");
        message->button(QMessageBox::Ok)->click();
    });
    dialog.show();
    dialog.findChild<QPushButton *>(QStringLiteral("btnSubmit"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(driver.handled() == 1, 20000);

    // Checked first because first() needs a non-empty list.
    QCOMPARE(canned.requests.size(), 1);
    const QByteArray target = canned.requests.first().target;
    QVERIFY2(target.startsWith("/bugreport?"), target.constData());
    const QMap<QString, QString> query = decodeForm(target.mid(target.indexOf('?') + 1));
    QCOMPARE(query.keys(), QStringList{"token"});
    QCOMPARE(query.value("token"), token);
}

QTEST_MAIN(TestReportBug)
#include "tst_reportbug.moc"
