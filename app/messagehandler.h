#pragma once

#include <QByteArray>
#include <QtGlobal>

class QMessageLogContext;
class QString;

// The diagnostic line written for a message, or an empty array when the type is not
// written (debug messages and unknown types).
QByteArray formatMessageLine(QtMsgType type, const QMessageLogContext &context, const QString &msg);

// Installed with qInstallMessageHandler before the application object exists.
void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg);
