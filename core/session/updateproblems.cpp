#include "updateproblems.h"

#include "contentnames.h"
#include "manifest.h"

QString UpdateProblems::shownPath(const QString &localPath)
{
    // Just one leading "./" goes: "./data/a.pak" becomes "data/a.pak", while "data/a.pak" comes
    // back as it is.
    return localPath.startsWith(QLatin1String("./")) ? localPath.mid(2) : localPath;
}

Problem UpdateProblems::unreadableManifest(const QString &reason, const QString &detail)
{
    return {Problem::Kind::UnreadableManifest,
            tr("Could not read the update manifest: %1\nTry again.").arg(reason),
            QStringLiteral("Unreadable update manifest: ") + detail};
}

Problem UpdateProblems::walkProblem(const WalkResult &result)
{
    // A conflict is looked at before a long path, so a result that holds both is reported as the
    // conflict.
    if (!result.conflict.isEmpty()) {
        const QString path = shownPath(result.conflict);
        return {Problem::Kind::FolderConflict,
                result.conflictIsFolder
                        ? tr("%1 is a folder, but the update puts a file there. Move the folder "
                             "away and try again.")
                                  .arg(path)
                        : tr("%1 is a file, but the update needs a folder there. Move the file "
                             "away and try again.")
                                  .arg(path)};
    }
    if (!result.tooLong.isEmpty()) {
        return {Problem::Kind::LocalFile,
                tr("The path of %1 is too long for this system (%2 characters, at most %3). "
                   "Move the game to a folder with a shorter path and try again.")
                        .arg(shownPath(result.tooLong))
                        .arg(result.tooLongLength)
                        .arg(ContentNames::maxLocalPathLength)};
    }
    return {};
}

Problem UpdateProblems::folderNotCreated(const QString &folder, const QString &reason)
{
    // Both places are filled by one arg() call, so a folder whose name contains "%2" is not filled
    // in with the reason. The detail keeps the path as the session uses it, "./" included.
    return {Problem::Kind::LocalFile,
            tr("Could not create the folder %1: %2").arg(shownPath(folder), reason),
            QStringLiteral("Could not create the folder %1: %2").arg(folder, reason)};
}

Problem UpdateProblems::notWritten(const QString &download, const QString &reason)
{
    return {Problem::Kind::LocalFile, tr("Could not write %1: %2").arg(shownPath(download), reason),
            QStringLiteral("Could not write %1: %2").arg(download, reason)};
}

Problem UpdateProblems::patchNotWritten(const QString &localPath, const Problem &local)
{
    if (local.kind == Problem::Kind::DiskFull)
        return local;
    return {Problem::Kind::LocalFile,
            tr("Could not write %1. Check that the game folder can be written and try again.")
                    .arg(shownPath(localPath)),
            QStringLiteral("Patch of %1 failed: %2").arg(localPath, local.logText())};
}

Problem UpdateProblems::copiesStalled(const QString &name)
{
    // The kind is Network, not CorruptDownload: UpdateRun::retryOrGiveUp() comes here when the
    // last copy stalled, and to copiesCorrupt() otherwise.
    return {Problem::Kind::Network,
            tr("The content server stopped sending %1.\nTry again.").arg(name)};
}

Problem UpdateProblems::copiesCorrupt(const QString &name)
{
    return {Problem::Kind::CorruptDownload,
            tr("Downloaded corrupt file: %1\nTry again.").arg(name)};
}
