/*
 * Wraps a base style and answers one hint itself, the tool tip delay, leaving the other hints to
 * the base.
 */
#include "myproxystyle.h"

MyProxyStyle::MyProxyStyle(QStyle *style)
    : QProxyStyle(style)
{
}

MyProxyStyle::~MyProxyStyle() = default;

int MyProxyStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                            QStyleHintReturn *returnData) const
{
    if (hint == QStyle::SH_ToolTip_WakeUpDelay)
        return 0;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}
