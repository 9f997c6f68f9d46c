// The launcher's manifest step on a large release, for bench/manifest-memory.sh: the gate's
// fetch (the gzip copy streamed to the kept copy's temporary, or only the signature when the
// kept copy is the release), the signature checked, the manifest read from its file, and the
// walk of an up-to-date folder. Prints its peak resident memory and time.
//
//   bench-manifeststep make CONTENT GAME FILES KEY   a signed release of FILES files in
//                                                    CONTENT, and GAME up to date with it
//   bench-manifeststep login URL GAME KEY            one login; prints peak_kib= ms= ...

#include "benchsigning.h"
#include "gzipcopy.h"
#include "manifest.h"
#include "manifestgate.h"
#include "manifestsignature.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QThread>

#include <cstdio>

namespace {

// Replaces what the path held. A short write counts as failure, so true means that the file opened
// and took every byte.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// VmHWM of this process, in KiB.
qint64 peakKib()
{
    // Reads the high-water mark the Linux kernel keeps for this process, or gives -1 where the
    // file or its line is not there.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The label is six characters and the number is followed by a unit: "VmHWM:\t  20480 kB"
        // becomes "20480 kB" after the trim, and its first word gives 20480.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Fills the manifest and the game folder in one loop, so each entry and its file on disk share a
// path, a size and a time. Returns 1 at the first file that cannot be written and leaves the
// earlier ones in place.
int make(const QString &content, const QString &game, int files, const QString &keyPath)
{
    const auto key = BenchSigning::loadKey("bench-manifeststep", keyPath);
    const qint64 version = 1700000000;
    Manifest manifest;
    const int perFolder = 250;
    for (int i = 0; i < files; ++i) {
        // Integer division groups the files: 0 to 249 go to data/d0, and file 250 opens data/d1.
        const QString folder = QStringLiteral("data/d%1").arg(i / perFolder);
        ManifestFile file;
        file.name = QStringLiteral("file%1.bin").arg(i);
        // Nothing is ever written to the files made below, so a large FILES costs directory
        // entries rather than disk space.
        file.size = 0;
        file.setHash(QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
        file.version = version;
        manifest.directory(folder).files.append(file);
        // QFile does not create folders, so the first file of each group (0, 250, 500) makes its
        // folder before the open.
        if (i % perFolder == 0)
            QDir(game).mkpath(folder);
        QFile out(QDir(game).filePath(folder + QLatin1Char('/') + file.name));
        // The file must be open for its time to be set. The modification time is the entry's
        // version, which ties the file on disk to the manifest.
        if (!out.open(QIODevice::WriteOnly)
            || !out.setFileTime(QDateTime::fromSecsSinceEpoch(version),
                                QFileDevice::FileModificationTime)) {
            std::fprintf(stderr, "bench-manifeststep: cannot write %s\n",
                         qPrintable(out.fileName()));
            return 1;
        }
    }
    // Serialised once: the plain copy, the gzip copy and the signature all come from these same
    // bytes. The signature therefore covers the uncompressed text.
    const QByteArray json = manifest.toJson();
    const QDir out(content);
    if (!writeFile(out.filePath(QStringLiteral("manifest.json")), json)
        || !writeFile(out.filePath(QStringLiteral("manifest.json.gz")), GzipCopy::compress(json))
        || !writeFile(out.filePath(QStringLiteral("manifest.json.minisig")),
                      key->signFile(json, "seq:1 channel:live", "bench"))) {
        std::fprintf(stderr, "bench-manifeststep: cannot write the release in %s\n",
                     qPrintable(content));
        return 1;
    }
    std::printf("manifest_bytes=%lld files=%d\n", static_cast<long long>(json.size()), files);
    return 0;
}

// The fetch reports through signals, so this runs the event loop until one of the two handlers
// ends it. The result is status, not what exec() returns; it stays 1 unless the walk finds nothing
// to do.
int login(const QString &url, const QString &game, const QString &keyPath)
{
    // Only the public half is used here. It has to belong to the key that make() signed with, or
    // the release is not accepted.
    const auto key = BenchSigning::loadKey("bench-manifeststep", keyPath);
    QNetworkAccessManager manager;
    ManifestGate gate(&manager);
    const ManifestGate::Check check{{key->asPublicKey()},
                                    game,
                                    ContentNames::Channel::Live,
                                    QDateTime::currentDateTimeUtc(),
                                    FileOps::system()};
    // Started after the key is loaded and the gate is built, so neither counts in the times.
    QElapsedTimer timer;
    timer.start();
    int status = 1;
    Manifest manifest;
    QObject::connect(&gate, &ManifestGate::failed, [&](const Problem &problem) {
        std::fprintf(stderr, "bench-manifeststep: %s\n", qPrintable(problem.logText()));
        QCoreApplication::exit(1);
    });
    // The handlers hold references to this function's locals, which outlive them in use because
    // exec() returns before the function does.
    QObject::connect(&gate, &ManifestGate::fetched, [&] {
        Problem problem;
        if (gate.accept(check, &manifest, &problem) != ManifestGate::Verdict::Accepted) {
            std::fprintf(stderr, "bench-manifeststep: %s\n", qPrintable(problem.logText()));
            QCoreApplication::exit(1);
            return;
        }
        // Taken before the walk, so that manifest_ms and read_peak_kib cover the fetch, the
        // signature and the reading alone. The later figures include the walk as well.
        const qint64 readMs = timer.elapsed();
        const qint64 readPeak = peakKib();
        const WalkResult walk = walkManifest(manifest, game, false, QStringLiteral("Launcher2.exe"),
                                             QThread::idealThreadCount());
        std::printf("peak_kib=%lld read_peak_kib=%lld manifest_ms=%lld total_ms=%lld files=%d "
                    "queued=%d\n",
                    static_cast<long long>(peakKib()), static_cast<long long>(readPeak),
                    static_cast<long long>(readMs), static_cast<long long>(timer.elapsed()),
                    manifest.fileCount(), int(walk.queue.size()));
        // The folder is meant to be up to date; a queued file means a different case was measured,
        // and the exit status tells the script.
        status = walk.queue.isEmpty() ? 0 : 1;
        QCoreApplication::exit(status);
    });
    gate.fetchKeeping(url, check, true);
    QCoreApplication::exec();
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    // value(1) gives an empty string when there is no argument, and the size counts the program's
    // name: make has four operands, hence 6.
    if (arguments.value(1) == QLatin1String("make") && arguments.size() == 6)
        return make(arguments.at(2), arguments.at(3), arguments.at(4).toInt(), arguments.at(5));
    if (arguments.value(1) == QLatin1String("login") && arguments.size() == 5)
        return login(arguments.at(2), arguments.at(3), arguments.at(4));
    std::fprintf(stderr,
                 "usage: bench-manifeststep make CONTENT GAME FILES KEY\n"
                 "       bench-manifeststep login URL GAME KEY\n");
    return 2;
}
