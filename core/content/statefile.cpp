/*
 * Replaces a small file by writing a randomly named temporary beside it and renaming that over the
 * old one. replaceStateFile() runs the whole sequence for bytes held in memory; callers that write
 * piece by piece use newStateTemporary() and commitStateTemporary() around their own writes. The
 * file must be complete, flushed and closed before the commit.
 */
#include "statefile.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("StateFile", text);
}

} // namespace

std::unique_ptr<QFile> newStateTemporary(const QString &path, FileOps *ops)
{
    std::unique_ptr<QFile> file;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString name = path + QStringLiteral(".tmp")
                + QString::number(QRandomGenerator::global()->generate(), 16);
        file = ops->open(name, QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered);
        if (file->isOpen() || QFileInfo(name).isSymLink() || !QFileInfo::exists(name))
            break;
    }
    // Returned even when it did not open, so the caller can read its errorString().
    return file;
}

bool commitStateTemporary(const QString &temporary, const QString &path, Problem *problem,
                          FileOps *ops)
{
    // Tested here too, since callers that write their own temporary come straight to this
    // function.
    if (isRealFolder(QFileInfo(path))) {
        QFile::remove(temporary);
        if (problem)
            *problem = {Problem::Kind::LocalFile, tr("%1 is a folder").arg(path)};
        return false;
    }
    // The rename replaces a link of the name itself, never what it points at.
    if (const Problem renamed = ops->replace(temporary, path)) {
        QFile::remove(temporary);
        if (problem)
            *problem = ops->writeProblem(path, nullptr,
                                         tr("cannot write %1: %2").arg(path, renamed.text),
                                         renamed.detail);
        return false;
    }
    return true;
}

bool replaceStateFile(const QString &path, const QByteArray &bytes, Problem *problem, FileOps *ops)
{
    const auto failed = [&](const Problem &reason) {
        if (problem)
            *problem = reason;
        return false;
    };
    const QFileInfo info(path);
    // Refused before a temporary is made, so nothing has to be removed.
    if (isRealFolder(info))
        return failed({Problem::Kind::LocalFile, tr("%1 is a folder").arg(path)});
    std::unique_ptr<QFile> file = newStateTemporary(path, ops);
    const QString temporary = file->fileName();
    if (!file->isOpen()) {
        const QString reason = tr("cannot write %1: %2").arg(path, file->errorString());
        return failed(ops->writeProblem(path, file.get(), reason));
    }
    qint64 written = 0;
    // write() may take fewer bytes than offered, so the rest is offered again from where it
    // stopped. Empty bytes skip the loop and give an empty file.
    while (written < bytes.size()) {
        const qint64 chunk = file->write(bytes.constData() + written, bytes.size() - written);
        if (chunk <= 0)
            break;
        written += chunk;
    }
    if (written != bytes.size() || !file->flush()) {
        // Judged while the file still holds its error.
        const Problem why = ops->writeProblem(
                path, file.get(), tr("cannot write %1: %2").arg(path, file->errorString()));
        file->close();
        QFile::remove(temporary);
        return failed(why);
    }
    // Closed before the rename, because Windows can refuse to rename a file that is still open.
    file->close();
    return commitStateTemporary(temporary, path, problem, ops);
}

bool isRealFolder(const QFileInfo &info)
{
    // isDir() follows links, so a link to a folder passes it and has to be excluded separately.
    return info.isDir() && !info.isSymLink()
#ifdef Q_OS_WIN
            && !info.isJunction()
#endif
            ;
}
