#include "appearance.h"
#include "mainwindow.h"
#include "reportbug.h"
#include "settings.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <memory>

// Each form shown at 100%, 125%, 150% and 200%, as on a Windows screen set to that scale.
//
// The scale comes from the screen's logical DPI (QT_FONT_DPI), which is what a Windows
// display setting changes: without Qt's high-DPI scaling the fonts grow and the pixels do not.
// QT_SCALE_FACTOR would scale any build alike, and Qt reads either only when the application
// object is made, so every scale runs in a child process of this test (--inspect below).
// The child sees no system fonts at all, as a bare Wine prefix: only the bundled ones.
//
// FORM_SCREENSHOTS=<folder> saves each form as the child draws it, named <form>-<percent>.png.

namespace {

QStringList faults;

void fault(const QWidget *widget, const QString &what)
{
    faults << QLatin1String(widget->metaObject()->className()) + QLatin1Char(' ')
                    + widget->objectName() + QLatin1String(": ") + what;
}

QString sizeText(const QSize &size)
{
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

QString rectText(const QRect &rect)
{
    return QStringLiteral("%1,%2 %3").arg(rect.x()).arg(rect.y()).arg(sizeText(rect.size()));
}

QString plainText(QString text)
{
    return text.remove(QLatin1Char('&'));
}

// What the player reads or types into: labels, buttons and fields.
bool isChecked(const QWidget *widget)
{
    return qobject_cast<const QLabel *>(widget) || qobject_cast<const QAbstractButton *>(widget)
            || qobject_cast<const QLineEdit *>(widget) || qobject_cast<const QComboBox *>(widget)
            || qobject_cast<const QProgressBar *>(widget)
            || qobject_cast<const QPlainTextEdit *>(widget);
}

void checkPlace(const QWidget *widget, const QWidget *form)
{
    const QWidget *parent = widget->parentWidget();
    const QRect inParent = widget->geometry();
    if (!parent->rect().contains(inParent))
        fault(widget,
              QStringLiteral("%1 leaves its parent %2 (%3)")
                      .arg(rectText(inParent), parent->objectName(), sizeText(parent->size())));
    const QRect inForm(widget->mapTo(form, QPoint(0, 0)), widget->size());
    if (!form->rect().contains(inForm))
        fault(widget,
              QStringLiteral("%1 leaves the window (%2)")
                      .arg(rectText(inForm), sizeText(form->size())));
}

void checkText(const QWidget *widget)
{
    const QFontMetrics metrics(widget->font());
    const QRect contents = widget->contentsRect();
    QSize text;
    if (const auto *button = qobject_cast<const QAbstractButton *>(widget)) {
        if (button->text().isEmpty())
            return;
        text = QSize(metrics.horizontalAdvance(plainText(button->text())), metrics.height());
    } else if (const auto *label = qobject_cast<const QLabel *>(widget)) {
        if (label->text().isEmpty())
            return;
        if (label->wordWrap()) {
            // Rich text or not, what the label needs at its width.
            if (label->heightForWidth(label->width()) > label->height())
                fault(widget,
                      QStringLiteral("its text needs %1 pixels of height, it has %2")
                              .arg(label->heightForWidth(label->width()))
                              .arg(label->height()));
            return;
        }
        text = Qt::mightBeRichText(label->text())
                ? label->sizeHint()
                : metrics.boundingRect(plainText(label->text())).size();
    } else if (qobject_cast<const QLineEdit *>(widget) || qobject_cast<const QComboBox *>(widget)
               || qobject_cast<const QProgressBar *>(widget)) {
        text = QSize(0, metrics.height());
    } else {
        return;
    }
    if (text.width() > contents.width() || text.height() > contents.height())
        fault(widget,
              QStringLiteral("its text is %1, its contents %2")
                      .arg(sizeText(text), sizeText(contents.size())));
}

void checkFamily(const QWidget *widget, const QString &family)
{
    const QString resolved = QFontInfo(widget->font()).family();
    if (resolved != family)
        fault(widget,
              QStringLiteral("its font asks for %1 and resolves to %2, not %3")
                      .arg(widget->font().family(), resolved, family));
}

std::unique_ptr<QWidget> makeForm(const QString &name)
{
    if (name == QLatin1String("window"))
        return std::make_unique<MainWindow>();
    if (name == QLatin1String("settings"))
        return std::make_unique<Settings>();
    if (name == QLatin1String("reportbug"))
        return std::make_unique<ReportBug>();
    return nullptr;
}

// The child: shows one form and prints a line per fault. The screen is the one the form must
// fit at this scale, in device pixels, with room for a Windows title bar and task bar.
int inspect(const QString &name, qreal scale, const QSize &screen, const QString &screenshot)
{
    const QString family = name == QLatin1String("window") ? QString(Appearance::serifFamily)
                                                           : QString(Appearance::sansFamily);
    std::unique_ptr<QWidget> form = makeForm(name);
    if (!form) {
        std::printf("no form named %s\n", qPrintable(name));
        return 2;
    }
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get())) {
        std::printf("the %s was never shown\n", qPrintable(name));
        return 2;
    }

    if (!qFuzzyCompare(form->devicePixelRatioF(), scale))
        fault(form.get(),
              QStringLiteral("drawn at %1 device pixels to the pixel, not %2")
                      .arg(form->devicePixelRatioF())
                      .arg(scale));

    // Offscreen forms have no frame: a Windows title bar is added for them.
    const bool framed = form->frameGeometry().height() > form->height();
    const int titleBar = framed ? 0 : 31;
    const int taskBar = 40;
    const QSize needed = QSize(form->frameGeometry().width(),
                               form->frameGeometry().height() + titleBar + taskBar)
            * form->devicePixelRatioF();
    if (needed.width() > screen.width() || needed.height() > screen.height())
        fault(form.get(),
              QStringLiteral("with its frame it needs %1 device pixels of a %2 screen")
                      .arg(sizeText(needed), sizeText(screen)));

    int checked = 0;
    const QList<QWidget *> widgets = form->findChildren<QWidget *>();
    for (const QWidget *widget : widgets) {
        if (!widget->isVisible() || !isChecked(widget))
            continue;
        // The combo box's line edit, the spin box's and the like belong to their owner.
        if (isChecked(widget->parentWidget()))
            continue;
        ++checked;
        checkPlace(widget, form.get());
        checkText(widget);
        checkFamily(widget, family);
    }
    if (checked < 3)
        faults << QStringLiteral("only %1 widgets of the %2 were visible").arg(checked).arg(name);

    if (!screenshot.isEmpty() && !form->grab().save(screenshot))
        faults << QStringLiteral("could not save %1").arg(screenshot);

    for (const QString &line : qAsConst(faults))
        std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
    return faults.isEmpty() ? 0 : 1;
}

} // namespace

class TestFormScaling : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void formsAtScale_data();
    void formsAtScale();

private:
    QTemporaryDir fontconfig;
};

void TestFormScaling::initTestCase()
{
    QVERIFY2(fontconfig.isValid(), qPrintable(fontconfig.errorString()));
    // A font configuration that lists no folder: the system's fonts are out of sight.
    QFile config(fontconfig.filePath(QStringLiteral("fonts.conf")));
    QVERIFY2(config.open(QIODevice::WriteOnly), qPrintable(config.errorString()));
    config.write("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                 "<fontconfig><cachedir>"
                 + fontconfig.filePath(QStringLiteral("cache")).toUtf8()
                 + "</cachedir></fontconfig>\n");
}

void TestFormScaling::formsAtScale_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<qreal>("scale");
    // The smallest screen commonly run at this scale.
    QTest::addColumn<QSize>("screen");

    const struct
    {
        qreal scale;
        QSize screen;
    } scales[]
            = {{1.0, {1366, 768}}, {1.25, {1600, 900}}, {1.5, {1920, 1080}}, {2.0, {2560, 1440}}};
    for (const char *form : {"window", "settings", "reportbug"}) {
        for (const auto &row : scales)
            QTest::addRow("%s %d%%", form, qRound(row.scale * 100))
                    << QString::fromLatin1(form) << row.scale << row.screen;
    }
}

void TestFormScaling::formsAtScale()
{
    QFETCH(QString, form);
    QFETCH(qreal, scale);
    QFETCH(QSize, screen);

    QTemporaryDir workDir;
    QVERIFY2(workDir.isValid(), qPrintable(workDir.errorString()));
    QStringList arguments{QStringLiteral("--inspect"), form, QString::number(scale),
                          QString::number(screen.width()), QString::number(screen.height())};
    const QString screenshots = qEnvironmentVariable("FORM_SCREENSHOTS");
    if (!screenshots.isEmpty())
        arguments
                << QDir(screenshots)
                           .absoluteFilePath(
                                   QStringLiteral("%1-%2.png").arg(form).arg(qRound(scale * 100)));

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_FONT_DPI"), QString::number(qRound(96 * scale)));
    environment.remove(QStringLiteral("QT_SCALE_FACTOR"));
    environment.insert(QStringLiteral("FONTCONFIG_FILE"),
                       fontconfig.filePath(QStringLiteral("fonts.conf")));
    child.setProcessEnvironment(environment);
    child.setWorkingDirectory(workDir.path());
    child.start(QCoreApplication::applicationFilePath(), arguments);
    QVERIFY2(child.waitForFinished(30000), "the child did not finish");
    QVERIFY2(child.exitStatus() == QProcess::NormalExit,
             qPrintable(QString::fromLocal8Bit(child.readAllStandardError())));
    const QStringList lines = QString::fromLocal8Bit(child.readAllStandardOutput())
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // One line each, whole: a failure message would be cut short.
    for (const QString &line : lines)
        qWarning("%s", qPrintable(line));
    QVERIFY2(child.exitCode() == 0,
             qPrintable(QStringLiteral("%1 faults at %2%, the first: %3")
                                .arg(lines.size())
                                .arg(qRound(scale * 100))
                                .arg(lines.value(0))));
}

int main(int argc, char *argv[])
{
    if (argc >= 6 && qstrcmp(argv[1], "--inspect") == 0) {
        // Set up as the launcher's main does.
        Appearance::prepareScaling();
        QApplication app(argc, argv);
        Appearance::loadFonts();
        return inspect(QString::fromLocal8Bit(argv[2]), QString::fromLatin1(argv[3]).toDouble(),
                       QSize(atoi(argv[4]), atoi(argv[5])),
                       argc > 6 ? QString::fromLocal8Bit(argv[6]) : QString());
    }
    QCoreApplication app(argc, argv);
    TestFormScaling test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_formscaling.moc"
