#pragma once

#include "devserver.h"
#include "tunnelproxy.h"

#include <QString>
#include <QStringList>

#include <memory>

// One dev server behind both of the launcher's host names, reached through the tunnel proxy
// as a player's launcher reaches the real services, with a log of its requests.
//
//     DevServerRig rig(QStringLiteral(LAUNCHER_DEVSERVER_PATH));
//     QVERIFY2(rig.start(work.path(), {"--content", contentDir}), qPrintable(rig.errorString()));
//     rig.proxy().install(); // for a window of this process
//     ...
//     QCOMPARE(rig.takeRequests(), QStringList({"POST /login", ...}));
class DevServerRig
{
public:
    explicit DevServerRig(const QString &program)
        : program(program)
    { }

    // The request log goes into folder; arguments are the server's own besides it.
    bool start(const QString &folder, const QStringList &arguments,
               bool captureStandardError = false);
    QString errorString() const;

    DevServer &server() { return *devServer; }
    TunnelProxy &proxy() { return *tunnel; }

    // "METHOD path" of each request logged since the last call, kept as lastRequests().
    QStringList takeRequests(bool withQuery = false);
    QStringList lastRequests() const { return taken; }
    // The paths of lastRequests() other than the login, the manifest (and its gzip copy), its
    // signature and the kept releases.
    QStringList fileRequests() const;

private:
    QString program;
    std::unique_ptr<DevServer> devServer;
    std::unique_ptr<TunnelProxy> tunnel;
    QString logPath;
    qint64 logOffset = 0;
    QStringList taken;
};
