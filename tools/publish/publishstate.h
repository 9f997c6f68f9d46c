#pragma once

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

    struct PackedCopy
    {
        QByteArray md5;
        qint64 size = -1;
    };

    int format = 0; // 0: no state, or one that could not be read
    qint64 chunkSize = 0;
    int level = -1;
    QHash<QString, PackedCopy> packed; // by the game file's path in the tree
    quint64 sequence = 0; // of the last signed publish; 0: never signed

    // The state of the tree at folder; an empty one (format 0) when there is none.
    static PublishState read(const QString &folder);
    QByteArray toJson() const;
    bool isCurrent() const { return format == currentFormat; }
    // The copies were made with these settings, so they can be reused.
    bool packedWith(qint64 otherChunkSize, int otherLevel) const
    {
        return chunkSize == otherChunkSize && level == otherLevel;
    }
};
