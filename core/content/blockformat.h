#pragma once

#include <QByteArray>
#include <QObject>
#include <QtGlobal>

#include <functional>

class QIODevice;

// The ".qtzip" format: a sequence of blocks, each a 32-bit big-endian body length
// (0xFFFFFFFF = null block, no body) followed by a body in qCompress form
// (32-bit big-endian unpacked length, then a zlib stream). The unpacked blocks, in order,
// make up the file.

// Reads blocks from any device, holding one block in memory at a time.
class BlockReader
{
    Q_GADGET

public:
    enum Status { Ok, End, Truncated, Corrupt };
    Q_ENUM(Status)

    explicit BlockReader(QIODevice *device);

    // Unpacks the next block and appends its bytes to out. Returns Ok, End when the device
    // is at its end before the block, Truncated when the block is cut short, Corrupt when the
    // body does not unpack to exactly the length its header declares, or would take the
    // output past the limit. After anything but Ok nothing more should be read.
    Status readBlock(QIODevice *out);

    // The most bytes all blocks together may unpack to; a file's size from its manifest.
    void setOutputLimit(qint64 bytes);
    qint64 unpackedBytes() const;

    bool atEnd() const;
    qint64 position() const; // bytes of the compressed input consumed so far

private:
    QIODevice *in;
    qint64 limit = -1;
    qint64 unpacked = 0;
};

// Unpacks a whole ".qtzip" stream from in to out; afterBlock (if set) is called with the
// input position after each block. Returns the status that ended the loop (End on success).
// outputLimit < 0: no limit.
BlockReader::Status unpackBlocks(QIODevice *in, QIODevice *out,
                                 const std::function<void(qint64 position)> &afterBlock = {},
                                 qint64 outputLimit = -1);

// The length of the longest run of whole blocks at the start of a (possibly cut) stream, read
// from the block headers alone: where a cut download can continue.
qint64 wholeBlocksLength(QIODevice *in);

// Writes blocks whose bodies qUncompress accepts.
class BlockWriter
{
public:
    explicit BlockWriter(QIODevice *device, int level = 6);
    bool writeChunk(const QByteArray &plain);

private:
    QIODevice *out;
    int level;
};

// Packs a whole stream: chunks of chunkSize bytes from in, one block each.
bool packBlocks(QIODevice *in, QIODevice *out, qint64 chunkSize = 1 << 20, int level = 6);

// One block body in qCompress form (4-byte big-endian length + zlib stream).
QByteArray compressBlockBody(const QByteArray &plain, int level);
