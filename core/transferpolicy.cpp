/*
 * Turns the build's limits into a TransferPolicy. A macro the build leaves undefined falls back to
 * the value given here: 6 and 64 transfers, 16 MiB for the manifest and 64 KiB for the signature.
 */
#include "transferpolicy.h"

// Set by the build (core/CMakeLists.txt) for this file alone.
#ifndef LAUNCHER_MAX_TRANSFERS
#define LAUNCHER_MAX_TRANSFERS 6
#endif
#ifndef LAUNCHER_MAX_HTTP2_TRANSFERS
#define LAUNCHER_MAX_HTTP2_TRANSFERS 64
#endif
#ifndef LAUNCHER_MAX_MANIFEST_BYTES
#define LAUNCHER_MAX_MANIFEST_BYTES (16 * 1024 * 1024)
#endif
#ifndef LAUNCHER_MAX_SIGNATURE_BYTES
#define LAUNCHER_MAX_SIGNATURE_BYTES (64 * 1024)
#endif

TransferPolicy TransferPolicy::defaults()
{
    TransferPolicy policy;
    policy.maxTransfers = LAUNCHER_MAX_TRANSFERS;
    policy.maxHttp2Transfers = LAUNCHER_MAX_HTTP2_TRANSFERS;
    policy.maxManifestBytes = LAUNCHER_MAX_MANIFEST_BYTES;
    policy.maxSignatureBytes = LAUNCHER_MAX_SIGNATURE_BYTES;
    return policy;
}
