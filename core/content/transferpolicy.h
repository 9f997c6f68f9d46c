#pragma once

#include "contentnames.h"
#include "launcherversion.h"

#include <QString>

// How the launcher asks for files: its name on the wire, the copies of a file it tries, and
// how long and how often it waits on a server. One place, for the launcher and its tools.
// The rules are fixed; the limits of one update are a value, the build's unless its creator
// sets others.
struct TransferPolicy
{
    static constexpr char userAgent[] = "Quillmoor Launcher " LAUNCHER_VERSION_MAJOR_MINOR;

    // The copies of a file the launcher asks for, by the number of bad copies it already
    // had: two compressed (".qtzip"), then plain ones, five in all.
    static constexpr int maxDownloadAttempts = 5;
    static bool isCompressedAttempt(int retryCount) { return retryCount < 2; }
    static bool hasAttemptsLeft(int retryCount) { return retryCount + 1 < maxDownloadAttempts; }
    static QString downloadSuffix(int retryCount)
    {
        return isCompressedAttempt(retryCount) ? QString::fromLatin1(ContentNames::packedSuffix)
                                               : QString();
    }

    // A request that waits this long for its next bytes is given up as a bad copy. Only the
    // network counts: the clock stops while the launcher's disk works.
    static constexpr int stallTimeoutMs = 30000;
    // Requests a server refused before answering them are sent again this often.
    static constexpr int maxResends = 3;
    // Redirects followed for one request (301, 302, 303, 307, 308; never from https to http).
    static constexpr int maxRedirects = 5;

    // Over HTTP/2 the toolkit takes a reply off the connection as fast as the server sends it
    // and grants the flow-control window again as bytes arrive, not as they are read: a copy
    // whose disk is slower than its network would wait in memory, whatever the window. Larger
    // files go over HTTP/1.1, where the toolkit reads no faster than the launcher writes.
    static constexpr qint64 largestHttp2File = 8 * 1024 * 1024;

    // The build's limits (-DLAUNCHER_MAX_TRANSFERS and the others).
    static TransferPolicy defaults();

    // Files fetched at once over HTTP/1.1 and, once the server has answered over HTTP/2, over
    // HTTP/2; each at least 1. 1 and 1 fetch in manifest order, one at a time.
    int maxTransfers = 1;
    int maxHttp2Transfers = 1;
    int stallTimeout = stallTimeoutMs; // ms without bytes before a transfer is given up
    // Bytes a second the update's requests may read together; 0: no limit (the default).
    qint64 downloadLimit = 0;
    // The largest manifest and signature read; a reply past its cap is cut off.
    qint64 maxManifestBytes = 0;
    qint64 maxSignatureBytes = 0;
    // The largest manifest whose signature may be of the legacy form, which signs the whole
    // message rather than its digest and so needs the manifest in memory to check.
    qint64 maxLegacySignedManifestBytes = 0;
};
