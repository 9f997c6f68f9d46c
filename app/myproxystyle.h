#pragma once

#include <QProxyStyle>

// The platform style, with tool tips that show at once.
class MyProxyStyle : public QProxyStyle
{
public:
    explicit MyProxyStyle(QStyle *style);
    ~MyProxyStyle() override;

    int styleHint(StyleHint hint, const QStyleOption *option = nullptr,
                  const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
};
