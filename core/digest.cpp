#include "digest.h"

#include <QCryptographicHash>
#include <QFile>

QByteArray md5Hex(QIODevice *device, const std::function<void()> &afterChunk, qint64 chunkSize)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (device && device->isReadable()) {
        QByteArray chunk;
        while (!device->atEnd()) {
            chunk = device->read(chunkSize);
            if (chunk.isEmpty())
                break;
            hash.addData(chunk);
            if (afterChunk)
                afterChunk();
        }
    }
    return hash.result().toHex().toLower();
}

QByteArray fileMd5Hex(const QString &path, const std::function<void()> &afterChunk,
                      qint64 chunkSize)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly); // unreadable: hashed as empty input
    return md5Hex(&file, afterChunk, chunkSize);
}
