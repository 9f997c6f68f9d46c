#include "manifestgate.h"

#include "contentnames.h"
#include "gzipcopy.h"
#include "keptmanifest.h"
#include "logging.h"
#include "manifestsignature.h"
#include "statefile.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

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

void ManifestGate::fetch(const QString &url, bool withSignature)
{
    begin(url);
    keeping.reset();
    start(url, withSignature);
}

void ManifestGate::fetchKeeping(const QString &url, const Check &check, bool mayUseKept)
{
    begin(url);
    keeping = check;
    if (!keeping->fileOps)
        keeping->fileOps = FileOps::system();
    const bool withSignature = !check.keys.isEmpty();
    if (mayUseKept && withSignature && KeptManifest::exists(check.folder, check.channel)) {
        start(url, true, true);
        return;
    }
    if (mayUseKept && !withSignature)
        askedTag = KeptManifest::keptTag(check.folder, check.channel, keeping->fileOps);
    start(url, withSignature);
}

void ManifestGate::begin(const QString &url)
{
    manifestUrl = url;
    pairRefused = Problem();
    pairSignature.clear();
    askedTag.clear();
    handed.clear();
    handedDigest.clear();
}

ManifestGate::Verdict ManifestGate::verify(const QByteArray &bytes, const QByteArray &signature,
                                           const Check &check, Problem *problem)
{
    const QString recordName = QLatin1String(ContentNames::sequenceRecord(check.channel));
    const QString stateFile = QDir(check.folder).absoluteFilePath(recordName);
    // A folder there is the player's; reading no record out of it would open the door to
    // any older release.
    if (isRealFolder(QFileInfo(stateFile))) {
        *problem = {Problem::Kind::LocalFile,
                    tr("The folder %1 is in the place of the launcher's update record. Move it "
                       "away, then try again.")
                            .arg(recordName),
                    QStringLiteral("The update record %1 is a folder").arg(stateFile)};
        return Verdict::Refused;
    }
    // The kept copy was hashed as it was read: no second pass over it.
    const bool keptCopy = !handed.isEmpty() && bytes.constData() == handed.constData();
    const ManifestVerification verification
            = verifyManifest(bytes, signature, check.keys, stateFile, check.now, check.channel,
                             keptCopy ? handedDigest : QByteArray());
    if (!verification.ok()) {
        const Problem refused(Problem::Kind::Unverified,
                              tr("Could not verify the update information. Try again later."),
                              QStringLiteral("Refused the update manifest: ")
                                      + verification.reason());
        if (fetchNamedRelease(verification.failure, signature, refused))
            return Verdict::FetchingRelease;
        *problem = refused;
        return Verdict::Refused;
    }
    // Recorded now rather than after the update: an update cut short on purpose must not
    // leave the door open to an older manifest. The same seq still passes, so a failed
    // update can be tried again. A folder the player cannot write to (where an up-to-date
    // game still starts) keeps no record, and says so.
    // A full disk stops here: the next login must still find the record it had.
    Problem unrecorded;
    if (!ManifestSignature::commitAcceptedSequence(stateFile, verification.sequence, &unrecorded,
                                                   check.fileOps)) {
        if (unrecorded.kind == Problem::Kind::DiskFull) {
            *problem = unrecorded;
            return Verdict::Refused;
        }
        qCWarning(lcManifest, "Could not record the accepted update sequence: %s",
                  qUtf8Printable(unrecorded.logText()));
    }
    if (keeping && !keptCopy)
        keep(bytes, signature, QByteArray());
    return Verdict::Accepted;
}

std::optional<quint64> ManifestGate::releaseToTry(ManifestVerification::Failure failure,
                                                  const QByteArray &signature, bool releaseTried)
{
    // Only a manifest that does not match its signature may be of another release; any other
    // refusal stands whatever the signature names.
    if (releaseTried || failure != ManifestVerification::BadSignature)
        return std::nullopt;
    return ManifestSignature::namedSequence(signature);
}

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
    start(QUrl(manifestUrl).resolved(QUrl(ContentNames::releaseManifest(*named))).toString(),
          false);
    return true;
}

void ManifestGate::start(const QString &url, bool withSignature, bool signatureAlone)
{
    abort();
    manifest.clear();
    signature.clear();
    manifestDone = false;
    signatureDone = !withSignature;
    signatureFirst = signatureAlone;
    const QString query = QStringLiteral("?t=%1").arg(clock().toSecsSinceEpoch());
    plainManifestUrl = url + query;
    gzipManifestUrl = url + QLatin1String(GzipCopy::suffix) + query;
    // Else the manifest waits on the signature: when that signs the kept copy, it is not needed.
    if (!signatureAlone)
        startManifest();
    if (withSignature) {
        signatureRequest = get(url + QLatin1String(ManifestSignature::signatureFileSuffix) + query,
                               policy.maxSignatureBytes, &signature);
        signatureRequest->start();
    }
}

void ManifestGate::startManifest()
{
    drop(manifestRequest);
    manifest.clear();
    manifestTag.clear();
    // The gzip copy first: a bucket cannot choose an encoding per client, so it is an object of
    // its own. A server without one (an earlier publisher's tree) answers 404.
    manifestIsGzipCopy = true;
    manifestRequest = get(gzipManifestUrl, policy.maxManifestBytes, &manifest);
    manifestRequest->setIfNoneMatch(askedTag);
    manifestRequest->start();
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
    request->setStallTimeout(policy.stallTimeout);
    connect(request, &ContentRequest::restarted, this, [body] { body->clear(); });
    if (body == &manifest) {
        connect(request, &ContentRequest::answered, this, [this](const QByteArray &validator) {
            // Only an ETag may be asked with again; a date is no such tag.
            manifestTag = validator.startsWith('"') ? validator : QByteArray();
        });
    }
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
        if (pairRefused) {
            emit failed(pairRefused);
            return;
        }
        emit failed(isManifest ? manifestTooLarge()
                               : Problem(Problem::Kind::UnreadableManifest,
                                         tr("its signature is larger than %1").arg(sizeText(cap))));
        return;
    }
    const Problem problem = request->problem();
    if (isManifest) {
        if (outcome == ContentRequest::Refused && request->status() == 304 && !askedTag.isEmpty()) {
            drop(manifestRequest);
            if (useTaggedCopy())
                return;
            askedTag.clear();
            startManifest();
            return;
        }
        if (manifestIsGzipCopy && outcome == ContentRequest::Refused && request->status() >= 400
            && request->status() < 500) {
            fetchPlainManifest();
            return;
        }
        if (outcome == ContentRequest::Done && manifestIsGzipCopy && GzipCopy::isGzip(manifest)
            && !inflateGzipCopy(request->url()))
            return;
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
            signature.clear();
            qCWarning(lcManifest, "Could not fetch the manifest's signature: %s",
                      qUtf8Printable(problem.text));
        }
        signatureDone = true;
        drop(signatureRequest);
        if (signatureFirst) {
            signatureFirst = false;
            if (!useKeptCopy())
                startManifest();
            return;
        }
    }
    if (manifestDone && signatureDone) {
        // With keys the copy is kept once verify() accepts it; without, only a copy the
        // server can name by its ETag is worth keeping.
        if (keeping && keeping->keys.isEmpty() && !manifestTag.isEmpty())
            keep(manifest, QByteArray(), manifestTag);
        emit fetched(manifest, pairRefused ? pairSignature : signature);
    }
}

bool ManifestGate::useKeptCopy()
{
    // No signature to check it against: the manifest's own fetch goes on as without a copy.
    if (signature.isEmpty())
        return false;
    const QString keptPath = KeptManifest::path(keeping->folder, keeping->channel);
    QString why;
    std::optional<KeptManifest::Copy> copy
            = KeptManifest::load(keeping->folder, keeping->channel, keeping->fileOps, &why);
    if (!copy) {
        if (!why.isEmpty())
            qCWarning(lcManifest, "Passed over the kept manifest: %s", qUtf8Printable(why));
        return false;
    }
    const QString record = QDir(keeping->folder)
                                   .absoluteFilePath(QLatin1String(
                                           ContentNames::sequenceRecord(keeping->channel)));
    const ManifestVerification verification
            = verifyManifest(copy->bytes, signature, keeping->keys, record, keeping->now,
                             keeping->channel, copy->digest);
    if (!verification.ok()) {
        // Kept with this very signature, it should pass: the copy was changed or cut.
        if (copy->signature == signature)
            qCWarning(lcManifest, "Passed over the kept manifest %s: %s", qUtf8Printable(keptPath),
                      qUtf8Printable(verification.reason()));
        else
            qCInfo(lcManifest, "The kept manifest is not the release signed now (%s)",
                   qUtf8Printable(verification.reason()));
        return false;
    }
    qCInfo(lcManifest, "Release %llu is unchanged; using the kept manifest",
           static_cast<unsigned long long>(verification.sequence));
    handed = std::move(copy->bytes);
    handedDigest = copy->digest;
    manifestDone = true;
    emit fetched(handed, signature);
    return true;
}

bool ManifestGate::useTaggedCopy()
{
    QString why;
    std::optional<KeptManifest::Copy> copy
            = KeptManifest::load(keeping->folder, keeping->channel, keeping->fileOps, &why);
    if (!copy) {
        qCWarning(lcManifest, "Passed over the kept manifest: %s",
                  qUtf8Printable(why.isEmpty() ? QStringLiteral("it is gone") : why));
        return false;
    }
    if (copy->etag != askedTag || copy->taggedDigest != copy->digest) {
        qCWarning(lcManifest,
                  "Passed over the kept manifest %s: its bytes are not those kept "
                  "with its tag",
                  qUtf8Printable(KeptManifest::path(keeping->folder, keeping->channel)));
        return false;
    }
    qCInfo(lcManifest, "The manifest is unchanged; using the kept manifest");
    handed = std::move(copy->bytes);
    handedDigest = copy->digest;
    manifestDone = true;
    emit fetched(handed, QByteArray());
    return true;
}

void ManifestGate::keep(const QByteArray &bytes, const QByteArray &signature,
                        const QByteArray &etag)
{
    // Only a saving lost: the next login fetches the manifest whole.
    Problem problem;
    if (!KeptManifest::store(keeping->folder, keeping->channel, bytes, signature, etag, &problem,
                             keeping->fileOps))
        qCWarning(lcManifest, "Could not keep the manifest: %s", qUtf8Printable(problem.logText()));
}

Problem ManifestGate::manifestTooLarge() const
{
    return {Problem::Kind::UnreadableManifest,
            tr("the manifest is larger than %1").arg(sizeText(policy.maxManifestBytes))};
}

void ManifestGate::fetchPlainManifest()
{
    drop(manifestRequest);
    manifest.clear();
    manifestTag.clear();
    manifestIsGzipCopy = false;
    manifestRequest = get(plainManifestUrl, policy.maxManifestBytes, &manifest);
    manifestRequest->setIfNoneMatch(askedTag);
    manifestRequest->start();
}

bool ManifestGate::inflateGzipCopy(const QUrl &url)
{
    QByteArray plain;
    QString error;
    bool tooLarge = false;
    if (GzipCopy::inflate(manifest, policy.maxManifestBytes, &plain, &error, &tooLarge)) {
        manifest = std::move(plain);
        return true;
    }
    if (tooLarge) {
        abort();
        emit failed(pairRefused ? pairRefused : manifestTooLarge());
        return false;
    }
    // The plain manifest is the one that counts; a bad copy costs a request.
    qCWarning(lcManifest,
              "The manifest's gzip copy %s is unreadable (%s); fetching the manifest itself",
              qUtf8Printable(url.toString(QUrl::RemoveQuery)), qUtf8Printable(error));
    fetchPlainManifest();
    return false;
}
