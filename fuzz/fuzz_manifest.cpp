// Any bytes as a downloaded manifest.json, read (by the streaming reader) and walked as the
// launcher does, in both check modes, over a scratch game folder: nothing it queues or
// creates may lie outside it.

#include "fuzzcheck.h"
#include "manifestupdate.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

struct GameFolder
{
    std::unique_ptr<QTemporaryDir> dir;
    QString root;
    QSet<QString> entries;
};

GameFolder &gameFolder()
{
    static GameFolder folder = [] {
        GameFolder made;
        // Memory-backed where there is one: the walk stats files on every run.
        const QString base = QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                ? QStringLiteral("/dev/shm/launcher-fuzz-XXXXXX")
                : QDir::tempPath() + QStringLiteral("/launcher-fuzz-XXXXXX");
        made.dir = std::make_unique<QTemporaryDir>(base);
        made.root = QDir(made.dir->path()).canonicalPath();
        QDir(made.root).mkpath(QStringLiteral("data/sub"));
        // As the seed manifests describe them (scripts/fuzz-corpus), times included.
        const struct
        {
            const char *path;
            QByteArray content;
        } files[] = {{"readme.txt", "hello\n"},
                     {"data/a.bin", "alpha"},
                     {"data/empty.bin", ""},
                     {"quillmoor.exe", QByteArray("MZ\x90\x00\x03", 5)}};
        const QDateTime published = QDateTime::fromSecsSinceEpoch(1700000000);
        for (const auto &file : files) {
            QFile out(made.root + QLatin1Char('/') + QLatin1String(file.path));
            out.open(QIODevice::WriteOnly);
            out.write(file.content);
            out.setFileTime(published, QFileDevice::FileModificationTime);
        }
        QDir::setCurrent(made.root);
        const QStringList names = QDir(made.root).entryList(QDir::AllEntries | QDir::Hidden
                                                            | QDir::System | QDir::NoDotAndDotDot);
        made.entries = QSet<QString>(names.begin(), names.end());
        return made;
    }();
    return folder;
}

void checkInside(const GameFolder &folder, const ManifestUpdate &update)
{
    for (const QueuedFile &file : update.queue) {
        const QString absolute = QDir::cleanPath(folder.root + QLatin1Char('/') + file.localPath);
        FUZZ_CHECK(absolute.startsWith(folder.root + QLatin1Char('/')),
                   "a queued file lies inside the game folder");
    }
}

// The walk only reads: the folder holds what it held before.
void restore(const GameFolder &folder)
{
    QDir root(folder.root);
    for (const QString &name :
         root.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        FUZZ_CHECK(folder.entries.contains(name), "the walk creates nothing");
    }
    FUZZ_CHECK(QDir::current().canonicalPath() == folder.root, "the walk stays in its folder");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const GameFolder &folder = gameFolder();
    const QByteArray json
            = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    for (const bool verifyMode : {false, true}) {
        const ManifestUpdate update = readManifestUpdate(json, verifyMode);
        checkInside(folder, update);
        restore(folder);
    }
    return 0;
}
