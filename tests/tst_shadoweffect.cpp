/*
 * Checks the shadow effect at three levels: the rectangle it reports, the helper that draws an
 * effect into a pixmap, and the pixels a widget shows. The rectangle test is driven by a table,
 * while the pixmap tests call applyEffectToPixmap directly with small solid sources. The last test
 * renders the same small scene with no effect and with 0, 1 and 10 passes, then compares the
 * images pixel by pixel. The tests share no state beyond the background colour, so they can run in
 * any order.
 */
#include "graphicsshadoweffect.h"

#include <QGraphicsBlurEffect>
#include <QGraphicsColorizeEffect>
#include <QPainter>
#include <QWidget>
#include <QtTest>

namespace {

const QColor background(20, 30, 40);

// A dark panel with a white box on it, the box carrying the effect: the login panel's
// situation in small.
struct Scene
{
    QWidget panel;
    // Owned by panel as its child, so it is not deleted here.
    QWidget *box;

    // The box takes ownership of the effect, so every scene needs its own. A null effect leaves
    // the box plain, which gives the reference image.
    explicit Scene(GraphicsShadowEffect *effect)
    {
        panel.resize(200, 150);
        panel.setAutoFillBackground(true);
        QPalette dark = panel.palette();
        dark.setColor(QPalette::Window, background);
        panel.setPalette(dark);

        box = new QWidget(&panel);
        box->setGeometry(50, 50, 100, 50);
        box->setAutoFillBackground(true);
        QPalette white = box->palette();
        white.setColor(QPalette::Window, Qt::white);
        box->setPalette(white);
        if (effect)
            box->setGraphicsEffect(effect);
    }

    // One fixed opaque format lets whole images be compared with == and pixels with QColor::rgb(),
    // whose alpha is 255.
    QImage render() { return panel.grab().toImage().convertToFormat(QImage::Format_RGB32); }
};

// Runs from 0 to 765; the background gives 20 + 30 + 40 = 90.
int brightness(QRgb pixel)
{
    return qRed(pixel) + qGreen(pixel) + qBlue(pixel);
}

QString describe(QRgb pixel)
{
    return QStringLiteral("(%1, %2, %3)").arg(qRed(pixel)).arg(qGreen(pixel)).arg(qBlue(pixel));
}

} // namespace

class TestShadowEffect : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs this with boundingRect() by the _data suffix and runs that test once for each
    // row.
    void boundingRect_data();
    void boundingRect();
    void applyToNullPixmap();
    void applyWithoutEffect();
    void applyPlacesTheSourceInside();
    void haloGrowsWithPasses();
};

void TestShadowEffect::boundingRect_data()
{
    QTest::addColumn<qreal>("blurRadius"); // negative: no setter called
    QTest::addColumn<QRectF>("source");
    QTest::addColumn<QRectF>("bounds");

    QTest::newRow("defaults: extent 5")
            << qreal(-1) << QRectF(0, 0, 100, 50) << QRectF(-5, -5, 110, 60);
    QTest::newRow("2.5 rounds up to 3")
            << qreal(2.5) << QRectF(0, 0, 100, 50) << QRectF(-3, -3, 106, 56);
    QTest::newRow("10.0 stays 10")
            << qreal(10.0) << QRectF(0, 0, 100, 50) << QRectF(-10, -10, 120, 70);
    QTest::newRow("10.01 rounds up to 11")
            << qreal(10.01) << QRectF(0, 0, 100, 50) << QRectF(-11, -11, 122, 72);
    QTest::newRow("zero") << qreal(0) << QRectF(7, 8, 9, 10) << QRectF(7, 8, 9, 10);
    // The extent is applied before truncation: 2.7 - 5 = -2.3 gives -2, and 10.5 + 10 = 20.5 gives
    // 20. Truncating the source first would give -3 for the left edge.
    QTest::newRow("fractional, truncated toward zero")
            << qreal(5.0) << QRectF(2.7, 1.2, 10.5, 20.9) << QRectF(-2, -3, 20, 30);
    // -2.7 becomes -2 and -0.5 becomes 0, where rounding down would give -3 and -1.
    QTest::newRow("negative fractions truncate up, not down")
            << qreal(0) << QRectF(-2.7, -0.5, 3.9, 4.2) << QRectF(-2, 0, 3, 4);
}

void TestShadowEffect::boundingRect()
{
    QFETCH(qreal, blurRadius);
    QFETCH(QRectF, source);
    QFETCH(QRectF, bounds);

    GraphicsShadowEffect effect;
    // Zero still goes through the setter, so the "zero" row tests a set radius and not the
    // default.
    if (blurRadius >= 0)
        effect.setBlurRadius(blurRadius);
    QCOMPARE(effect.boundingRectFor(source), bounds);
}

void TestShadowEffect::applyToNullPixmap()
{
    // The effect is handed over either way; with nothing to draw it must not leak.
    QVERIFY(applyEffectToPixmap(QPixmap(), new QGraphicsBlurEffect, 3).isNull());
    QVERIFY(applyEffectToPixmap(QPixmap(), nullptr, 3).isNull());
}

void TestShadowEffect::applyWithoutEffect()
{
    QPixmap source(12, 7);
    source.fill(Qt::red);
    // Without an effect the extent of 5 adds no margin: the result stays 12 x 7, not 22 x 17.
    const QPixmap result = applyEffectToPixmap(source, nullptr, 5);
    QCOMPARE(result.size(), QSize(12, 7));
    QCOMPARE(result.toImage(), source.toImage());
}

void TestShadowEffect::applyPlacesTheSourceInside()
{
    const int extent = 4;
    QPixmap source(10, 6);
    source.fill(Qt::blue);
    auto *colorize = new QGraphicsColorizeEffect;
    colorize->setColor(Qt::white);
    colorize->setStrength(1.0);
    const QImage result = applyEffectToPixmap(source, colorize, extent)
                                  .toImage()
                                  .convertToFormat(QImage::Format_ARGB32);

    QCOMPARE(result.size(), QSize(10 + 2 * extent, 6 + 2 * extent));
    // The source covers x 4 to 13 and y 4 to 9 of the 18 x 14 result. The samples sit on both
    // sides of its two opposite corners, so a shift of one pixel fails.
    const struct
    {
        QPoint at;
        int alpha;
    } samples[] = {{{0, 0}, 0},
                   {{extent - 1, extent - 1}, 0},
                   {{extent, extent}, 255},
                   {{extent + 9, extent + 5}, 255},
                   {{extent + 10, extent + 6}, 0},
                   {{result.width() - 1, result.height() - 1}, 0}};
    for (const auto &sample : samples) {
        QVERIFY2(qAlpha(result.pixel(sample.at)) == sample.alpha,
                 qPrintable(QStringLiteral("alpha %1 at (%2, %3), expected %4")
                                    .arg(qAlpha(result.pixel(sample.at)))
                                    .arg(sample.at.x())
                                    .arg(sample.at.y())
                                    .arg(sample.alpha)));
    }
    // Fully tinted: no trace of the blue is left.
    const QRgb inside = result.pixel(extent + 5, extent + 3);
    // A tint of white is a grey, so equal channels are required but no particular level.
    QVERIFY2(qRed(inside) == qGreen(inside) && qGreen(inside) == qBlue(inside),
             qPrintable(QStringLiteral("not a tint of white: ") + describe(inside)));
}

void TestShadowEffect::haloGrowsWithPasses()
{
    auto makeEffect = [](int passes) {
        auto *effect = new GraphicsShadowEffect;
        effect->setBlurRadius(10.0);
        effect->setColor(Qt::white);
        effect->setPasses(passes);
        return effect;
    };
    Scene none(nullptr);
    Scene zero(makeEffect(0));
    Scene one(makeEffect(1));
    Scene ten(makeEffect(10));
    const QImage plain = none.render();
    const QImage noPasses = zero.render();
    const QImage onePass = one.render();
    const QImage tenPasses = ten.render();

    // With no pass only the box itself is drawn.
    QVERIFY2(noPasses == plain, "zero passes painted something besides the box");

    // Just outside the box, left, above, right and below: brighter with more passes.
    const QPoint halo[] = {{46, 75}, {100, 46}, {153, 75}, {100, 103}};
    // The box covers x 50 to 149 and y 50 to 99, so each point lies 4 pixels outside an edge, well
    // within the radius of 10.
    for (const QPoint &at : halo) {
        const QRgb dark = plain.pixel(at);
        const QRgb faint = onePass.pixel(at);
        const QRgb bright = tenPasses.pixel(at);
        QVERIFY2(dark == background.rgb(), qPrintable(describe(dark)));
        QVERIFY2(brightness(faint) > brightness(dark) && brightness(bright) > brightness(faint),
                 qPrintable(QStringLiteral("at (%1, %2): plain %3, one pass %4, ten passes %5")
                                    .arg(at.x())
                                    .arg(at.y())
                                    .arg(describe(dark), describe(faint), describe(bright))));
    }
    // The box is drawn on top, and far from it the background is untouched.
    QCOMPARE(tenPasses.pixel(100, 75), QColor(Qt::white).rgb());
    // Both points are at least 45 pixels from the box on each axis, beyond the reach of the blur.
    QCOMPARE(tenPasses.pixel(5, 5), background.rgb());
    QCOMPARE(tenPasses.pixel(195, 145), background.rgb());
}

// Widgets and pixmaps need a running QApplication, which this main creates before the tests.
QTEST_MAIN(TestShadowEffect)
#include "tst_shadoweffect.moc"
