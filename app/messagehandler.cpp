#include "messagehandler.h"

#include "launcherlog.h"

#include <QDateTime>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace {

// Release builds of the toolkit leave file and function empty; the line keeps its shape.
const char *orUnknown(const char *text)
{
    return (text && *text) ? text : "(unknown)";
}

QString formatMessageText(QtMsgType type, const QMessageLogContext &context, const QString &msg)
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
        return QString();
    }
    return QLatin1String(prefix) + QLatin1String(": ") + msg + QLatin1String(" (")
            + QLatin1String(orUnknown(context.file)) + QLatin1Char(':')
            + QString::number(static_cast<unsigned>(context.line)) + QLatin1String(", ")
            + QLatin1String(orUnknown(context.function)) + QLatin1String(")\n");
}

} // namespace

QByteArray formatMessageLine(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    return formatMessageText(type, context, msg).toLocal8Bit();
}

LauncherLog &launcherLog()
{
    // Never destroyed: the toolkit logs until the process ends, after statics are gone.
    static LauncherLog *log = new LauncherLog;
    return *log;
}

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    const QString text = formatMessageText(type, context, msg);
    if (!text.isEmpty()) {
        // One write per message: the toolkit's network threads log here too.
        const QByteArray line = text.toLocal8Bit();
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fflush(stderr);
        launcherLog().write(QDateTime::currentDateTime()
                                    .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz "))
                                    .toUtf8()
                            + text.toUtf8());
    }
    if (type == QtFatalMsg)
        std::abort();
}
