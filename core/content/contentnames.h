#pragma once

#include <QDir>
#include <QString>

// Names the launcher keeps for itself in the game folder. The walk never lets a manifest
// entry take them, and the publisher refuses a game folder that has them.
namespace ContentNames {

// Where a local path of the game folder ("./..." or a name within it) is on disk.
inline QString onDisk(const QString &gameFolder, const QString &localPath)
{
    return QDir::cleanPath(gameFolder + QLatin1Char('/') + localPath);
}

// The folder where new bytes wait for their proof, at the top of the game folder and of
// every folder link to another file system.
inline constexpr char stagingFolder[] = "launcher-staging";
// The installed launcher's name. Its manifest entry is also served at its path whatever
// the layout, so a launcher of any release finds and installs its successor.
inline constexpr char launcherExecutable[] = "Launcher2.exe";
// Held by the launcher that is updating the folder.
inline constexpr char lockFile[] = "launcher.lock";
// The launcher's own settings (the download limit), beside it.
inline constexpr char launcherSettingsFile[] = "launcher-settings.ini";

// The longest path below the game folder a release may hold: Windows counts the whole path
// against 260 characters, and 60 stay for the folder the installer puts the game in
// (%LOCALAPPDATA%\Quillmoor\ under a long user name) and the launcher's temporaries.
inline constexpr int maxGamePathLength = 200;

// The longest absolute path the player's system lets a program open by its plain name:
// Windows' 260 less the final NUL. Other systems allow far more than a release holds.
#ifdef Q_OS_WIN
inline constexpr int maxLocalPathLength = 259;
#else
inline constexpr int maxLocalPathLength = 4095;
#endif

// The content servers a launcher fetches from. A signature names the one its manifest was
// published for, and each keeps its own record of the highest seq accepted, so a login on
// the test server never locks the live one out.
enum class Channel { Live, Test };

inline const char *channelName(Channel channel)
{
    return channel == Channel::Test ? "test" : "live";
}

// The highest accepted seq of a channel, at the top of the game folder. The live record keeps
// the name it had before there were channels.
inline const char *sequenceRecord(Channel channel)
{
    return channel == Channel::Test ? "manifest-seq-test.txt" : "manifest-seq.txt";
}
// Beside each record, a second copy of it, written first and replaced whole: a record found
// empty or damaged (a full disk, a crash, an older launcher) falls back to it, never to 0.
// The record keeps its own name and format, which older launchers read.
inline constexpr char sequenceCopySuffix[] = ".copy";
inline QString sequenceRecordCopy(const QString &record)
{
    return record + QLatin1String(sequenceCopySuffix);
}

// The last manifest the launcher verified for a channel, its exact uncompressed bytes, beside
// the seq record: a login on an unchanged release fetches only the signature. Its signature is
// kept beside it (the signature suffix); a launcher without keys keeps the ETag it came with
// and its digest instead.
inline const char *keptManifest(Channel channel)
{
    return channel == Channel::Test ? "manifest-kept-test.json" : "manifest-kept.json";
}
inline constexpr char keptTagSuffix[] = ".etag";

// The name of a file's temporaries in a staging folder, before their suffix: 8 lowercase hex
// digits. A sweep keeps only what has such a name; the journal names no other.
inline constexpr int stagingStemLength = 8;
inline bool isStagingStem(const QString &text)
{
    if (text.size() != stagingStemLength)
        return false;
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9'))
              || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

inline constexpr char packedSuffix[] = ".qtzip"; // a compressed copy, as served and while fetched
inline constexpr char stagedSuffix[] = ".qtpart"; // new bytes while unpacked or fetched plain
inline constexpr char indexSuffix[] = ".qtidx"; // the compressed copy's block index, as served

// Served at the top of a release.
inline constexpr char manifestFile[] = "manifest.json";
inline constexpr char signatureSuffix[] = ".minisig"; // the manifest's detached signature
inline constexpr char signatureFile[] = "manifest.json.minisig";
// Every signed release is also kept under its seq, "releases/SEQ.json" with its signature
// beside it: a launcher that got the manifest of one release and the signature of another
// (an upload cut between the two) fetches the manifest its signature signs.
inline constexpr char releasesFolder[] = "releases";
inline QString releaseManifest(quint64 sequence)
{
    return QLatin1String(releasesFolder) + QLatin1Char('/') + QString::number(sequence)
            + QLatin1String(".json");
}

// A game file stored by its content: its plain copy at "objects/3f/3fa9...e1" (its MD5) and
// its compressed copy beside it with the packed suffix. A manifest entry names it under
// "object"; the key never holds other bytes, so servers and CDNs may cache it for good.
inline constexpr char objectsFolder[] = "objects";
inline QString objectPath(const QString &md5Hex)
{
    return QLatin1String(objectsFolder) + QLatin1Char('/') + md5Hex.left(2) + QLatin1Char('/')
            + md5Hex;
}

// In the game folder: the files moved aside during an update, until the next login, and the
// downloads a later login may continue.
inline constexpr char backupFolder[] = "oldVer";
inline constexpr char journalFile[] = "download-journal.json";

} // namespace ContentNames
