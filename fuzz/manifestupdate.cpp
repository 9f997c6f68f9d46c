#include "manifestupdate.h"

#include <QIODevice>

namespace {

// The bytes handed on a few at a time, as a file or a reply may: the reader's chunks then end
// anywhere in a token.
class Trickle : public QIODevice
{
public:
    explicit Trickle(const QByteArray &bytes)
        : bytes(bytes)
    {
        open(QIODevice::ReadOnly);
    }

protected:
    qint64 readData(char *data, qint64 size) override
    {
        const qint64 count = qMin<qint64>(qMin<qint64>(size, 7), bytes.size() - at);
        std::copy_n(bytes.constData() + at, count, data);
        at += int(count);
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const QByteArray bytes;
    int at = 0;
};

} // namespace

ManifestUpdate readManifestUpdate(const QByteArray &json, bool verifyMode)
{
    ManifestUpdate update;
    Manifest manifest;
    Trickle device(json);
    update.readable = Manifest::parse(&device, &manifest);
    if (!update.readable)
        return update;
    update.gameServer = manifest.gameServer;
    const WalkResult walk = walkManifest(manifest, verifyMode, QStringLiteral("Launcher2.exe"));
    update.queue = walk.queue;
    update.conflict = walk.conflict;
    return update;
}

ManifestUpdate readManifestWhole(const QByteArray &json)
{
    ManifestUpdate update;
    Manifest manifest;
    update.readable = Manifest::parse(json, &manifest);
    update.gameServer = manifest.gameServer;
    return update;
}
