/*
 * Paints a glow by tinting a copy of the source, blurring it, drawing it several times and then
 * drawing the source on top. Both stages go through applyEffectToPixmap(), which renders a pixmap
 * in a throwaway scene. The margin derived from the blur radius has to agree in the bounding
 * rectangle, the blurred pixmap and the drawing offset.
 */
#include "graphicsshadoweffect.h"

#include <QGraphicsBlurEffect>
#include <QGraphicsColorizeEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>

#include <cmath>

GraphicsShadowEffect::GraphicsShadowEffect(QObject *parent)
    : QGraphicsEffect(parent)
{
}

GraphicsShadowEffect::~GraphicsShadowEffect() = default;

void GraphicsShadowEffect::setBlurRadius(qreal radius)
{
    blurRadius = radius;
    // Rounded up so the margin is not narrower than the radius: 2.1 gives 3.
    extent = int(std::ceil(radius));
    updateBoundingRect();
}

void GraphicsShadowEffect::setColor(const QColor &color)
{
    this->color = color;
}

void GraphicsShadowEffect::setPasses(int passes)
{
    this->passes = passes;
}

QRectF GraphicsShadowEffect::boundingRectFor(const QRectF &rect) const
{
    // Each value is truncated toward zero, as the toolkit's integer rectangles would be.
    return QRectF(std::trunc(rect.x() - extent), std::trunc(rect.y() - extent),
                  std::trunc(rect.width() + 2 * extent), std::trunc(rect.height() + 2 * extent));
}

void GraphicsShadowEffect::draw(QPainter *painter)
{
    QPoint offset;
    const QPixmap source = sourcePixmap(Qt::LogicalCoordinates, &offset,
                                        QGraphicsEffect::PadToEffectiveBoundingRect);

    auto *colorize = new QGraphicsColorizeEffect;
    colorize->setColor(color);
    colorize->setStrength(1.0);
    QPixmap shadow = applyEffectToPixmap(source, colorize, 0);

    auto *blur = new QGraphicsBlurEffect;
    blur->setBlurRadius(blurRadius);
    shadow = applyEffectToPixmap(shadow, blur, extent);

    // The blurred pixmap has an extra margin on each side, so it starts that far up and left to
    // line up with the source. Repeated passes make its translucent edge denser.
    for (int i = 0; i < passes; ++i)
        painter->drawPixmap(offset.x() - extent, offset.y() - extent, shadow);

    drawSource(painter);
}

QPixmap applyEffectToPixmap(QPixmap source, QGraphicsEffect *effect, int extent)
{
    if (source.isNull()) {
        delete effect; // nothing took it over
        return QPixmap();
    }
    if (!effect)
        return source;

    QGraphicsScene scene;
    auto *item = new QGraphicsPixmapItem(source);
    // The item owns the effect and the scene owns the item, so both are freed with the scene.
    item->setGraphicsEffect(effect);
    scene.addItem(item);

    QPixmap result(source.size() + QSize(2 * extent, 2 * extent));
    result.fill(Qt::transparent);
    QPainter painter(&result);
    // Starting at -extent centres the item: a source 20 wide with extent 5 maps -5 to 25 onto 30
    // pixels.
    scene.render(&painter, QRectF(),
                 QRectF(-extent, -extent, source.width() + 2 * extent,
                        source.height() + 2 * extent));
    painter.end();
    return result;
}
