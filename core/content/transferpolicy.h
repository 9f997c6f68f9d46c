#pragma once

#include "contentnames.h"
#include "launcherversion.h"

#include <QString>

// How the launcher asks for files: its name on the wire, the copies of a file it tries, and
// how long and how often it waits on a server. One place, for the launcher and its tools.
namespace TransferPolicy {

inline constexpr char userAgent[] = "Quillmoor Launcher " LAUNCHER_VERSION_MAJOR_MINOR;

// The copies of a file the launcher asks for, by the number of bad copies it already had:
// two compressed (".qtzip"), then plain ones, five in all.
inline constexpr int maxDownloadAttempts = 5;
inline bool isCompressedAttempt(int retryCount)
{
    return retryCount < 2;
}
inline bool hasAttemptsLeft(int retryCount)
{
    return retryCount + 1 < maxDownloadAttempts;
}
inline QString downloadSuffix(int retryCount)
{
    return isCompressedAttempt(retryCount) ? QString::fromLatin1(ContentNames::packedSuffix)
                                           : QString();
}

// A request that waits this long for its next bytes is given up as a bad copy. Only the
// network counts: the clock stops while the launcher's disk works.
inline constexpr int stallTimeoutMs = 30000;
// Requests a server refused before answering them are sent again this often.
inline constexpr int maxResends = 3;
// Redirects followed for one request (301, 302, 303, 307, 308; never from https to http).
inline constexpr int maxRedirects = 5;

// Over HTTP/2 the toolkit takes a reply off the connection as fast as the server sends it and
// grants the flow-control window again as bytes arrive, not as they are read: a copy whose
// disk is slower than its network would wait in memory, whatever the window. Larger files go
// over HTTP/1.1, where the toolkit reads no faster than the launcher writes.
inline constexpr qint64 largestHttp2File = 8 * 1024 * 1024;

} // namespace TransferPolicy
