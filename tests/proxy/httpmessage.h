#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

// The head of an HTTP/1.1 request or response, editable and written back byte for byte as
// it came where nothing was changed.
class HttpHead
{
public:
    // raw: everything up to and including the blank line. False when it is not a head.
    bool parse(const QByteArray &raw);
    QByteArray toBytes() const;

    QByteArray startLine;
    QList<QPair<QByteArray, QByteArray>> fields; // as received, names not case-folded

    QByteArray value(const QByteArray &name) const; // first match, case-insensitive
    bool has(const QByteArray &name) const;
    bool remove(const QByteArray &name); // every field of that name; true if any
    void set(const QByteArray &name, const QByteArray &value); // replaces or appends

    // Request: "METHOD TARGET VERSION"; response: "VERSION STATUS REASON".
    QByteArray word(int index) const;
    bool chunked() const; // Transfer-Encoding ends in "chunked"
    qint64 contentLength() const; // -1 when absent or malformed
};

// Finds where a message body ends, fed the bytes as they come.
class BodyFramer
{
public:
    enum Kind { None, Length, Chunked, UntilClose };

    void start(Kind kind, qint64 length = 0);
    // How many of the size bytes at data belong to the body (the rest starts the next
    // message). Returns -1 on malformed chunk framing.
    qint64 feed(const char *data, qint64 size);
    bool done() const { return finished; }
    Kind kind() const { return framing; }

private:
    enum ChunkState { ChunkSize, ChunkData, ChunkDataEnd, Trailer };

    Kind framing = None;
    bool finished = true;
    qint64 remaining = 0;
    ChunkState chunkState = ChunkSize;
    QByteArray line;
};
