// bench-walk: runs the launcher's real update session from the manifest reply's bytes to its
// "ready to launch" over a game folder, and writes the manifests the walk and the reference
// tools are fed.
//
//   bench-walk manifest GAME_DIR [MD5SUM_OUTPUT]   manifest.json of GAME_DIR on stdout;
//                                                 digests taken from md5sum's output
//   bench-walk list MANIFEST                       "hash size path" per file, in walk order
//   bench-walk walk GAME_DIR MANIFEST [--verify] [--runs N]
//                                                 times reply to launch; key=value lines

#include "cputime.h"
#include "manifest.h"
#include "updatesession.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTextStream>

#include <cstdio>

namespace {

int usage()
{
    std::fputs("usage: bench-walk manifest GAME_DIR [MD5SUM_OUTPUT]\n"
               "       bench-walk list MANIFEST\n"
               "       bench-walk walk GAME_DIR MANIFEST [--verify] [--runs N]\n",
               stderr);
    // Each caller returns this value as it is, so a wrong command line ends the process with
    // status 2.
    return 2;
}

// md5sum prints "HASH  PATH" (PATH as given to it, relative to the game folder).
QHash<QString, QString> readDigests(const QString &path)
{
    QHash<QString, QString> digests;
    QFile file(path);
    // qFatal ends the process, so callers never see a partial or missing table.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        qFatal("cannot read %s", qUtf8Printable(path));
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        const int gap = line.indexOf(QLatin1String("  "));
        // A 32-digit hash puts the two spaces at index 32 and the path at 34. Any other line is
        // skipped, an empty one too, since indexOf then gives -1. Only the first double space
        // counts, so a path may hold more of them.
        if (gap != 32)
            continue;
        QString name = line.mid(gap + 2);
        // "./data/a.pak" becomes "data/a.pak", the form directoryObject() looks up.
        if (name.startsWith(QLatin1String("./")))
            name = name.mid(2);
        digests.insert(name, line.left(32));
    }
    return digests;
}

// Files sorted by name, subdirectories as object keys: the walk then visits them in the
// order a publisher would list them.
QJsonObject directoryObject(const QDir &root, const QString &relative,
                            const QHash<QString, QString> &digests, int *files)
{
    const QDir dir(root.filePath(relative));
    QJsonArray list;
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QFileInfo &info : entries) {
        // Relative to the game folder at every depth: "data" and "a.pak" give "data/a.pak", which
        // must match the keys of digests.
        const QString path = relative.isEmpty() ? info.fileName()
                                                : relative + QLatin1Char('/') + info.fileName();
        // A file without a digest gets an empty hash, as do all files when no md5sum output was
        // given. JSON numbers are doubles, which hold whole numbers exactly up to 2^53.
        list.append(QJsonObject{
                {QStringLiteral("name"), info.fileName()},
                {QStringLiteral("size"), double(info.size())},
                {QStringLiteral("hash"), digests.value(path)},
                {QStringLiteral("version"), double(info.lastModified().toSecsSinceEpoch())},
        });
        // One counter is shared by the whole recursion, so it ends as the total over all folders.
        ++*files;
    }
    QJsonObject subdirectories;
    // The order of this listing does not matter, because QJsonObject keeps its keys sorted.
    const QStringList names = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString &name : names) {
        const QString path = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
        subdirectories.insert(name, directoryObject(root, path, digests, files));
    }
    QJsonObject object{{QStringLiteral("files"), list}};
    if (!subdirectories.isEmpty())
        object.insert(QStringLiteral("directories"), subdirectories);
    return object;
}

// Builds the whole manifest in memory, then writes it to stdout. The file count goes to stderr, so
// redirected output stays pure JSON.
int writeManifest(const QStringList &args)
{
    if (args.size() < 1 || args.size() > 2)
        return usage();
    const QHash<QString, QString> digests
            = args.size() == 2 ? readDigests(args.at(1)) : QHash<QString, QString>();
    int files = 0;
    const QJsonObject manifest{
            {QStringLiteral("game-server"), QStringLiteral("bench.invalid:7777")},
            {QStringLiteral("."), directoryObject(QDir(args.at(0)), QString(), digests, &files)},
    };
    QFile out;
    out.open(stdout, QIODevice::WriteOnly);
    out.write(QJsonDocument(manifest).toJson(QJsonDocument::Compact));
    std::fprintf(stderr, "bench-walk: manifest of %d files\n", files);
    return 0;
}

// Any failure to open or parse ends the process, so a returned manifest has always parsed.
Manifest readManifest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qUtf8Printable(path));
    Manifest manifest;
    Problem problem;
    if (!Manifest::parse(&file, &manifest, &problem))
        qFatal("%s: %s", qUtf8Printable(path), qUtf8Printable(problem.logText()));
    return manifest;
}

int listManifest(const QStringList &args)
{
    if (args.size() != 1)
        return usage();
    QTextStream out(stdout);
    // The loop binds to a data member of the returned temporary, which keeps the whole Manifest
    // alive until the loop ends. A function call returning a reference in its place would not
    // ensure that.
    for (const ManifestDirectory &directory : readManifest(args.at(0)).directories) {
        // The root "." gets no prefix, while "./data" loses its first two characters and becomes
        // "data/".
        const QString prefix = directory.path == QLatin1String(".")
                ? QString()
                : directory.path.mid(2) + QLatin1Char('/');
        for (const ManifestFile &file : directory.files)
            out << file.hash() << ' ' << file.size << ' ' << prefix << file.name << '\n';
    }
    return 0;
}

// Each run drives a new session through readManifest() and walk(); the signal handlers then either
// continue to the launch or leave the event loop.
int walk(const QStringList &args)
{
    if (args.size() < 2)
        return usage();
    // Both paths are made absolute before setCurrent() below, which would change what a relative
    // one refers to.
    const QString gameDir = QFileInfo(args.at(0)).absoluteFilePath();
    const QString manifestPath = QFileInfo(args.at(1)).absoluteFilePath();
    bool verify = false;
    int runs = 1;
    for (int i = 2; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--verify"))
            verify = true;
        else if (args.at(i) == QLatin1String("--runs") && i + 1 < args.size())
            runs = qMax(1, args.at(++i).toInt());
        else
            return usage();
    }

    QNetworkAccessManager manager;
    // No call on the session receives gameDir; it takes effect only as the current directory.
    QDir::setCurrent(gameDir);
    QFile file(manifestPath);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qUtf8Printable(manifestPath));
    // Read once before the runs, so the timed part starts with the bytes already in memory.
    const QByteArray reply = file.readAll();

    for (int run = 1; run <= runs; ++run) {
        UpdateSession session(&manager);
        // -1 means the walk never reported, 0 that it queued nothing, and a positive number how
        // many files it queued.
        int queued = -1;
        bool launched = false;
        QEventLoop loop;
        QObject::connect(&session, &UpdateSession::walked, [&](int files) {
            queued = files;
            if (files == 0)
                session.loadNextFile();
            else
                loop.quit(); // an up-to-date folder was expected: nothing is fetched here
        });
        QObject::connect(&session, &UpdateSession::readyToLaunch, [&] {
            launched = true;
            loop.quit();
        });
        QObject::connect(&session, &UpdateSession::failed, [&](const Problem &problem) {
            qWarning("bench-walk: %s", qUtf8Printable(problem.text));
            loop.quit();
        });

        // What the window does with the manifest reply, up to the game's start.
        QElapsedTimer timer;
        timer.start();
        const qint64 cpuBefore = cpuNs();
        qint64 readNs = 0;
        // On false, the walk and the event loop are skipped and queued stays -1, which the check
        // after the timing turns into a fatal error.
        if (session.readManifest(reply)) {
            readNs = timer.nsecsElapsed();
            // A quit() made before exec() starts has no effect, so the loop ends only on a signal
            // that arrives once it is running.
            session.walk(verify);
            loop.exec();
        }
        // Counted from the same start as readNs, so walk_ms includes read_ms: 12 and 80 mean 68 ms
        // after the reading.
        const qint64 walkNs = timer.nsecsElapsed();
        const qint64 walkCpuNs = cpuNs() - cpuBefore;
        // Queued files count as a result even without a launch, and the line below reports them.
        // With queued at 0, only readyToLaunch makes the run valid.
        if (!launched && queued <= 0)
            qFatal("the session did not reach the launch");

        // The parse alone, for the record.
        timer.restart();
        // readManifest() opens the file again, so parse_ms includes reading it from disk. It runs
        // after walkNs is taken and adds nothing to that.
        const Manifest manifest = readManifest(manifestPath);
        const qint64 parseNs = timer.nsecsElapsed();

        std::printf("run=%d files=%d queued=%d parse_ms=%.3f read_ms=%.3f walk_ms=%.3f "
                    "walk_cpu_ms=%.3f\n",
                    run, manifest.fileCount(), queued, parseNs / 1e6, readNs / 1e6, walkNs / 1e6,
                    walkCpuNs / 1e6);
        // Flushed after each run, so finished lines are already out if a later run ends in qFatal.
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2)
        return usage();
    const QByteArray mode = argv[1];
    // Must exist before walk() runs its event loop.
    QCoreApplication app(argc, argv);
    // Drops the program name and the mode, so args.at(0) is the mode's own first argument.
    const QStringList args = QCoreApplication::arguments().mid(2);
    if (mode == "walk")
        return walk(args);
    if (mode == "manifest")
        return writeManifest(args);
    if (mode == "list")
        return listManifest(args);
    return usage();
}
