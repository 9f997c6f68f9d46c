#include "messagehandler.h"

#include <QString>

#include <cstdio>
#include <cstdlib>

namespace {

// Release builds of the toolkit leave file and function empty; the line keeps its shape.
const char *orUnknown(const char *text)
{
    return (text && *text) ? text : "(unknown)";
}

} // namespace

QByteArray formatMessageLine(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    const char *prefix = nullptr;
    switch (type) {
    case QtInfoMsg:
        prefix = "Info";
        break;
    case QtWarningMsg:
        prefix = "Warning";
        break;
    case QtCriticalMsg:
        prefix = "Critical";
        break;
    case QtFatalMsg:
        prefix = "Fatal";
        break;
    default:
        return QByteArray();
    }
    const QByteArray text = msg.toLocal8Bit();
    return QByteArray(prefix) + ": " + text + " (" + orUnknown(context.file) + ':'
           + QByteArray::number(static_cast<unsigned>(context.line)) + ", "
           + orUnknown(context.function) + ")\n";
}

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    const QByteArray line = formatMessageLine(type, context, msg);
    if (!line.isEmpty()) {
        // One write per message: the toolkit's network threads log here too.
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fflush(stderr);
    }
    if (type == QtFatalMsg)
        std::abort();
}
