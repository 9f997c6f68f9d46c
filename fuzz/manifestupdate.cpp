#include "manifestupdate.h"

#include <QDir>
#include <QJsonDocument>
#include <QVariantList>
#include <QVariantMap>

namespace {

void walkDirectory(const QString &path, const QVariantMap &directory, bool verifyMode,
                   ManifestUpdate *update)
{
    const QVariantList files = directory.value(QStringLiteral("files")).toList();
    for (const QVariant &item : files) {
        const QVariantMap entry = item.toMap();
        switch (decideManifestEntry(path, entry, verifyMode)) {
        case EntryDecision::Unsafe:
            ++update->unsafeNames;
            continue;
        case EntryDecision::Skipped:
        case EntryDecision::UpToDate:
            continue;
        case EntryDecision::OutOfDate:
            break;
        }
        QDir().mkpath(path);
        update->queue.append(FileEntry(manifestLocalPath(path, entry), entry));
    }

    const QVariantMap directories = directory.value(QStringLiteral("directories")).toMap();
    for (auto it = directories.constBegin(); it != directories.constEnd(); ++it) {
        if (!isSafeManifestName(it.key())) {
            ++update->unsafeNames;
            continue;
        }
        walkDirectory(path + QLatin1Char('/') + it.key(), it.value().toMap(), verifyMode, update);
    }
}

} // namespace

ManifestUpdate readManifestUpdate(const QByteArray &json, bool verifyMode)
{
    const QVariantMap manifest = QJsonDocument::fromJson(json).toVariant().toMap();
    ManifestUpdate update;
    update.gameServer = manifest.value(QStringLiteral("game-server")).toString();
    walkDirectory(QStringLiteral("."), manifest.value(QStringLiteral(".")).toMap(), verifyMode,
                  &update);
    return update;
}
