#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

// One s3rver process (the npm package installed in tests/s3) on a free loopback port, with
// one bucket and its own data folder. It knows the key pair "S3RVER"/"S3RVER" and checks the
// key id, not the secret. Its log gives the order in which objects were stored. The
// destructor stops it.
class S3Server
{
public:
    S3Server();
    ~S3Server();
    S3Server(const S3Server &) = delete;
    S3Server &operator=(const S3Server &) = delete;

    static QString program(); // tests/s3/node_modules/.bin/s3rver in the source tree

    bool start(const QString &bucket, int timeoutMs = 60000);
    void stop();

    QUrl endpoint() const; // "http://127.0.0.1:PORT"
    quint16 port() const { return listeningPort; }
    QString errorString() const { return error; }

    // Keys stored (by PUT or a completed multipart upload) since the last call, in order, as
    // "PUT key". (Its log does not tell deletions apart.)
    QStringList takeEvents();
    QString log(); // everything the server printed

private:
    void readLog();

    std::unique_ptr<QProcess> process;
    std::unique_ptr<QTemporaryDir> data;
    quint16 listeningPort = 0;
    QString error;
    QByteArray output;
    int logOffset = 0;
};
