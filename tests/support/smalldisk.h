#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#ifdef Q_OS_LINUX
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstring>

namespace TestSupport {

// A real small file system (a tmpfs of `bytes`) mounted on a folder of its own for the
// life of the object, to fill up for real. Mounting needs root (or CAP_SYS_ADMIN); where it
// is not permitted, isMounted() is false and reason() says why, for a QSKIP.
class SmallDisk
{
public:
    explicit SmallDisk(qint64 bytes)
    {
#ifdef Q_OS_LINUX
        if (!folder.isValid()) {
            why = QStringLiteral("no temporary folder to mount on");
            return;
        }
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
        if (::mount("tmpfs", QFile::encodeName(folder.path()).constData(), "tmpfs",
                    MS_NOSUID | MS_NODEV, options.constData())
            != 0) {
            why = QStringLiteral("cannot mount a small tmpfs here (%1); a full disk needs root")
                          .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        mounted = true;
#else
        Q_UNUSED(bytes)
        why = QStringLiteral("small file systems are only mounted on Linux");
#endif
    }
    ~SmallDisk()
    {
#ifdef Q_OS_LINUX
        if (mounted)
            ::umount2(QFile::encodeName(folder.path()).constData(), MNT_DETACH);
#endif
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool isMounted() const
    {
        return mounted;
    }
    QString reason() const
    {
        return why;
    }
    QString path() const
    {
        return folder.path();
    }

    // Writes filler until the disk refuses, leaving it full.
    void fill() const
    {
        QFile filler(path() + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return;
        const QByteArray block(64 * 1024, 'f');
        while (filler.write(block) > 0) { }
        const QByteArray byte(1, 'f');
        while (filler.write(byte) > 0) { }
    }

    // Gives room back: the last `bytes` of the filler go, or all of it when bytes is -1.
    void leaveFree(qint64 bytes) const
    {
        QFile filler(path() + QStringLiteral("/filler"));
        filler.resize(bytes < 0 ? 0 : qMax<qint64>(0, filler.size() - bytes));
    }

private:
    QTemporaryDir folder;
    bool mounted = false;
    QString why;
};

} // namespace TestSupport
