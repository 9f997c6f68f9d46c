#pragma once

#include "contentrequest.h"
#include "keptmanifest.h"
#include "manifest.h"
#include "manifestdownload.h"
#include "manifestsignature.h"
#include "problem.h"
#include "transferpolicy.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class FileOps;
class QNetworkAccessManager;

// Fetches the manifest and, for a launcher built with keys, its signature beside it. The
// manifest is never held whole: its reply is written as it arrives to a temporary file beside
// the kept copy (ManifestDownload), hashed on the way, and handed over as that file; accept()
// verifies it by that digest, reads it from the file and makes it the kept copy. Neither
// reply is taken beyond its cap: a server that sends more is cut off as soon as it passes it.
// The manifest is asked for as its gzip copy ("manifest.json.gz") first, then by its own name
// when the server has no copy (any 4xx) or the copy is unreadable; the cap counts inflated
// bytes, whoever inflates them.
//
// A pair read between two uploads (a manifest and a signature of two releases) is refused
// once: the release the signature names is then fetched alone and handed over with the same
// signature, which it must match.
class ManifestGate : public QObject
{
    Q_OBJECT

public:
    explicit ManifestGate(QNetworkAccessManager *manager, QObject *parent = nullptr);
    ~ManifestGate() override;

    void setUserAgent(const QString &agent) { userAgent = agent; }
    // The caps of the two replies (and of a manifest signed in the legacy form) and the stall
    // time; the build's unless set.
    void setPolicy(const TransferPolicy &limits) { policy = limits; }
    // The time the query against stale caches is made of; the system's unless set.
    void setClock(const std::function<QDateTime()> &now) { clock = now; }

    // url: the manifest's address without a query; a query against stale caches is added.
    // The signature's is the same with ".minisig". A signature that cannot be fetched comes
    // as empty bytes: whether that is acceptable is the verifier's call.
    void fetch(const QString &url, bool withSignature);
    void abort();

    // What a manifest is checked against: the keys it must be signed with, the folder whose
    // seq record it must not fall below (and where its own seq is then recorded), the
    // channel it was fetched from and the time its expiry is read against.
    struct Check
    {
        QList<ManifestSignature::PublicKey> keys;
        QString folder;
        ContentNames::Channel channel = ContentNames::Channel::Live;
        QDateTime now;
        FileOps *fileOps = nullptr;
    };
    enum class Verdict { Accepted, Refused, FetchingRelease };
    // Checks the manifest just handed over by fetched(): with keys its signature (from the
    // digest made as it arrived; the legacy whole-message form reads the file, up to
    // maxLegacySignedManifestBytes) and records its seq, then reads it from its file into
    // *manifest, then (fetchKeeping()) makes the file the kept copy with its signature or
    // ETag. Refused: problem says why, and the kept copy is as it was. FetchingRelease: the
    // pair was of two releases, and the one its signature names is on its way (fetched() or
    // failed() follows).
    Verdict accept(const Check &check, Manifest *manifest, Problem *problem);
    // As accept(), for manifest bytes from elsewhere: checks them, records the seq, keeps
    // nothing.
    Verdict verify(const QByteArray &manifest, const QByteArray &signature, const Check &check,
                   Problem *problem);

    // As fetch(), keeping the last verified manifest of check's channel in check.folder
    // (KeptManifest). With keys (check.keys) the signature is asked for first: when it
    // verifies the kept copy, the copy is handed over and nothing else is fetched. Without
    // keys the manifest is asked for with the kept copy's ETag, and the copy handed over on
    // 304. Otherwise, and always when mayUseKept is false (Verify Files), the manifest is
    // fetched as by fetch() and replaces the copy once accept() accepts it (without keys:
    // once it was read). A copy that fails its check is passed over with a log line.
    void fetchKeeping(const QString &url, const Check &check, bool mayUseKept);

    // The release to fetch after a refused pair: the one its signature names, when the
    // manifest did not match it and no release of this fetch was tried yet.
    static std::optional<quint64> releaseToTry(ManifestVerification::Failure failure,
                                               const QByteArray &signature, bool releaseTried);
    // After a refused pair: fetches the release its signature names and returns true, or
    // returns false when there is none to try. A release that cannot be fetched fails with
    // refusal, the pair's.
    bool fetchNamedRelease(ManifestVerification::Failure failure, const QByteArray &signature,
                           const Problem &refusal);

signals:
    // manifestFile: the plain manifest (the new reply's temporary, or the kept copy), there
    // until accept(), the next fetch or the gate's end.
    void fetched(const QString &manifestFile, const QByteArray &signature);
    // Network: the manifest could not be fetched (a connection, a status, a stall).
    // UnreadableManifest: the manifest or its signature passed its cap.
    // Unverified: the release a refused pair named could not be fetched.
    // DiskFull, LocalFile: the reply could not be written beside the kept copy.
    void failed(const Problem &problem);

private:
    void begin(const QString &url);
    void start(const QString &url, bool withSignature, bool signatureAlone = false);
    void startManifest();
    // The kept copy in place of the manifest when the signature just fetched verifies it, or
    // (without keys) when it is the one the server's 304 named. true: it was handed over.
    bool useKeptCopy();
    bool useTaggedCopy();
    void hand(const KeptManifest::Copy &copy, const QByteArray &signature);
    void keep(const QByteArray &signature, const QByteArray &etag);
    // Checks the bytes (or the digest of the file handed over) against signature.
    Verdict check(const QByteArray &bytes, const QByteArray &digest, qint64 size,
                  const QString &file, const QByteArray &signature, const Check &check,
                  Problem *problem);
    ContentRequest *get(const QString &url, qint64 cap, QByteArray *body);
    ContentRequest *getManifest(const QString &url);
    void requestFinished(ContentRequest *request, ContentRequest::Outcome outcome);
    void drop(ContentRequest *&request);
    void fetchPlainManifest();
    // The reply just ended. false: it was not a whole manifest, and the fetch went on with
    // the plain name or failed.
    bool finishManifest(const QUrl &url);
    Problem manifestTooLarge() const;
    QString downloadBeside() const;

    QNetworkAccessManager *manager;
    QString userAgent;
    TransferPolicy policy = TransferPolicy::defaults();
    std::function<QDateTime()> clock = [] { return QDateTime::currentDateTimeUtc(); };
    ContentRequest *manifestRequest = nullptr;
    ContentRequest *signatureRequest = nullptr;
    bool manifestDone = false;
    bool signatureDone = false;
    std::unique_ptr<ManifestDownload> download; // the manifest's reply, as it arrives
    QByteArray signature;
    QString manifestUrl; // of the pair
    QString plainManifestUrl; // of the request under way, with its query
    bool manifestIsGzipCopy = false; // the request under way asks for the gzip copy
    Problem pairRefused; // set while the release its signature named is fetched
    QByteArray pairSignature;
    std::optional<Check> keeping; // where this fetch keeps its manifest; none: fetch()
    bool signatureFirst = false; // the signature is under way alone, the kept copy waits on it
    QString gzipManifestUrl; // of the pair, with its query
    QByteArray askedTag; // the kept copy's ETag the manifest is asked with
    QByteArray manifestTag; // the ETag the manifest came with
    // What fetched() handed over: the file, its size and the digest made while it was read.
    QString handedFile;
    qint64 handedSize = 0;
    QByteArray handedDigest;
    QByteArray handedSignature;
    bool handedKept = false; // the kept copy itself
};
