#pragma once

#include <QByteArray>
#include <QtGlobal>

class QMessageLogContext;
class QString;

class LauncherLog;

// The diagnostic line written for a message, or an empty array when the type is not
// written (debug messages and unknown types).
QByteArray formatMessageLine(QtMsgType type, const QMessageLogContext &context, const QString &msg);

// The launcher's log file every written line also goes to, UTF-8 and with its time; main opens
// it once the launcher's folder is known.
LauncherLog &launcherLog();

// Installed with qInstallMessageHandler before the application object exists.
void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg);
