#pragma once

#include <QByteArray>
#include <QString>

// Asks for a password on the controlling terminal with echo off. Returns an empty array when
// there is no terminal or nothing was typed; the caller wipes the result after use.
QByteArray readPasswordFromTerminal(const QString &prompt);
