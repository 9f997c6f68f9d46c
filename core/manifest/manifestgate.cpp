#include "manifestgate.h"

#include "logging.h"
#include "manifestsignature.h"

#include <QDateTime>
#include <QUrl>

#ifndef LAUNCHER_MAX_MANIFEST_BYTES
#define LAUNCHER_MAX_MANIFEST_BYTES (16 * 1024 * 1024)
#endif
#ifndef LAUNCHER_MAX_SIGNATURE_BYTES
#define LAUNCHER_MAX_SIGNATURE_BYTES (64 * 1024)
#endif

namespace {

QString sizeText(qint64 bytes)
{
    return bytes % (1024 * 1024) == 0 ? QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024))
                                      : QStringLiteral("%1 KiB").arg(bytes / 1024);
}

} // namespace

ManifestGate::ManifestGate(QNetworkAccessManager *manager, QObject *parent)
    : QObject(parent)
    , manager(manager)
{
    qRegisterMetaType<Problem>();
}

ManifestGate::~ManifestGate()
{
    abort();
}

qint64 ManifestGate::manifestCap()
{
    return LAUNCHER_MAX_MANIFEST_BYTES;
}

qint64 ManifestGate::signatureCap()
{
    return LAUNCHER_MAX_SIGNATURE_BYTES;
}

void ManifestGate::fetch(const QString &url, bool withSignature)
{
    abort();
    manifest.clear();
    signature.clear();
    manifestDone = false;
    signatureDone = !withSignature;
    const QString query
            = QStringLiteral("?t=%1").arg(QDateTime::currentDateTimeUtc().toSecsSinceEpoch());
    manifestRequest = get(url + query, manifestCap(), &manifest);
    if (withSignature)
        signatureRequest = get(url + QLatin1String(ManifestSignature::signatureFileSuffix) + query,
                               signatureCap(), &signature);
    manifestRequest->start();
    if (signatureRequest)
        signatureRequest->start();
}

void ManifestGate::abort()
{
    drop(manifestRequest);
    drop(signatureRequest);
}

void ManifestGate::drop(ContentRequest *&request)
{
    if (!request)
        return;
    request->cancel();
    request->deleteLater();
    request = nullptr;
}

ContentRequest *ManifestGate::get(const QString &url, qint64 cap, QByteArray *body)
{
    auto *request = new ContentRequest(manager, QUrl(url, QUrl::TolerantMode), userAgent, this);
    request->setByteCap(cap);
    if (stallTimeoutMs > 0)
        request->setStallTimeout(stallTimeoutMs);
    connect(request, &ContentRequest::restarted, this, [body] { body->clear(); });
    connect(request, &ContentRequest::arrived, this,
            [body](const QByteArray &bytes) { body->append(bytes); });
    connect(request, &ContentRequest::finished, this,
            [this, request](ContentRequest::Outcome outcome) {
                requestFinished(request, outcome);
            });
    return request;
}

void ManifestGate::requestFinished(ContentRequest *request, ContentRequest::Outcome outcome)
{
    const bool isManifest = request == manifestRequest;
    if (!isManifest && request != signatureRequest)
        return;
    if (outcome == ContentRequest::TooLarge) {
        const qint64 cap = isManifest ? manifestCap() : signatureCap();
        abort();
        emit failed({Problem::Kind::UnreadableManifest,
                     (isManifest ? tr("the manifest is larger than %1")
                                 : tr("its signature is larger than %1"))
                             .arg(sizeText(cap))});
        return;
    }
    const Problem problem = request->problem();
    if (isManifest) {
        if (outcome != ContentRequest::Done) {
            const Problem failure(
                    Problem::Kind::Network, problem.text,
                    QStringLiteral("Could not fetch the manifest %1: %2")
                            .arg(request->url().toString(QUrl::RemoveQuery), problem.text));
            abort();
            emit failed(failure);
            return;
        }
        manifestDone = true;
        drop(manifestRequest);
    } else {
        if (outcome != ContentRequest::Done) {
            signature.clear();
            qCWarning(lcManifest, "Could not fetch the manifest's signature: %s",
                      qUtf8Printable(problem.text));
        }
        signatureDone = true;
        drop(signatureRequest);
    }
    if (manifestDone && signatureDone)
        emit fetched(manifest, signature);
}
