#pragma once

#include <QColor>
#include <QGraphicsEffect>
#include <QPixmap>

// A blurred, single-colour copy of the widget's silhouette painted under it: a glow.
class GraphicsShadowEffect : public QGraphicsEffect
{
public:
    explicit GraphicsShadowEffect(QObject *parent = nullptr);
    ~GraphicsShadowEffect() override;

    void setBlurRadius(qreal radius);
    void setColor(const QColor &color);
    void setPasses(int passes);

    QRectF boundingRectFor(const QRectF &rect) const override;

protected:
    void draw(QPainter *painter) override;

private:
    int extent = 5;
    QColor color = QColor(255, 255, 255);
    int passes = 3;
    qreal blurRadius = 5.0;
};

// source rendered through effect onto a transparent pixmap larger by extent on every side.
QPixmap applyEffectToPixmap(QPixmap source, QGraphicsEffect *effect, int extent);
