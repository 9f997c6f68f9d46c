#pragma once

#include "fileops.h"
#include "gzipcopy.h"
#include "manifestsignature.h"
#include "problem.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>

// A manifest reply written to a new temporary file beside the kept copy as its bytes arrive:
// the gzip copy inflated on the way, the plain bytes hashed for the signature and counted
// against the cap, so the manifest is never held whole. The file replaces the kept copy only
// through commit(); until then, and whatever happens to the reply, the kept copy stands.
class ManifestDownload
{
public:
    // beside: the kept copy's path, the temporary is made next to it. cap: the most plain
    // bytes taken, inflated ones counted.
    ManifestDownload(const QString &beside, qint64 cap, FileOps *ops);
    ~ManifestDownload();
    ManifestDownload(const ManifestDownload &) = delete;
    ManifestDownload &operator=(const ManifestDownload &) = delete;

    // The reply may be the gzip copy: its first two bytes say whether it is.
    void setMayBeGzip(bool maybe) { mayBeGzip = maybe; }

    // The reply's next bytes. false: the reply is to stop; problem() says why.
    bool add(const QByteArray &bytes);
    // The bytes so far are not the reply's start any more: they are dropped.
    void restart();
    // After the reply's last byte: the file is whole. false: problem() says why.
    bool finish();

    Problem problem() const { return why; }
    bool isTooLarge() const { return tooLarge; }
    // The reply was a gzip copy that is damaged or cut: the plain name may still be read.
    bool isDamagedCopy() const { return damagedCopy; }

    QString fileName() const { return temporary; }
    qint64 size() const { return plainBytes; }
    QByteArray digest() const { return plainDigest; } // once finish() succeeded

    // Moves the finished file to path in one rename, replacing a link of that name rather
    // than writing through it.
    bool commit(const QString &path, Problem *problem);
    void discard();

private:
    bool open();
    bool write(const char *bytes, qint64 size);
    // Why path (the temporary, or the folder beside it) could not be written.
    Problem notWritten(const QString &path) const;
    bool take(const char *bytes, qint64 size);

    const QString beside;
    const qint64 cap;
    FileOps *const ops;
    bool mayBeGzip = false;
    std::unique_ptr<QFile> file;
    QString temporary;
    std::unique_ptr<ManifestSignature::Blake2b512> hash;
    std::unique_ptr<GzipCopy::Inflater> inflater;
    QByteArray head; // the first byte while the second decides whether it is a gzip copy
    bool decided = false;
    qint64 plainBytes = 0;
    QByteArray plainDigest;
    Problem why;
    bool tooLarge = false;
    bool damagedCopy = false;
};
