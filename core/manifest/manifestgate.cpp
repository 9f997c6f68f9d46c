#include "manifestgate.h"

#include "contentnames.h"
#include "gzipcopy.h"
#include "keptmanifest.h"
#include "logging.h"
#include "manifestsignature.h"
#include "statefile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace {

QString sizeText(qint64 bytes)
{
    return bytes % (1024 * 1024) == 0 ? QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024))
                                      : QStringLiteral("%1 KiB").arg(bytes / 1024);
}

bool isLegacyForm(const QByteArray &signature)
{
    const std::optional<ManifestSignature::SignatureFile> parsed
            = ManifestSignature::parseSignatureFile(signature);
    return parsed && !parsed->prehashed;
}

// The legacy form signs the whole message, which must then be read into memory: only a
// manifest under its own, lower cap is read for it. Empty when the form is the prehashed one
// or the manifest is past that cap.
QByteArray legacySignedBytes(const QString &file, qint64 size, const QByteArray &signature,
                             qint64 cap)
{
    if (!isLegacyForm(signature) || size > cap)
        return QByteArray();
    QFile whole(file);
    return whole.open(QIODevice::ReadOnly) ? whole.read(cap + 1) : QByteArray();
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
    handedFile.clear();
    handedSize = 0;
    handedDigest.clear();
    handedSignature.clear();
    handedKept = false;
}

ManifestGate::Verdict ManifestGate::verify(const QByteArray &bytes, const QByteArray &signature,
                                           const Check &check, Problem *problem)
{
    return this->check(bytes, QByteArray(), bytes.size(), QString(), signature, check, problem);
}

ManifestGate::Verdict ManifestGate::accept(const Check &check, Manifest *manifest, Problem *problem)
{
    if (handedFile.isEmpty()) {
        *problem = {Problem::Kind::UnreadableManifest, tr("no manifest was fetched")};
        return Verdict::Refused;
    }
    const QByteArray signature = handedSignature;
    if (!check.keys.isEmpty()) {
        const Verdict verdict = this->check(QByteArray(), handedDigest, handedSize, handedFile,
                                            signature, check, problem);
        if (verdict == Verdict::Refused)
            abort();
        if (verdict != Verdict::Accepted)
            return verdict;
    }
    if (!Manifest::parseFile(handedFile, manifest, problem)) {
        abort();
        return Verdict::Refused;
    }
    // With keys the copy is kept once verified; without, only a copy the server can name by
    // its ETag is worth keeping.
    if (keeping && !handedKept && download && (!check.keys.isEmpty() || !manifestTag.isEmpty()))
        keep(check.keys.isEmpty() ? QByteArray() : signature, manifestTag);
    else if (!handedKept)
        download.reset(); // read: the temporary is done with
    handedFile.clear();
    return Verdict::Accepted;
}

ManifestGate::Verdict ManifestGate::check(const QByteArray &bytes, const QByteArray &digest,
                                          qint64 size, const QString &file,
                                          const QByteArray &signature, const Check &check,
                                          Problem *problem)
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
    const Problem refused(Problem::Kind::Unverified,
                          tr("Could not verify the update information. Try again later."));
    QByteArray message = bytes;
    if (!file.isEmpty() && isLegacyForm(signature)) {
        if (size > policy.maxLegacySignedManifestBytes) {
            *problem = refused;
            problem->detail = QStringLiteral("Refused the update manifest: its signature is of "
                                             "the legacy form, which covers manifests up to %1; "
                                             "this one has %2 bytes")
                                      .arg(sizeText(policy.maxLegacySignedManifestBytes))
                                      .arg(size);
            return Verdict::Refused;
        }
        message = legacySignedBytes(file, size, signature, policy.maxLegacySignedManifestBytes);
    }
    const ManifestVerification verification = verifyManifest(
            message, signature, check.keys, stateFile, check.now, check.channel, digest);
    if (!verification.ok()) {
        Problem refusal = refused;
        refusal.detail = QStringLiteral("Refused the update manifest: ") + verification.reason();
        if (fetchNamedRelease(verification.failure, signature, refusal))
            return Verdict::FetchingRelease;
        *problem = refusal;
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
    download.reset();
    handedFile.clear();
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
    // The gzip copy first: a bucket cannot choose an encoding per client, so it is an object of
    // its own. A server without one (an earlier publisher's tree) answers 404.
    manifestIsGzipCopy = true;
    manifestRequest = getManifest(gzipManifestUrl);
}

QString ManifestGate::downloadBeside() const
{
    if (keeping)
        return KeptManifest::path(keeping->folder, keeping->channel);
    return QDir(QDir::tempPath()).absoluteFilePath(QStringLiteral("launcher-manifest.json"));
}

ContentRequest *ManifestGate::getManifest(const QString &url)
{
    drop(manifestRequest);
    manifestTag.clear();
    download = std::make_unique<ManifestDownload>(downloadBeside(), policy.maxManifestBytes,
                                                  keeping && keeping->fileOps ? keeping->fileOps
                                                                              : FileOps::system());
    download->setMayBeGzip(manifestIsGzipCopy);
    // The inflated bytes are capped by the download; the wire's by the request.
    ContentRequest *request = get(url, policy.maxManifestBytes, nullptr);
    request->setIfNoneMatch(askedTag);
    request->start();
    return request;
}

void ManifestGate::abort()
{
    drop(manifestRequest);
    drop(signatureRequest);
    // The reply's temporary goes with it; the kept copy stays as it was.
    download.reset();
    handedFile.clear();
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
    if (body) {
        connect(request, &ContentRequest::restarted, this, [body] { body->clear(); });
        connect(request, &ContentRequest::arrived, this,
                [body](const QByteArray &bytes) { body->append(bytes); });
    } else {
        connect(request, &ContentRequest::restarted, this, [this] { download->restart(); });
        connect(request, &ContentRequest::answered, this, [this](const QByteArray &validator) {
            // Only an ETag may be asked with again; a date is no such tag.
            manifestTag = validator.startsWith('"') ? validator : QByteArray();
        });
        connect(request, &ContentRequest::arrived, this, [this, request](const QByteArray &bytes) {
            if (download->add(bytes))
                return;
            // Cut off as soon as it passes the cap or cannot be written; a damaged gzip copy
            // gives way to the plain name.
            request->cancel();
            finishManifest(request->url());
        });
    }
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
        if (!finishManifest(request->url()))
            return;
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
        handedFile = download->fileName();
        handedSize = download->size();
        handedDigest = download->digest();
        handedSignature = pairRefused ? pairSignature : signature;
        handedKept = false;
        emit fetched(handedFile, handedSignature);
    }
}

bool ManifestGate::useKeptCopy()
{
    // No signature to check it against: the manifest's own fetch goes on as without a copy.
    if (signature.isEmpty())
        return false;
    const QString keptPath = KeptManifest::path(keeping->folder, keeping->channel);
    Problem unread;
    std::optional<KeptManifest::Copy> copy
            = KeptManifest::load(keeping->folder, keeping->channel, keeping->fileOps, &unread);
    if (!copy) {
        if (unread)
            qCWarning(lcManifest, "Passed over the kept manifest: %s",
                      qUtf8Printable(unread.logText()));
        return false;
    }
    const QString record = QDir(keeping->folder)
                                   .absoluteFilePath(QLatin1String(
                                           ContentNames::sequenceRecord(keeping->channel)));
    const QByteArray message = legacySignedBytes(copy->path, copy->size, signature,
                                                 policy.maxLegacySignedManifestBytes);
    const ManifestVerification verification
            = verifyManifest(message, signature, keeping->keys, record, keeping->now,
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
    hand(*copy, signature);
    return true;
}

bool ManifestGate::useTaggedCopy()
{
    Problem unread;
    std::optional<KeptManifest::Copy> copy
            = KeptManifest::load(keeping->folder, keeping->channel, keeping->fileOps, &unread);
    if (!copy) {
        qCWarning(lcManifest, "Passed over the kept manifest: %s",
                  qUtf8Printable(unread ? unread.logText() : QStringLiteral("it is gone")));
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
    hand(*copy, QByteArray());
    return true;
}

void ManifestGate::hand(const KeptManifest::Copy &copy, const QByteArray &signature)
{
    handedFile = copy.path;
    handedSize = copy.size;
    handedDigest = copy.digest;
    handedSignature = signature;
    handedKept = true;
    manifestDone = true;
    emit fetched(handedFile, handedSignature);
}

void ManifestGate::keep(const QByteArray &signature, const QByteArray &etag)
{
    // Only a saving lost: the next login fetches the manifest whole.
    Problem problem;
    if (!KeptManifest::store(keeping->folder, keeping->channel, download.get(), signature, etag,
                             &problem, keeping->fileOps))
        qCWarning(lcManifest, "Could not keep the manifest: %s", qUtf8Printable(problem.logText()));
    download.reset();
    handedFile.clear();
}

Problem ManifestGate::manifestTooLarge() const
{
    return {Problem::Kind::UnreadableManifest,
            tr("the manifest is larger than %1").arg(sizeText(policy.maxManifestBytes))};
}

void ManifestGate::fetchPlainManifest()
{
    manifestIsGzipCopy = false;
    manifestRequest = getManifest(plainManifestUrl);
}

bool ManifestGate::finishManifest(const QUrl &url)
{
    if (download->finish())
        return true;
    const Problem problem = download->problem();
    if (download->isDamagedCopy() && manifestIsGzipCopy) {
        // The plain manifest is the one that counts; a bad copy costs a request.
        qCWarning(lcManifest,
                  "The manifest's gzip copy %s is unreadable (%s); fetching the manifest itself",
                  qUtf8Printable(url.toString(QUrl::RemoveQuery)),
                  qUtf8Printable(problem.logText()));
        fetchPlainManifest();
        return false;
    }
    abort();
    if (pairRefused)
        emit failed(pairRefused);
    else
        emit failed(problem.kind == Problem::Kind::UnreadableManifest ? manifestTooLarge()
                                                                      : problem);
    return false;
}
