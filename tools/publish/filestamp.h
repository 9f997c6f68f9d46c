#pragma once

#include <QByteArray>
#include <QString>

// What the file system says about a file without reading it: its size, its modification time
// in nanoseconds and its identity (the inode; the file index on Windows). A copy the publisher
// wrote that still shows the stamp it had is the same file, untouched since: a rewrite moves
// the time, a replacement changes the identity.
struct FileStamp
{
    qint64 size = -1; // -1: no stamp (a missing file, or none recorded)
    qint64 modified = 0;
    quint64 id = 0;

    bool isValid() const { return size >= 0; }
    bool operator==(const FileStamp &other) const
    {
        return size == other.size && modified == other.modified && id == other.id;
    }
    bool operator!=(const FileStamp &other) const { return !(*this == other); }

    // "SIZE:MODIFIED:ID"; as text, since JSON numbers lose integers above 2^53.
    QByteArray toText() const;
    static FileStamp fromText(const QByteArray &text);

    // The stamp of the file at path; an invalid one when it cannot be read.
    static FileStamp of(const QString &path);
};
