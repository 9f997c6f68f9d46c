#pragma once

#include "filestamp.h"

#include <QByteArray>
#include <QHash>
#include <QString>

// The publisher's record beside a tree it published (".publish-state.json"): how its
// compressed copies were made, each copy's digest and size, and the last seq it signed. It
// marks a folder as the publisher's own. Read and written here alone.
struct PublishState
{
    // 2: the state also holds the digest and size of every compressed copy, which prove a
    // copy before it is reused and tell an object store which objects it already holds.
    static constexpr int currentFormat = 2;
    static QString fileName(); // ".publish-state.json"
    // The stamps of the copies, beside the state: facts of this disk (file ids, times), not of
    // the release, so a copy of the tree elsewhere hashes its copies once.
    static QString stampsFileName(); // ".publish-stamps"

    struct PackedCopy
    {
        QByteArray md5;
        qint64 size = -1;
        // The two copies as the publisher left them: a copy that still shows its stamp is
        // reused without being read again (unless --rehash).
        FileStamp plainStamp;
        FileStamp packedStamp;
        FileStamp sourceStamp; // the game file's, when it was read: unchanged, it is not again
    };

    int format = 0; // 0: no state, or one that could not be read
    qint64 chunkSize = 0;
    int level = -1;
    QHash<QString, PackedCopy> packed; // by the game file's path in the tree
    quint64 sequence = 0; // of the last signed publish; 0: never signed

    // The state of the tree at folder; an empty one (format 0) when there is none.
    static PublishState read(const QString &folder);
    QByteArray toJson() const;
    // One line per stamped copy: "PATH\tSOURCE\tPLAIN\tPACKED" (FileStamp::toText).
    QByteArray stampsText() const;
    bool isCurrent() const { return format == currentFormat; }

    // The two files: the state (toJson) and its stamps (the lines of stampsText, in the order
    // given).
    struct Files
    {
        QByteArray json;
        QByteArray stamps;
    };
    // Writes both files at once from copies given one at a time in the order of their paths,
    // without a table of them: the format, settings and seq are head's, its packed unread.
    class FileWriter
    {
    public:
        FileWriter(const PublishState &head, int count);
        void add(const QString &path, const PackedCopy &copy);
        Files finish();

    private:
        QByteArray json;
        QByteArray stamps;
        bool first = true;
    };
    // The copies were made with these settings, so they can be reused.
    bool packedWith(qint64 otherChunkSize, int otherLevel) const
    {
        return chunkSize == otherChunkSize && level == otherLevel;
    }
};
