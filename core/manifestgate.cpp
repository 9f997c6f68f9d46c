/*
 * Downloads a manifest and, on request, its detached signature side by side, and reports through
 * fetched once both have settled or through failed. Each attempt runs from start through get,
 * whose requests fill the member buffers, to requestFinished. After a refused pair,
 * fetchNamedRelease can run the same path again for the release its signature names, without
 * downloading a signature. pairRefused holds the first refusal and also marks that second attempt,
 * so fetch has to clear it.
 */
#include "manifestgate.h"

#include "contentnames.h"
#include "logging.h"
#include "manifestsignature.h"

#include <QDateTime>
#include <QUrl>

namespace {

// MiB is used only when it divides evenly: 2097152 gives "2 MiB", 1572864 gives "1536 KiB". A
// remainder below one KiB is cut off.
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

void ManifestGate::fetch(const QString &url, bool withSignature)
{
    manifestUrl = url;
    pairRefused = Problem();
    pairSignature.clear();
    start(url, withSignature);
}

// releaseTried limits this to one further attempt, so a second mismatch cannot start another
// round.
std::optional<quint64> ManifestGate::releaseToTry(ManifestVerification::Failure failure,
                                                  const QByteArray &signature, bool releaseTried)
{
    // Only a manifest that does not match its signature may be of another release; any other
    // refusal stands whatever the signature names.
    if (releaseTried || failure != ManifestVerification::BadSignature)
        return std::nullopt;
    return ManifestSignature::namedSequence(signature);
}

// Returns false with nothing changed when there is no release to try, so the caller still has to
// report the refusal. After true, the new attempt is running. refusal must be a set Problem, since
// an empty one would not mark the attempt as made.
bool ManifestGate::fetchNamedRelease(ManifestVerification::Failure failure,
                                     const QByteArray &signature, const Problem &refusal)
{
    const std::optional<quint64> named = releaseToTry(failure, signature, bool(pairRefused));
    if (!named)
        return false;
    qCInfo(lcManifest, "The manifest is not the one its signature signs; fetching release %llu",
           static_cast<unsigned long long>(*named));
    // Kept before the fetch starts: signature may be the bytes it clears.
    pairRefused = refusal;
    pairSignature = signature;
    // Resolved against the address given to fetch, so a relative name replaces its last path
    // segment. No signature is requested; the kept one is handed out with the new manifest.
    start(QUrl(manifestUrl).resolved(QUrl(ContentNames::releaseManifest(*named))).toString(),
          false);
    return true;
}

void ManifestGate::start(const QString &url, bool withSignature)
{
    // Earlier requests append to these same buffers, so they are dropped before the buffers are
    // cleared.
    abort();
    manifest.clear();
    signature.clear();
    manifestDone = false;
    // Without a signature to wait for, the manifest alone completes the attempt.
    signatureDone = !withSignature;
    // The changing query keeps caches from answering with an old copy. It is joined as plain text,
    // so url must not have a query of its own, and the signature suffix has to go before it.
    const QString query = QStringLiteral("?t=%1").arg(clock().toSecsSinceEpoch());
    manifestRequest = get(url + query, policy.maxManifestBytes, &manifest);
    if (withSignature)
        signatureRequest = get(url + QLatin1String(ManifestSignature::signatureFileSuffix) + query,
                               policy.maxSignatureBytes, &signature);
    // Both members are set before either request starts, so requestFinished can recognise each
    // one. The check below also covers a manifest failure that has already dropped the signature
    // request.
    manifestRequest->start();
    if (signatureRequest)
        signatureRequest->start();
}

void ManifestGate::abort()
{
    drop(manifestRequest);
    drop(signatureRequest);
}

// Deletion is deferred because the request may be the sender of the signal being handled. Clearing
// the caller's pointer makes requestFinished ignore anything the request still reports.
void ManifestGate::drop(ContentRequest *&request)
{
    if (!request)
        return;
    request->cancel();
    request->deleteLater();
    request = nullptr;
}

// Returns the request unstarted. body must outlive it, as the member buffers do; a restart empties
// body so that the new transfer does not follow a partial one.
ContentRequest *ManifestGate::get(const QString &url, qint64 cap, QByteArray *body)
{
    auto *request = new ContentRequest(manager, QUrl(url, QUrl::TolerantMode), userAgent, this);
    request->setByteCap(cap);
    request->setStallTimeout(policy.stallTimeout);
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
        const qint64 cap = isManifest ? policy.maxManifestBytes : policy.maxSignatureBytes;
        abort();
        // In the second attempt the original refusal is reported, not the trouble met while
        // looking for a replacement.
        if (pairRefused) {
            emit failed(pairRefused);
            return;
        }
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
            // A publisher that keeps no releases: the pair stays refused.
            emit failed(pairRefused ? pairRefused : failure);
            return;
        }
        manifestDone = true;
        drop(manifestRequest);
    } else {
        if (outcome != ContentRequest::Done) {
            // Unlike an oversized signature, a failed one does not end the attempt: partial bytes
            // are discarded and the receiver gets an empty signature.
            signature.clear();
            qCWarning(lcManifest, "Could not fetch the manifest's signature: %s",
                      qUtf8Printable(problem.text));
        }
        signatureDone = true;
        drop(signatureRequest);
    }
    // The two requests may end in either order; whichever is last emits.
    if (manifestDone && signatureDone)
        emit fetched(manifest, pairRefused ? pairSignature : signature);
}
