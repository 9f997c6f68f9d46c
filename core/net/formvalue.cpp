/*
 * Escapes '%' before '+', or the '%' of a new "%2B" would be escaped again: "5%+" becomes
 * "5%25%2B".
 */
#include "formvalue.h"

QString escapedFormValue(QString text)
{
    return text.replace(QLatin1Char('%'), QLatin1String("%25"))
            .replace(QLatin1Char('+'), QLatin1String("%2B"));
}
