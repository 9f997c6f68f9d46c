// Any bytes as a downloaded "manifest.json.minisig", and as a public key: the parsers and the
// check the update runs before it reads a manifest. Without the secret key nothing verifies.

#include "fuzzcheck.h"
#include "manifestsignature.h"

#include <QByteArray>
#include <QDateTime>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes
            = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));

    Problem problem;
    if (const auto file = ManifestSignature::parseSignatureFile(bytes, &problem)) {
        FUZZ_CHECK(file->keyId.size() == 8, "a key id is 8 bytes");
        FUZZ_CHECK(file->signature.size() == 64, "a signature is 64 bytes");
        FUZZ_CHECK(file->globalSignature.size() == 64, "a global signature is 64 bytes");
        FUZZ_CHECK(!file->trustedComment.contains('\n'), "the trusted comment is one line");
        ManifestSignature::parseTrustedComment(file->trustedComment);
    } else {
        FUZZ_CHECK(problem.kind == Problem::Kind::Unverified && !problem.detail.isEmpty(),
                   "a refused signature file says why");
    }
    if (const auto key = ManifestSignature::parsePublicKey(bytes)) {
        FUZZ_CHECK(key->keyId.size() == 8 && key->key.size() == 32,
                   "a public key is an 8-byte id and 32 bytes");
    }

    // The seeds sign a manifest, never these bytes: no mutation may make them verify.
    static const auto seedKey = ManifestSignature::parsePublicKey(SEED_PUBLIC_KEY);
    FUZZ_CHECK(seedKey.has_value(), "the seed key parses");
    const ManifestVerification check
            = verifyManifest(QByteArrayLiteral("not the signed manifest"), bytes, {*seedKey},
                             QString(), QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC));
    FUZZ_CHECK(!check.ok(), "bytes signed for another message never verify");
    return 0;
}
