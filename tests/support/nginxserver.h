#pragma once

#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

// nginx (/usr/sbin/nginx) running the deployment configuration for a test. start() renders
// the configuration template with a free HTTP port and a free HTTPS port on 127.0.0.1, the
// content root, the TLS certificate and key, and pid, log and temporary paths inside a
// temporary folder, runs nginx in the foreground, and waits until both ports accept
// connections (the HTTPS port offers HTTP/2, as the configuration does). The destructor
// stops it.
//
//     TestCa ca;
//     NginxServer nginx;
//     QVERIFY2(nginx.start(contentDir.path(), ca.certPath(), ca.keyPath()),
//              qPrintable(nginx.errorString()));
//     QUrl manifest = nginx.httpsUrl().resolved(QUrl("manifest.json"));
class NginxServer
{
public:
    NginxServer();
    ~NginxServer();
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    // The template start() uses unless given another: deploy/nginx.conf of the source tree.
    static QString defaultConfigTemplate();

    // Starts nginx serving contentRoot. Returns false with errorString() set (nginx's own
    // messages included) when it did not come up within timeoutMs.
    bool start(const QString &contentRoot, const QString &certPath, const QString &keyPath,
               const QString &configTemplate = defaultConfigTemplate(), int timeoutMs = 20000);

    // Sends SIGTERM (nginx's fast shutdown) and waits; kills master and workers if needed.
    void stop();

    bool isRunning() const;
    quint16 httpPort() const;
    quint16 httpsPort() const;
    QUrl httpUrl() const; // "http://127.0.0.1:PORT/"
    QUrl httpsUrl(const QString &host = QStringLiteral("localhost")) const; // "https://host:PORT/"
    QString renderedConfigPath() const;
    QString errorLog() const; // content of nginx's error log so far
    // The lines of access.log so far, in the configuration's own format.
    QStringList accessLog() const;
    // Further placeholders of a template (name without its @s) and their values; for the next
    // start().
    void setPlaceholder(const QString &name, const QString &value);
    QString errorString() const;

private:
    bool startOnce(const QString &contentRoot, const QString &certPath, const QString &keyPath,
                   const QString &configTemplate, int timeoutMs, bool *portTaken);
    bool render(const QString &configTemplate, const QString &contentRoot, const QString &certPath,
                const QString &keyPath);

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QProcess> process;
    quint16 plainPort = 0;
    quint16 tlsPort = 0;
    QString error;
    QList<QPair<QString, QString>> extraValues;
};
