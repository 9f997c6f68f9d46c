#include "manifestgate.h"

#include "abandonreply.h"
#include "logging.h"
#include "manifestsignature.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#ifndef LAUNCHER_MAX_MANIFEST_BYTES
#define LAUNCHER_MAX_MANIFEST_BYTES (16 * 1024 * 1024)
#endif
#ifndef LAUNCHER_MAX_SIGNATURE_BYTES
#define LAUNCHER_MAX_SIGNATURE_BYTES (64 * 1024)
#endif

namespace {

const char capProperty[] = "launcherCap";
const char overProperty[] = "launcherOverCap";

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
    manifestReply = get(url + query, manifestCap());
    if (withSignature)
        signatureReply = get(url + QLatin1String(ManifestSignature::signatureFileSuffix) + query,
                             signatureCap());
}

void ManifestGate::abort()
{
    drop(manifestReply);
    drop(signatureReply);
}

void ManifestGate::drop(QPointer<QNetworkReply> &reply)
{
    abandonReply(reply, this);
    reply = nullptr;
}

QNetworkReply *ManifestGate::get(const QString &url, qint64 cap)
{
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::UserAgentHeader, userAgent);
    QNetworkReply *reply = manager->get(request);
    reply->setProperty(capProperty, cap);
    // Cut off the moment the reply is known to pass its cap: by its announced length, or by
    // what has come so far.
    const auto check = [reply, cap](qint64 received, qint64 total) {
        if (received > cap || total > cap) {
            reply->setProperty(overProperty, true);
            reply->abort();
        }
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply, check] {
        check(0, reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
    });
    connect(reply, &QNetworkReply::downloadProgress, this, check);
    connect(reply, &QNetworkReply::finished, this, &ManifestGate::replyFinished);
    return reply;
}

void ManifestGate::replyFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    const bool isManifest = reply == manifestReply;
    if (!reply || (!isManifest && reply != signatureReply))
        return;
    const bool overCap = reply->property(overProperty).toBool();
    const qint64 cap = reply->property(capProperty).toLongLong();
    if (overCap) {
        abort();
        emit failed({Problem::Kind::UnreadableManifest,
                     (isManifest ? tr("the manifest is larger than %1")
                                 : tr("its signature is larger than %1"))
                             .arg(sizeText(cap))});
        return;
    }
    if (isManifest) {
        if (reply->error() != QNetworkReply::NoError) {
            const Problem problem(
                    Problem::Kind::Network, reply->errorString(),
                    QStringLiteral("Could not fetch the manifest %1: %2")
                            .arg(reply->url().toString(QUrl::RemoveQuery), reply->errorString()));
            abort();
            emit failed(problem);
            return;
        }
        manifest = reply->readAll();
        manifestDone = true;
        drop(manifestReply);
    } else {
        if (reply->error() == QNetworkReply::NoError)
            signature = reply->readAll();
        else
            qCWarning(lcManifest, "Could not fetch the manifest's signature: %s",
                      qUtf8Printable(reply->errorString()));
        signatureDone = true;
        drop(signatureReply);
    }
    if (manifestDone && signatureDone)
        emit fetched(manifest, signature);
}
