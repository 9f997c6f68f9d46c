#pragma once

#include "contentnames.h"
#include "fileops.h"
#include "problem.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// Signed update information: the manifest comes with "manifest.json.minisig", a detached
// Ed25519 signature in the file format of the minisign tool, so a team can sign with that tool
// or with launcher-publish and the launcher checks either against the keys built into it.
namespace ManifestSignature {

inline constexpr const char *signatureFileSuffix = ContentNames::signatureSuffix;

struct PublicKey
{
    QByteArray keyId; // 8 bytes, as stored in the files
    QByteArray key; // 32 bytes of Ed25519 public key
};

// The base64 line of a minisign public key file (surrounding white space allowed), or the
// whole two-line file. Returns nothing when the text is not such a key.
std::optional<PublicKey> parsePublicKey(const QByteArray &text);

// The keys built into this program: the launcher links the configured set, tests their own
// (see launcher_add_manifest_keys, which also builds these two). Empty when the build
// verifies nothing.
QList<QByteArray> builtInKeyTexts();
// builtInKeyTexts() parsed; a text that does not parse is skipped with a warning.
QList<PublicKey> builtInKeys();

struct SignatureFile
{
    bool prehashed = true; // "ED": the signature is over the BLAKE2b-512 digest of the file
    QByteArray keyId; // 8 bytes
    QByteArray signature; // 64 bytes
    QByteArray trustedComment; // the text after "trusted comment: ", without line end
    QByteArray globalSignature; // 64 bytes, over signature followed by trustedComment
};

// Reads a signature file from any bytes; on failure returns nothing, and problem (if given)
// is an Unverified one whose detail says what is wrong.
std::optional<SignatureFile> parseSignatureFile(const QByteArray &bytes,
                                                Problem *problem = nullptr);

struct TrustedFields
{
    quint64 sequence = 0;
    std::optional<QDateTime> expires; // UTC
    QByteArray channel; // empty when the comment names none
};

// "seq:N" is required, "expires:YYYY-MM-DDTHH:MM:SSZ" and "channel:NAME" optional; other
// words are ignored. On failure problem (if given) is as parseSignatureFile()'s.
std::optional<TrustedFields> parseTrustedComment(const QByteArray &comment,
                                                 Problem *problem = nullptr);

// The seq the trusted comment of a signature file names, unchecked: only a hint to which
// release to fetch, which must then verify against the same signature.
std::optional<quint64> namedSequence(const QByteArray &signatureFile);

// A key id as the minisign tool shows it: 16 upper-case hex digits, last byte first.
QString keyIdText(const QByteArray &keyId);

// Plain Ed25519 (RFC 8032, no context, no prehash) through OpenSSL.
bool verifyEd25519(const QByteArray &publicKey, const QByteArray &message,
                   const QByteArray &signature);
QByteArray blake2b512(const QByteArray &bytes);

// BLAKE2b-512 of bytes given in parts: a large file is hashed as it is read or received, never
// held twice.
class Blake2b512
{
public:
    Blake2b512();
    ~Blake2b512();
    Blake2b512(const Blake2b512 &) = delete;
    Blake2b512 &operator=(const Blake2b512 &) = delete;

    void add(const char *bytes, qint64 size);
    void add(const QByteArray &bytes) { add(bytes.constData(), bytes.size()); }
    QByteArray result(); // once, after the last add()

private:
    struct Context;
    std::unique_ptr<Context> context;
};

// An expiry this far in the past still passes: a player's clock may be wrong by a day.
inline constexpr qint64 clockSkewAllowanceSeconds = 24 * 60 * 60;

// The highest sequence number committed to stateFile or to its copy beside it
// (ContentNames::sequenceRecordCopy); 0 when there is none yet. A damaged record falls back to
// its copy; with no valid copy either (a record of an older launcher) it counts as none, with a
// warning: it holds no secret, and refusing every update afterwards would strand the player.
quint64 highestAcceptedSequence(const QString &stateFile, FileOps *ops = FileOps::system());

// Records sequence as accepted, keeping the higher of it and what stateFile holds, in the copy
// and then in the record, each written whole or not at all. On failure problem (if given) says
// why: the full-disk problem when the disk has no room.
bool commitAcceptedSequence(const QString &stateFile, quint64 sequence, Problem *problem = nullptr,
                            FileOps *ops = FileOps::system());

} // namespace ManifestSignature

// What checking a manifest against its signature found. The update flow verifies before it
// parses and commits the sequence as soon as the manifest is verified; a seq equal to the
// highest accepted still passes, so a failed update can be retried with the same manifest.
class ManifestVerification
{
    Q_GADGET
public:
    enum Failure {
        NoFailure,
        Missing, // no signature file (or an empty one)
        Malformed, // not a signature file, or the trusted comment lacks a valid seq
        UnknownKey, // signed by a key not built in
        BadSignature, // the manifest or the trusted comment does not match the signature
        Rollback, // seq below the highest one accepted before
        Expired, // expires (plus the clock skew allowance) lies in the past
        WrongChannel, // signed for another channel than the one it was fetched from
    };
    Q_ENUM(Failure)

    Failure failure = Missing;
    QString detail; // for the warning log
    quint64 sequence = 0; // valid when ok()
    std::optional<QDateTime> expires;

    bool ok() const { return failure == NoFailure; }
    // "BadSignature: the manifest does not match its signature", for the warning log.
    QString reason() const;
};

// Verifies the exact manifest bytes against signatureFile and the keys, then the trusted
// comment and its channel (none counts as live, as signatures made before channels were),
// then the rollback rule (against stateFile, the channel's record) and the expiry (against
// now). Commits nothing: see ManifestSignature::commitAcceptedSequence. digest: the manifest's
// BLAKE2b-512 when already made (while it was read), so a prehashed signature costs no second
// pass over it.
ManifestVerification verifyManifest(const QByteArray &manifest, const QByteArray &signatureFile,
                                    const QList<ManifestSignature::PublicKey> &keys,
                                    const QString &stateFile, const QDateTime &now,
                                    ContentNames::Channel channel = ContentNames::Channel::Live,
                                    const QByteArray &digest = QByteArray());

// A minisign secret key, decrypted, for signing. Its bytes are wiped when it goes.
class SigningKey
{
public:
    ~SigningKey();
    SigningKey(const SigningKey &) = delete;
    SigningKey &operator=(const SigningKey &) = delete;

    // Reads a minisign secret key file. password is asked only when the key is encrypted; an
    // empty answer gives up. Returns null and says why in problem (UnusableKey; never quoting
    // the key or the password).
    static std::unique_ptr<SigningKey> load(const QByteArray &fileBytes,
                                            const std::function<QByteArray()> &password,
                                            Problem *problem = nullptr);

    QByteArray keyId() const;
    QByteArray publicKey() const;
    ManifestSignature::PublicKey asPublicKey() const { return {keyId(), publicKey()}; }

    // A whole signature file for message. trustedComment must be one line; prehashed false
    // writes the legacy "Ed" form, which only older tools need.
    QByteArray signFile(const QByteArray &message, const QByteArray &trustedComment,
                        const QByteArray &untrustedComment, bool prehashed = true) const;

private:
    SigningKey() = default;
    QByteArray sign(const QByteArray &message) const;

    unsigned char id[8] = {};
    unsigned char secret[64] = {}; // seed followed by the public key
};
