#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>

// Why something failed, said once for the player and once for the log. Every unit of the
// update reports its failures in this shape, and the session hands the first one on.
class Problem
{
    Q_GADGET

public:
    enum class Kind {
        None,
        Network, // the server or the connection failed; the text is the toolkit's
        CorruptDownload, // every copy of a file failed its digest
        LocalFile, // a folder or file of the game folder could not be made, written or renamed
        FolderConflict, // a folder stands where a file goes, or the reverse
        UnreadableManifest,
        Unverified, // keys are built in and the manifest's signature is missing or fails
        FolderBusy, // another launcher is updating this folder
        DiskFull, // a write failed for lack of space; the text names the disk
        UnreadableIndex, // a block index that does not describe its file; a patch falls back
        UnusableKey, // the publisher's secret key cannot be read or decrypted
    };
    Q_ENUM(Kind)

    Problem() = default;
    Problem(Kind kind, const QString &text, const QString &detail = QString())
        : kind(kind)
        , text(text)
        , detail(detail)
    { }

    explicit operator bool() const { return kind != Kind::None; }
    // What the log gets: the detail where there is one, else the player's text.
    QString logText() const { return detail.isEmpty() ? text : detail; }

    Kind kind = Kind::None;
    QString text; // for the player, translated
    QString detail; // for the log: what was asked and the system's answer; never a secret
};

Q_DECLARE_METATYPE(Problem)
