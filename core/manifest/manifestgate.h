#pragma once

#include "contentrequest.h"
#include "problem.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class QNetworkAccessManager;

// Fetches the manifest and, for a launcher built with keys, its signature beside it, and
// hands over their exact bytes. Neither reply is held beyond its cap: a server that sends
// more is cut off as soon as it passes it.
class ManifestGate : public QObject
{
    Q_OBJECT

public:
    explicit ManifestGate(QNetworkAccessManager *manager, QObject *parent = nullptr);
    ~ManifestGate() override;

    static qint64 manifestCap();
    static qint64 signatureCap();

    void setUserAgent(const QString &agent) { userAgent = agent; }
    void setStallTimeout(int ms) { stallTimeoutMs = ms; }

    // url: the manifest's address without a query; a query against stale caches is added.
    // The signature's is the same with ".minisig". A signature that cannot be fetched comes
    // as empty bytes: whether that is acceptable is the verifier's call.
    void fetch(const QString &url, bool withSignature);
    void abort();

signals:
    void fetched(const QByteArray &manifest, const QByteArray &signature);
    // Network: the manifest could not be fetched (a connection, a status, a stall).
    // UnreadableManifest: the manifest or its signature passed its cap.
    void failed(const Problem &problem);

private:
    ContentRequest *get(const QString &url, qint64 cap, QByteArray *body);
    void requestFinished(ContentRequest *request, ContentRequest::Outcome outcome);
    void drop(ContentRequest *&request);

    QNetworkAccessManager *manager;
    QString userAgent;
    int stallTimeoutMs = -1;
    ContentRequest *manifestRequest = nullptr;
    ContentRequest *signatureRequest = nullptr;
    bool manifestDone = false;
    bool signatureDone = false;
    QByteArray manifest;
    QByteArray signature;
};
