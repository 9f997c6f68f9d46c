/*
 * Runs a dev server with a request log and reads that log back in steps. start() sets up the proxy
 * only once the server is up, because both host mappings need the port the server reports. Each
 * takeRequests() reads on from logOffset and replaces taken, the list that fileRequests() filters.
 */
#include "devserverrig.h"

#include "contentnames.h"
#include "testhelpers.h"

#include <QDir>

bool DevServerRig::start(const QString &folder, const QStringList &arguments,
                         bool captureStandardError)
{
    logPath = QDir(folder).filePath(QStringLiteral("requests.log"));
    logOffset = 0;
    taken.clear();
    devServer = std::make_unique<DevServer>(program);
    devServer->setCaptureStandardError(captureStandardError);
    // A failed start leaves devServer in place, so errorString() can still report the reason.
    if (!devServer->start(arguments + QStringList{QStringLiteral("--request-log"), logPath}))
        return false;
    tunnel = std::make_unique<TunnelProxy>();
    tunnel->map(QStringLiteral("accounts.launcher.test"), 80, devServer->port());
    tunnel->map(QStringLiteral("content.launcher.test"), 80, devServer->port());
    return true;
}

QString DevServerRig::errorString() const
{
    return devServer ? devServer->errorString() : QString();
}

QStringList DevServerRig::takeRequests(bool withQuery)
{
    taken = TestSupport::takeLoggedRequests(logPath, &logOffset, withQuery);
    return taken;
}

QStringList DevServerRig::fileRequests() const
{
    QStringList files;
    for (const QString &request : taken) {
        // "GET /content/a.exe?x=1" gives the path "/content/a.exe" and the name "a.exe"; the query
        // is cut off before the comparisons below.
        const QString path = request.section(QLatin1Char(' '), 1).section(QLatin1Char('?'), 0, 0);
        const QString name = path.section(QLatin1Char('/'), -1);
        // The folder directly above the name decides this, whatever the file is called.
        const bool keptRelease = path.section(QLatin1Char('/'), -2, -2)
                == QLatin1String(ContentNames::releasesFolder);
        const bool manifest = name == QLatin1String(ContentNames::manifestFile)
                || name == QLatin1String(ContentNames::manifestFile) + QLatin1String(".gz");
        if (path != QLatin1String("/login") && !manifest
            && name != QLatin1String(ContentNames::signatureFile) && !keptRelease)
            files << path;
    }
    return files;
}
