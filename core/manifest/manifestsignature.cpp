/*
 * Parses and checks the detached Ed25519 signature of an update manifest, keeps the record of the
 * highest sequence number accepted, and loads secret keys to write such signatures. verifyManifest
 * takes the signature file apart, picks the key by its id, checks the signature over the manifest
 * and then the one over the trusted comment, and only then acts on the comment's channel, sequence
 * and expiry. It reads the stored sequence but does not change it; commitAcceptedSequence is a
 * separate step that raises it. The signing half writes the same four-line format that the parser
 * reads, so the two must change together. Parsers report failure through an empty optional and an
 * optional Problem, while a failing hash or signing operation in OpenSSL ends the process through
 * qFatal.
 */
#include "manifestsignature.h"

#include "logging.h"
#include "statefile.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMetaEnum>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <QScopeGuard>

#include <algorithm>
#include <cstring>

namespace ManifestSignature {

namespace {

constexpr int keyIdBytes = 8;
constexpr int publicKeyBytes = 32;
constexpr int signatureBytes = 64;
// 2 + 8 + 32 = 42 bytes: algorithm mark, key id, key. In base64 that is 56 characters without
// padding.
constexpr int publicKeyFileBytes = 2 + keyIdBytes + publicKeyBytes;
// 2 + 8 + 64 = 74 bytes, which is 100 base64 characters with padding.
constexpr int signatureLineBytes = 2 + keyIdBytes + signatureBytes;
// The tool's own limits: longer lines are not signature files it could have written.
constexpr int commentLineLimit = 1024;
// Both line limits count the prefix and are exclusive: a line of 8191 bytes passes, one of 8192 is
// refused.
constexpr int trustedCommentLineLimit = 8192;
// Checked before the file is split. It leaves room for the largest valid file: 1023 + 100 + 8191 +
// 88 bytes and the line ends come to less than 10 KiB.
constexpr int signatureFileLimit = 16 * 1024;

// The space at the end belongs to both prefixes. The parser cuts the prefix by its size and
// signFile writes it back, so a change here alters what counts as the signed comment.
const QByteArray untrustedPrefix = QByteArrayLiteral("untrusted comment: ");
const QByteArray trustedPrefix = QByteArrayLiteral("trusted comment: ");

// These deleters let every early return release its OpenSSL object. unique_ptr does not call them
// for null, so a failed EVP call simply leaves an empty pointer to test.
struct PkeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
struct MdFree
{
    void operator()(EVP_MD *md) const { EVP_MD_free(md); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Borrows the array's memory: the pointer holds only while the array lives and is not modified.
const unsigned char *bytesOf(const QByteArray &bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

// Why a secret key cannot sign; the publisher's own words, no player reads them.
std::nullptr_t refuseKey(Problem *problem, const QString &why)
{
    if (problem)
        *problem = Problem(Problem::Kind::UnusableKey, why);
    // Typed as nullptr_t so that load can return the refusal directly as its empty unique_ptr.
    return nullptr;
}

// A signature file or trusted comment that is not one: the player hears that the update
// information could not be verified, the log what was wrong with it.
void setMalformed(Problem *problem, const QString &detail)
{
    if (problem)
        *problem = {Problem::Kind::Unverified,
                    QCoreApplication::translate("ManifestSignature",
                                                "Could not verify the update information."),
                    detail};
}

// Strict base64 of exactly size bytes: the text must be the canonical encoding, so that
// stray characters or white space inside a line never pass as part of a key.
std::optional<QByteArray> decodeBase64(const QByteArray &text, int size)
{
    const auto decoded = QByteArray::fromBase64Encoding(
            text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // Encoding the result again and comparing catches what decoding alone may accept, such as
    // missing padding or leftover bits that are not zero. Two different texts can therefore never
    // stand for the same key or signature.
    if (!decoded || decoded.decoded.size() != size || decoded.decoded.toBase64() != text)
        return std::nullopt;
    return decoded.decoded;
}

// Splits at '\n', dropping one '\r' before it, as the tool reads its lines.
QList<QByteArray> splitLines(const QByteArray &bytes)
{
    // A line end at the end of the input yields one more, empty, element: "a\r\nb\n" becomes "a",
    // "b" and "".
    QList<QByteArray> lines = bytes.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    return lines;
}

// Independent of the locale and defined for negative char values, unlike the C library's isdigit.
bool isAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

// Reads the number a signature file claims, without checking any signature. Use it where a claim
// is enough; verifyManifest is what proves the number. A malformed file or a comment without seq
// gives nullopt, which is distinct from a sequence of 0.
std::optional<quint64> namedSequence(const QByteArray &signatureFile)
{
    const std::optional<SignatureFile> parsed = parseSignatureFile(signatureFile);
    if (!parsed)
        return std::nullopt;
    const std::optional<TrustedFields> fields = parseTrustedComment(parsed->trustedComment);
    if (!fields)
        return std::nullopt;
    return fields->sequence;
}

// Shows the id as a little-endian number, so the bytes are reversed first: 01 02 03 04 05 06 07 08
// becomes "0807060504030201".
QString keyIdText(const QByteArray &keyId)
{
    QByteArray reversed(keyId);
    std::reverse(reversed.begin(), reversed.end());
    return QString::fromLatin1(reversed.toHex().toUpper());
}

// Accepts the bare base64 key as well as the two-line file with its comment. Anything after the
// key line fails, because the line end inside the text is not base64.
std::optional<PublicKey> parsePublicKey(const QByteArray &text)
{
    QByteArray line = text.trimmed();
    if (line.startsWith(untrustedPrefix)) {
        // The text was trimmed, so a line end found here has something after it; without one there
        // is a comment and no key.
        const int end = line.indexOf('\n');
        if (end < 0)
            return std::nullopt;
        line = line.mid(end + 1).trimmed();
    }
    const auto decoded = decodeBase64(line, publicKeyFileBytes);
    if (!decoded || !decoded->startsWith("Ed"))
        return std::nullopt;
    // Bytes 2 to 9 are the id and the 32 from 10 on are the key; decodeBase64 has already fixed
    // the total at 42, so neither slice can come up short.
    return PublicKey{decoded->mid(2, keyIdBytes), decoded->mid(2 + keyIdBytes)};
}

// Checks form only: success says nothing about who signed. The lines are taken in order and the
// first one that does not fit decides the message in problem, which may be null.
std::optional<SignatureFile> parseSignatureFile(const QByteArray &bytes, Problem *problem)
{
    if (bytes.size() > signatureFileLimit) {
        setMalformed(problem,
                     QStringLiteral("the signature file is larger than %1 bytes")
                             .arg(signatureFileLimit));
        return std::nullopt;
    }
    QList<QByteArray> lines = splitLines(bytes);
    // The tool ends the file with a line end; nothing may follow but empty lines.
    while (lines.size() > 4 && lines.constLast().isEmpty())
        lines.removeLast();
    // An ordinary file ends in a line end and splits into five elements, of which the empty fifth
    // has been removed. The loop stops at four, so an empty fourth line stays and is refused as a
    // global signature.
    if (lines.size() != 4) {
        setMalformed(problem,
                     QStringLiteral("a signature file has 4 lines, this one %1").arg(lines.size()));
        return std::nullopt;
    }
    if (!lines.at(0).startsWith(untrustedPrefix) || lines.at(0).size() >= commentLineLimit) {
        setMalformed(problem, QStringLiteral("the first line is not an untrusted comment"));
        return std::nullopt;
    }
    const auto signatureLine = decodeBase64(lines.at(1), signatureLineBytes);
    if (!signatureLine) {
        setMalformed(problem,
                     QStringLiteral("the signature line is not base64 of %1 bytes")
                             .arg(signatureLineBytes));
        return std::nullopt;
    }
    SignatureFile file;
    const QByteArray algorithm = signatureLine->left(2);
    // "ED" means the signature covers the BLAKE2b-512 digest of the message, "Ed" that it covers
    // the message itself. verifyManifest chooses its input by this flag.
    if (algorithm == "ED") {
        file.prehashed = true;
    } else if (algorithm == "Ed") {
        file.prehashed = false;
    } else {
        setMalformed(problem, QStringLiteral("unknown signature algorithm"));
        return std::nullopt;
    }
    file.keyId = signatureLine->mid(2, keyIdBytes);
    file.signature = signatureLine->mid(2 + keyIdBytes);

    if (!lines.at(2).startsWith(trustedPrefix) || lines.at(2).size() >= trustedCommentLineLimit) {
        setMalformed(problem, QStringLiteral("the third line is not a trusted comment"));
        return std::nullopt;
    }
    // Kept byte for byte, without trimming, because the global signature covers exactly these
    // bytes.
    file.trustedComment = lines.at(2).mid(trustedPrefix.size());
    // The tool compares C strings: a NUL would end the comment it signs.
    if (file.trustedComment.contains('\0')) {
        setMalformed(problem, QStringLiteral("the trusted comment holds a NUL byte"));
        return std::nullopt;
    }
    const auto global = decodeBase64(lines.at(3), signatureBytes);
    if (!global) {
        setMalformed(problem,
                     QStringLiteral("the global signature line is not base64 of %1 bytes")
                             .arg(signatureBytes));
        return std::nullopt;
    }
    file.globalSignature = *global;
    return file;
}

// Reads space-separated key:value words in any order. Unknown words are skipped, so a comment can
// carry more than is read here, but a known key that is repeated, empty or badly written rejects
// the whole comment. Only seq is required; a missing channel or expires stays empty for
// verifyManifest to interpret.
std::optional<TrustedFields> parseTrustedComment(const QByteArray &comment, Problem *problem)
{
    TrustedFields fields;
    bool haveSequence = false;
    // simplified turns tabs and runs of white space into single spaces. An empty comment still
    // gives one empty word, which matches nothing and ends in the missing seq error.
    for (const QByteArray &word : comment.simplified().split(' ')) {
        // A key the launcher acts on, written in another case, would otherwise pass as an
        // unknown word and leave its field unset.
        const QByteArray key = word.left(word.indexOf(':'));
        const QByteArray lowerKey = key.toLower();
        // "Seq:5" has the key "Seq", differs from "seq" and is refused. The test for ':' keeps
        // plain words out, for which the key computed above means nothing.
        if (word.contains(':') && key != lowerKey
            && (lowerKey == "seq" || lowerKey == "channel" || lowerKey == "expires")) {
            setMalformed(problem,
                         QStringLiteral("the trusted comment writes %1 as %2")
                                 .arg(QString::fromLatin1(lowerKey), QString::fromLatin1(key)));
            return std::nullopt;
        }
        if (word.startsWith("seq:")) {
            const QByteArray digits = word.mid(4);
            // The digit test comes first because toULongLong alone would also take a sign or white
            // space.
            bool ok = !digits.isEmpty()
                    && std::all_of(digits.cbegin(), digits.cend(), isAsciiDigit);
            // ok turns false again on overflow: 18446744073709551615 is the largest sequence
            // accepted, one more is refused.
            const quint64 value = ok ? digits.toULongLong(&ok) : 0;
            // haveSequence is needed beside the value because seq:0 is valid and cannot be told
            // from an unset field by its number.
            if (!ok || haveSequence) {
                setMalformed(problem,
                             haveSequence ? QStringLiteral("the trusted comment has two seq")
                                          : QStringLiteral("seq is not a decimal number"));
                return std::nullopt;
            }
            fields.sequence = value;
            haveSequence = true;
        } else if (word.startsWith("expires:")) {
            const QByteArray text = word.mid(8);
            // Exactly the one form: fromString alone would also take offsets and fractions.
            static const QByteArray shape = QByteArrayLiteral("0000-00-00T00:00:00Z");
            // A second expires counts as badly shaped, so that it falls into the same error branch
            // below, which then tells the two cases apart by fields.expires.
            bool shaped = text.size() == shape.size() && !fields.expires;
            // In the shape '0' stands for any digit and every other character for itself.
            // 2030-13-01T00:00:00Z passes this loop, but fromString rejects month 13 and leaves
            // the date invalid.
            for (int i = 0; shaped && i < text.size(); ++i)
                shaped = shape.at(i) == '0' ? isAsciiDigit(text.at(i)) : text.at(i) == shape.at(i);
            const QDateTime when = shaped
                    ? QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate)
                    : QDateTime();
            if (!when.isValid()) {
                setMalformed(problem,
                             fields.expires
                                     ? QStringLiteral("the trusted comment has two expires")
                                     : QStringLiteral("expires is not YYYY-MM-DDTHH:MM:SSZ"));
                return std::nullopt;
            }
            fields.expires = when.toUTC();
        } else if (word.startsWith("channel:")) {
            const QByteArray name = word.mid(8);
            if (name.isEmpty() || !fields.channel.isEmpty()) {
                setMalformed(problem,
                             name.isEmpty()
                                     ? QStringLiteral("channel names no channel")
                                     : QStringLiteral("the trusted comment has two channel"));
                return std::nullopt;
            }
            fields.channel = name;
        }
    }
    if (!haveSequence) {
        setMalformed(problem, QStringLiteral("the trusted comment has no seq"));
        return std::nullopt;
    }
    return fields;
}

// Wrong sizes, an unusable key and a signature that does not match all give false; callers cannot
// tell them apart.
bool verifyEd25519(const QByteArray &publicKey, const QByteArray &message,
                   const QByteArray &signature)
{
    // Must come before the OpenSSL calls, which are told the constant sizes and would read past a
    // shorter array.
    if (publicKey.size() != publicKeyBytes || signature.size() != signatureBytes)
        return false;
    const Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey),
                                               publicKeyBytes));
    const MdCtx context(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing and takes the message in one call.
    // The result is compared with 1 since OpenSSL reports errors with other values than 0 as well.
    const bool ok = key && context
            && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1
            && EVP_DigestVerify(context.get(), bytesOf(signature), signatureBytes, bytesOf(message),
                                size_t(message.size()))
                    == 1;
    // A failed check leaves entries in the thread's OpenSSL error queue, where later code could
    // mistake them for its own.
    ERR_clear_error();
    return ok;
}

QByteArray blake2b512(const QByteArray &bytes)
{
    Blake2b512 hash;
    hash.add(bytes);
    return hash.result();
}

// Keeps the OpenSSL types out of the class's public face. The fetched algorithm is held beside the
// state that uses it.
struct Blake2b512::Context
{
    std::unique_ptr<EVP_MD, MdFree> md{EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr)};
    MdCtx state{EVP_MD_CTX_new()};
};

// A constructed object is always ready for add: if the algorithm cannot be fetched or started, the
// process ends here.
Blake2b512::Blake2b512()
    : context(std::make_unique<Context>())
{
    if (!context->md || !context->state
        || EVP_DigestInit_ex(context->state.get(), context->md.get(), nullptr) != 1) {
        ERR_clear_error();
        qFatal("BLAKE2b-512 is not available from OpenSSL");
    }
}

// Defined here, where Context is complete; unique_ptr could not delete it through a forward
// declaration alone.
Blake2b512::~Blake2b512() = default;

// May be called repeatedly, and the pieces hash as if they were one block. A size of zero or less
// does nothing, so bytes may then be null.
void Blake2b512::add(const char *bytes, qint64 size)
{
    if (size > 0 && EVP_DigestUpdate(context->state.get(), bytes, size_t(size)) != 1)
        qFatal("BLAKE2b-512 failed in OpenSSL");
}

// Finishes the hash. Call it once and last: OpenSSL allows no further update after the final step,
// and nothing here starts the state again.
QByteArray Blake2b512::result()
{
    QByteArray digest(64, Qt::Uninitialized);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context->state.get(), reinterpret_cast<unsigned char *>(digest.data()),
                           &size)
                != 1
        || size != 64)
        qFatal("BLAKE2b-512 failed in OpenSSL");
    return digest;
}

namespace {

// Missing is normal before the first commit and passes without a warning; Damaged means the file
// exists but gave no number.
enum class Record { Missing, Damaged, Valid };

// One slot of the record: its value, or why it has none.
Record readRecord(const QString &path, FileOps *ops, quint64 *value)
{
    if (!QFileInfo::exists(path))
        return Record::Missing;
    QByteArray text;
    std::unique_ptr<QFile> file = ops->open(path, QIODevice::ReadOnly);
    // The read is bounded, as a quint64 needs at most 20 digits. A file that cannot be opened
    // leaves text empty and so counts as Damaged.
    if (file->isOpen())
        text = file->read(64).trimmed();
    // An overflowing number also ends as Damaged, with value set to 0. For a Missing slot value is
    // not touched, so callers must initialise it.
    bool ok = !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), isAsciiDigit);
    *value = ok ? text.toULongLong(&ok) : 0;
    return ok ? Record::Valid : Record::Damaged;
}

} // namespace

// Combines the two slots into the number below which verifyManifest refuses. With neither readable
// the answer is 0, which lets any sequence through.
quint64 highestAcceptedSequence(const QString &stateFile, FileOps *ops)
{
    quint64 value = 0;
    quint64 copy = 0;
    const Record record = readRecord(stateFile, ops, &value);
    const Record second = readRecord(ContentNames::sequenceRecordCopy(stateFile), ops, &copy);
    if (second == Record::Valid) {
        if (record == Record::Damaged)
            qCWarning(lcManifest,
                      "The accepted update sequence in %s is unreadable; its copy holds %llu",
                      qUtf8Printable(stateFile), static_cast<unsigned long long>(copy));
        // The copy is written first, so an interrupted commit can leave the record at 41 and the
        // copy at 42; the larger one, 42, counts.
        return record == Record::Valid ? qMax(value, copy) : copy;
    }
    if (record == Record::Damaged || second == Record::Damaged) {
        qCWarning(lcManifest,
                  "The accepted update sequence in %s is unreadable; starting again from %llu",
                  qUtf8Printable(stateFile), static_cast<unsigned long long>(value));
    }
    // Reached when the copy is not valid: value is the record's number, or 0 if that slot is
    // missing or damaged too.
    return value;
}

// Raises the record, never lowers it, and repairs slots that are missing, damaged or behind. With
// the record at 42, the copy at 41 and sequence 40, highest is 42 and only the copy is rewritten.
// If both slots already hold the highest, nothing is written. On false the record may still be
// behind the copy, which highestAcceptedSequence allows for.
bool commitAcceptedSequence(const QString &stateFile, quint64 sequence, Problem *problem,
                            FileOps *ops)
{
    quint64 value = 0;
    quint64 copy = 0;
    const Record record = readRecord(stateFile, ops, &value);
    const Record second = readRecord(ContentNames::sequenceRecordCopy(stateFile), ops, &copy);
    const quint64 highest = qMax(sequence, highestAcceptedSequence(stateFile, ops));
    const QByteArray text = QByteArray::number(highest) + '\n';
    // The copy first: whichever write a full disk or a kill stops, one slot holds the highest.
    if ((second != Record::Valid || copy != highest)
        && !replaceStateFile(ContentNames::sequenceRecordCopy(stateFile), text, problem, ops))
        return false;
    if ((record != Record::Valid || value != highest)
        && !replaceStateFile(stateFile, text, problem, ops))
        return false;
    return true;
}

} // namespace ManifestSignature

using namespace ManifestSignature;

// Gives the enum's name and the detail, for instance "Rollback: seq 4 is older than seq 7 accepted
// before".
QString ManifestVerification::reason() const
{
    const QString name = QString::fromLatin1(
            QMetaEnum::fromType<ManifestVerification::Failure>().valueToKey(failure));
    return detail.isEmpty() ? name : name + QStringLiteral(": ") + detail;
}

// The first check that fails decides the result, so the order matters: form, key, both signatures,
// then channel, sequence and expiry. sequence and expires are filled in once the signatures hold
// and stay set when a later check fails. A digest, if given, must be the BLAKE2b-512 of this very
// manifest, since it is then used in place of hashing the manifest here.
ManifestVerification verifyManifest(const QByteArray &manifest, const QByteArray &signatureFile,
                                    const QList<PublicKey> &keys, const QString &stateFile,
                                    const QDateTime &now, ContentNames::Channel channel,
                                    const QByteArray &digest)
{
    ManifestVerification result;
    const auto fail = [&result](ManifestVerification::Failure failure, const QString &detail) {
        result.failure = failure;
        result.detail = detail;
        return result;
    };
    if (signatureFile.isEmpty())
        return fail(ManifestVerification::Missing, QStringLiteral("no signature file"));

    Problem malformed;
    const auto file = parseSignatureFile(signatureFile, &malformed);
    if (!file)
        return fail(ManifestVerification::Malformed, malformed.detail);

    // The id only selects which key to try, and the first match wins; the signature check below is
    // what proves the key. The pointer refers into keys, which outlives it.
    const PublicKey *key = nullptr;
    for (const PublicKey &candidate : keys) {
        if (candidate.keyId == file->keyId) {
            key = &candidate;
            break;
        }
    }
    if (!key)
        return fail(ManifestVerification::UnknownKey,
                    QStringLiteral("signed by key %1, which is not built in")
                            .arg(keyIdText(file->keyId)));

    // An unhashed signature needs the manifest itself, so a digest passed in is ignored for it.
    const QByteArray signedBytes = !file->prehashed ? manifest
            : digest.isEmpty()                      ? blake2b512(manifest)
                                                    : digest;
    if (!verifyEd25519(key->key, signedBytes, file->signature))
        return fail(ManifestVerification::BadSignature,
                    QStringLiteral("the manifest does not match its signature"));
    // The second signature covers the first one together with the comment. This ties the comment
    // to this manifest: one taken from another signature file does not match, even if the same key
    // signed both.
    if (!verifyEd25519(key->key, file->signature + file->trustedComment, file->globalSignature))
        return fail(ManifestVerification::BadSignature,
                    QStringLiteral("the trusted comment does not match its signature"));

    // Must stay below both signature checks: until then the comment's sequence, channel and expiry
    // are unproved text.
    const auto fields = parseTrustedComment(file->trustedComment, &malformed);
    if (!fields)
        return fail(ManifestVerification::Malformed, malformed.detail);
    result.sequence = fields->sequence;
    result.expires = fields->expires;

    const QByteArray fetchedFrom = ContentNames::channelName(channel);
    QByteArray signedFor = fields->channel;
    if (signedFor.isEmpty()) // signed before there were channels, when all was live
        signedFor = ContentNames::channelName(ContentNames::Channel::Live);
    if (signedFor != fetchedFrom)
        return fail(ManifestVerification::WrongChannel,
                    QStringLiteral("signed for channel %1, fetched from %2")
                            .arg(QString::fromUtf8(signedFor), QString::fromUtf8(fetchedFrom)));

    const quint64 highest = highestAcceptedSequence(stateFile);
    // Only a smaller number is refused. After accepting 7, the same 7 passes again and 6 does not,
    // so checking the current manifest anew still works.
    if (fields->sequence < highest)
        return fail(ManifestVerification::Rollback,
                    QStringLiteral("seq %1 is older than seq %2 accepted before")
                            .arg(fields->sequence)
                            .arg(highest));
    // The allowance keeps a manifest usable slightly past its expiry when the local clock runs
    // ahead. Without an expires word there is no time limit.
    if (fields->expires && fields->expires->addSecs(clockSkewAllowanceSeconds) < now)
        return fail(ManifestVerification::Expired,
                    QStringLiteral("expired at %1").arg(fields->expires->toString(Qt::ISODate)));

    result.failure = ManifestVerification::NoFailure;
    return result;
}

// --- signing -----------------------------------------------------------------------------

namespace {

constexpr int saltBytes = 32;
// 8 + 64 + 32 = 104 bytes. This is the part the password protects, so the scrypt output must be
// just as long.
constexpr int sealedBytes = keyIdBytes + 64 + 32; // key id, secret key, checksum
// 6 + 32 + 16 + 104 = 158 bytes; the sealed part begins at offset 54.
constexpr int secretKeyFileBytes = 2 + 2 + 2 + saltBytes + 8 + 8 + sealedBytes;

// Reads from the last byte down, so the bytes 00 00 00 02 00 00 00 00 give 33554432. The cast to
// quint8 keeps a negative char from filling the upper bits with ones.
quint64 littleEndian64(const char *bytes)
{
    quint64 value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | quint8(bytes[i]);
    return value;
}

// The scrypt cost the tool's key files name as (opslimit, memlimit), turned into N, r and p
// the way the tool's library does it.
struct ScryptCost
{
    int logN = 1;
    // scryptCost leaves r at 8, so each of the N blocks takes 128 * 8 = 1024 bytes.
    quint32 r = 8;
    quint32 p = 1;
};

// The smaller of the two limits decides N. For opsLimit 33554432 and memLimit 1073741824, memLimit
// / 32 equals opsLimit, so memory decides: maxN is 1048576, logN becomes 20, and p is (33554432 /
// 4 / 1048576) / 8 = 1. The results must match the tool's exactly, or the right password yields a
// wrong key stream.
ScryptCost scryptCost(quint64 opsLimit, quint64 memLimit)
{
    ScryptCost cost;
    opsLimit = qMax<quint64>(opsLimit, 32768);
    quint64 maxN;
    if (opsLimit < memLimit / 32) {
        cost.p = 1;
        maxN = opsLimit / (cost.r * 4);
    } else {
        maxN = memLimit / (quint64(cost.r) * 128);
    }
    // Stops at the largest power of two not above maxN, but never below 2. The bound of 63 keeps
    // the shift defined.
    for (cost.logN = 1; cost.logN < 63; ++cost.logN) {
        if ((quint64(1) << cost.logN) > maxN / 2)
            break;
    }
    // With memory as the limit, the operations left over go into p. This needs the final logN, so
    // it has to follow the loop.
    if (!(opsLimit < memLimit / 32)) {
        const quint64 maxrp = qMin<quint64>((opsLimit / 4) / (quint64(1) << cost.logN), 0x3fffffff);
        cost.p = quint32(maxrp) / cost.r;
    }
    return cost;
}

// Empty when out holds the key stream; else why not.
QString deriveScrypt(const QByteArray &password, const QByteArray &salt, const ScryptCost &cost,
                     unsigned char *out, size_t size)
{
    // Beyond 2^30 blocks of 1 KiB the key file asks for more memory than a signer has.
    if (cost.logN > 30 || cost.p == 0)
        return QStringLiteral("the key file asks for an unusable scrypt cost");
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
    EVP_KDF_CTX *context = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The parameter list stores pointers, not values, so these variables and the two copies must
    // live until the derivation is done.
    uint64_t n = uint64_t(1) << cost.logN;
    uint32_t r = cost.r;
    uint32_t p = cost.p;
    // OpenSSL refuses scrypt above a default memory limit that is far too low for such keys, so
    // the need is computed: 1024 * (N + p + 2) bytes and 1 MiB to spare, about 1 GiB for N = 2^20.
    uint64_t maxMemory = 128 * uint64_t(r) * (n + p + 2) + (uint64_t(1) << 20);
    QByteArray passwordCopy = password; // the parameter list wants a mutable pointer
    QByteArray saltCopy = salt;
    const OSSL_PARAM parameters[] = {
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, passwordCopy.data(),
                                              size_t(passwordCopy.size())),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, saltCopy.data(),
                                              size_t(saltCopy.size())),
            OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
            OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
            OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
            OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxMemory),
            OSSL_PARAM_construct_end(),
    };
    // A failed fetch or allocation leaves context null and ends as the same error; the free calls
    // below accept null.
    const bool ok = context && EVP_KDF_derive(context, out, size, parameters) == 1;
    OPENSSL_cleanse(passwordCopy.data(), size_t(passwordCopy.size()));
    EVP_KDF_CTX_free(context);
    EVP_KDF_free(kdf);
    ERR_clear_error();
    return ok ? QString() : QStringLiteral("the password could not be turned into a key (scrypt)");
}

// The public key that belongs to seed, to prove a decrypted key whole.
QByteArray publicKeyOfSeed(const unsigned char *seed)
{
    const Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
    QByteArray publicKey(publicKeyBytes, Qt::Uninitialized);
    size_t size = publicKeyBytes;
    if (!key
        || EVP_PKEY_get_raw_public_key(key.get(),
                                       reinterpret_cast<unsigned char *>(publicKey.data()), &size)
                != 1
        || size != publicKeyBytes) {
        ERR_clear_error();
        return {};
    }
    return publicKey;
}

} // namespace

SigningKey::~SigningKey()
{
    // A plain memset before the object goes away could be optimised out; OPENSSL_cleanse is not.
    OPENSSL_cleanse(secret, sizeof secret);
}

// Takes apart the key file, decrypts its sealed part in place if needed and returns a key only
// when its two halves fit together. password is called only for an encrypted file and may be empty
// otherwise. On refusal the result is null and problem, if given, says why.
std::unique_ptr<SigningKey> SigningKey::load(const QByteArray &fileBytes,
                                             const std::function<QByteArray()> &password,
                                             Problem *problem)
{
    const QList<QByteArray> lines = splitLines(fileBytes);
    if (lines.size() < 2 || !lines.at(0).startsWith(untrustedPrefix))
        return refuseKey(problem, QStringLiteral("not a minisign secret key file"));
    auto decoded = decodeBase64(lines.at(1).trimmed(), secretKeyFileBytes);
    if (!decoded)
        return refuseKey(problem, QStringLiteral("not a minisign secret key file"));
    QByteArray &raw = *decoded;
    // Wipes the decoded file on every way out, as it holds the plain secret once decrypted, or
    // from the start if it was never encrypted.
    const auto wipeRaw = qScopeGuard([&raw] { OPENSSL_cleanse(raw.data(), size_t(raw.size())); });
    const QByteArray kdf = raw.mid(2, 2);
    // Two NUL bytes in place of "Sc" mark a key stored without a password.
    if (raw.left(2) != "Ed" || raw.mid(4, 2) != "B2" || (kdf != "Sc" && kdf != QByteArray(2, '\0')))
        return refuseKey(problem, QStringLiteral("the secret key file uses an unknown algorithm"));
    unsigned char *sealed
            = reinterpret_cast<unsigned char *>(raw.data()) + 2 + 2 + 2 + saltBytes + 8 + 8;
    const bool encrypted = kdf == "Sc";
    if (encrypted) {
        QByteArray secretWord = password ? password() : QByteArray();
        const auto wipePassword = qScopeGuard(
                [&secretWord] { OPENSSL_cleanse(secretWord.data(), size_t(secretWord.size())); });
        if (secretWord.isEmpty())
            return refuseKey(
                    problem,
                    QStringLiteral("the secret key is encrypted and no password was given"));
        // The two limits follow the 6 mark bytes and the salt, at offsets 38 and 46.
        const char *limits = raw.constData() + 6 + saltBytes;
        unsigned char stream[sealedBytes];
        const QString why
                = deriveScrypt(secretWord, raw.mid(6, saltBytes),
                               scryptCost(littleEndian64(limits), littleEndian64(limits + 8)),
                               stream, sizeof stream);
        if (!why.isEmpty())
            return refuseKey(problem, why);
        // Encryption is an XOR with the key stream, so a wrong password raises no error here; it
        // just gives wrong bytes, which the key pair check below detects.
        for (int i = 0; i < sealedBytes; ++i)
            sealed[i] ^= stream[i];
        OPENSSL_cleanse(stream, sizeof stream);
    }

    std::unique_ptr<SigningKey> key(new SigningKey);
    std::memcpy(key->id, sealed, keyIdBytes);
    std::memcpy(key->secret, sealed + keyIdBytes, sizeof key->secret);
    // The stored checksum is BLAKE2b-256, which OpenSSL 3.0 cannot make; the key pair itself
    // proves the decryption just as well: the seed must give the stored public half.
    const QByteArray derived = publicKeyOfSeed(key->secret);
    if (derived.isEmpty()
        || std::memcmp(derived.constData(), key->secret + 32, publicKeyBytes) != 0)
        return refuseKey(problem,
                         encrypted ? QStringLiteral("wrong password for the secret key")
                                   : QStringLiteral("the secret key file is damaged"));
    return key;
}

QByteArray SigningKey::keyId() const
{
    return QByteArray(reinterpret_cast<const char *>(id), keyIdBytes);
}

QByteArray SigningKey::publicKey() const
{
    // The secret is the 32-byte seed followed by the public key, so the public half starts at 32.
    return QByteArray(reinterpret_cast<const char *>(secret + 32), publicKeyBytes);
}

// Signs exactly the bytes given; hashing first is signFile's business. Only the seed half goes to
// OpenSSL, which derives the rest.
QByteArray SigningKey::sign(const QByteArray &message) const
{
    const Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret, 32));
    const MdCtx context(EVP_MD_CTX_new());
    QByteArray signature(signatureBytes, Qt::Uninitialized);
    size_t size = signatureBytes;
    if (!key || !context
        || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &size,
                          bytesOf(message), size_t(message.size()))
                != 1
        || size != signatureBytes) {
        ERR_clear_error();
        qFatal("Ed25519 signing failed in OpenSSL");
    }
    return signature;
}

// The trusted comment must be a single line, since a line end in it would break the four-line
// form; the assertion checks this only in debug builds. For verifyManifest to accept the file, the
// comment must also hold a seq word.
QByteArray SigningKey::signFile(const QByteArray &message, const QByteArray &trustedComment,
                                const QByteArray &untrustedComment, bool prehashed) const
{
    Q_ASSERT(!trustedComment.contains('\n') && !trustedComment.contains('\r'));
    const QByteArray signature = sign(prehashed ? blake2b512(message) : message);
    // The same order of signature and comment as in verifyManifest; the prefix and the untrusted
    // comment are covered by neither signature.
    const QByteArray global = sign(signature + trustedComment);
    const QByteArray signatureLine = QByteArray(prehashed ? "ED" : "Ed") + keyId() + signature;
    return untrustedPrefix + untrustedComment + '\n' + signatureLine.toBase64() + '\n'
            + trustedPrefix + trustedComment + '\n' + global.toBase64() + '\n';
}
