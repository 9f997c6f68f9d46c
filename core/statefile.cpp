/*
 * Looks at what already stands at the path, a folder first and then a link, before writing, and
 * reports the first failure as false with a translated text in error, which must not be null.
 */
#include "statefile.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

bool replaceStateFile(const QString &path, const QByteArray &bytes, QString *error)
{
    const QFileInfo info(path);
    if (isRealFolder(info)) {
        *error = QCoreApplication::translate("StateFile", "%1 is a folder").arg(path);
        return false;
    }
    // QSaveFile would write to whatever a link points at.
    if (info.isSymLink() && !QFile::remove(path)) {
        *error = QCoreApplication::translate("StateFile", "cannot remove the link %1").arg(path);
        return false;
    }
    QSaveFile file(path);
    // A failed open or short write skips commit(), so the old file stays.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *error = QCoreApplication::translate("StateFile", "cannot write %1: %2")
                         .arg(path, file.errorString());
        return false;
    }
    return true;
}

bool isRealFolder(const QFileInfo &info)
{
    // isDir() is also true for a link to a folder.
    return info.isDir() && !info.isSymLink()
#ifdef Q_OS_WIN
            && !info.isJunction()
#endif
            ;
}
