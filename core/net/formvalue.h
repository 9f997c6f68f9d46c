#pragma once

#include <QString>

// A value for QUrlQuery::addQueryItem that reaches a form decoder unchanged: '%' and '+'
// escaped beforehand, since QUrlQuery keeps "%XX" sequences as they are and services decode
// '+' as a space. QUrlQuery escapes the rest ('&', '#', spaces, non-ASCII) itself.
QString escapedFormValue(QString text);
