#include "transferpolicy.h"

// The build's limits (core/CMakeLists.txt), set for this file alone: a build that lost them
// does not compile, rather than falling back to numbers of its own.
#if !defined(LAUNCHER_MAX_TRANSFERS) || !defined(LAUNCHER_MAX_HTTP2_TRANSFERS)                     \
        || !defined(LAUNCHER_MAX_MANIFEST_BYTES) || !defined(LAUNCHER_MAX_SIGNATURE_BYTES)         \
        || !defined(LAUNCHER_MAX_LEGACY_SIGNED_MANIFEST_BYTES)
#error "the transfer limits come from the build"
#endif

TransferPolicy TransferPolicy::defaults()
{
    TransferPolicy policy;
    policy.maxTransfers = LAUNCHER_MAX_TRANSFERS;
    policy.maxHttp2Transfers = LAUNCHER_MAX_HTTP2_TRANSFERS;
    policy.maxManifestBytes = LAUNCHER_MAX_MANIFEST_BYTES;
    policy.maxSignatureBytes = LAUNCHER_MAX_SIGNATURE_BYTES;
    policy.maxLegacySignedManifestBytes = LAUNCHER_MAX_LEGACY_SIGNED_MANIFEST_BYTES;
    return policy;
}
