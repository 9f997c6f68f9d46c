#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class QIODevice;

// Long file loops read in chunks of this many bytes (25 MiB).
constexpr qint64 fileChunkSize = 26214400;

// MD5 of everything readable from device, as 32 lower-case hex digits. afterChunk (if set)
// runs after each chunk, for example to keep the window responsive.
QByteArray md5Hex(QIODevice *device, const std::function<void()> &afterChunk = {},
                  qint64 chunkSize = fileChunkSize);

// MD5 of a file's content; a file that cannot be opened hashes as empty input.
QByteArray fileMd5Hex(const QString &path, const std::function<void()> &afterChunk = {},
                      qint64 chunkSize = fileChunkSize);
