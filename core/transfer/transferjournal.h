#pragma once

#include "fileops.h"

#include <QByteArray>
#include <QHash>
#include <QString>

// The downloads a later login may continue: for each file, the URL its partial copy came from,
// the validator of that reply, the digest the manifest gave the file and the stem of its
// temporaries. Kept in the launcher's
// folder and replaced whole on every change, so a killed launcher leaves either the old or the
// new journal, never a mixture.
class TransferJournal
{
public:
    struct Entry
    {
        QString url;
        QByteArray validator;
        QString hash;
        QString stem; // of its temporaries in the staging folder
    };

    static QString fileName(); // "download-journal.json"

    // A validator that may go back to the server in If-Range: a strong entity tag or an HTTP
    // date, nothing else (a header line break from a lying server or a tampered journal).
    static bool isValidator(const QByteArray &text);

    // Reads the journal at path; a missing or unreadable one is empty.
    void load(const QString &path);
    // To the path load() was given; an empty journal removes the file. On failure problem (if
    // given) says why: the full-disk problem when the disk has no room.
    bool save(Problem *problem = nullptr);
    void setFileOps(FileOps *fileOps) { ops = fileOps; }

    // The entry for a local path ("./..."), or null.
    const Entry *find(const QString &localPath) const;
    void put(const QString &localPath, const Entry &entry);
    // Puts entry and saves, unless the same entry is there. On a full disk the entry is taken
    // out again (its partial copy is then worth nothing) and problem says so: false. Any other
    // failure to write is logged and the journal goes on.
    bool record(const QString &localPath, const Entry &entry, Problem *problem);
    bool remove(const QString &localPath);
    QStringList paths() const;
    bool isEmpty() const { return entries.isEmpty(); }

private:
    QString path;
    QHash<QString, Entry> entries;
    FileOps *ops = FileOps::system();
};
