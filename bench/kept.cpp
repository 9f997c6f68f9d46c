// The manifest step of a login on an unchanged release: the kept copy read once in chunks and
// hashed as it is read, its signature checked against that digest, the same bytes parsed;
// beside it the same step on a copy read whole and hashed in a second pass. Best of RUNS,
// with the page cache warm. Prints the kept copy's path for the script's reference tool.
//
// Usage: bench-kept SECRET_KEY_FILE FOLDER [MIB] [RUNS]

#include "benchsigning.h"
#include "keptmanifest.h"
#include "manifest.h"
#include "manifestsignature.h"
#include "statefile.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace {

// Lines as launcher-publish writes them, one file a line, 500 to a folder.
QByteArray buildManifest(qint64 targetBytes)
{
    // Opens three objects, the document, "." and its directories; the final "}}}" closes the same
    // three.
    QByteArray bytes
            = R"({"game-server": "play.example.com:7777", ".": {"files": [], "directories": {)";
    // The size is tested once per folder, so the result passes the target by up to one folder and
    // the closing line. The file number runs on across folders, which keeps names distinct.
    for (int folder = 0, file = 0; bytes.size() < targetBytes; ++folder) {
        if (folder > 0)
            bytes += ',';
        bytes += "\n\"area" + QByteArray::number(folder) + R"(": {"files": [)";
        for (int i = 0; i < 500; ++i, ++file) {
            const QByteArray name = "file" + QByteArray::number(file) + ".bin";
            // The comma goes before each later file, as JSON allows none after the last. Sizes
            // wrap below 50,000,000: file 6313 gets 49,992,647 and file 6314 gets 566. The product
            // needs qint64: from file 271,182 on it no longer fits a 32-bit int, and 100 MiB holds
            // more files than that.
            bytes += QByteArray(i ? ",\n" : "\n") + R"({"name": ")" + name + R"(", "size": )"
                    + QByteArray::number(qint64(file) * 7919 % 50000000) + R"(, "hash": ")"
                    + QCryptographicHash::hash(name, QCryptographicHash::Md5).toHex()
                    + R"(", "version": )" + QByteArray::number(1700000000 + file) + '}';
        }
        bytes += R"(], "directories": {}})";
    }
    return bytes + "}}}\n";
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 3) {
        std::fprintf(stderr, "usage: bench-kept SECRET_KEY_FILE FOLDER [MIB] [RUNS]\n");
        return 2;
    }
    const auto key = BenchSigning::loadKey("bench-kept", arguments.at(1));
    const QString folder = arguments.at(2);
    const double mebibytes = arguments.value(3, QStringLiteral("100")).toDouble();
    const int runs = qMax(1, arguments.value(4, QStringLiteral("5")).toInt());
    const auto channel = ContentNames::Channel::Live;
    const QList<ManifestSignature::PublicKey> keys{key->asPublicKey()};
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString record = folder + QStringLiteral("/manifest-seq.txt");

    QByteArray signature;
    {
        const QByteArray manifest = buildManifest(qint64(mebibytes * 1024 * 1024));
        signature = key->signFile(manifest, "seq:1", "bench");
        Problem problem;
        if (!replaceStateFile(KeptManifest::path(folder, channel), manifest, &problem)
            || !replaceStateFile(KeptManifest::signaturePath(folder, channel), signature,
                                 &problem)) {
            std::fprintf(stderr, "bench-kept: %s\n", qPrintable(problem.logText()));
            return 1;
        }
    }
    const QString path = KeptManifest::path(folder, channel);

    const double keptMs = BenchSigning::bestMs("bench-kept", runs, [&] {
        const auto copy = KeptManifest::load(folder, channel);
        Manifest manifest;
        return copy && verifyManifest({}, signature, keys, record, now, channel, copy->digest).ok()
                && Manifest::parseFile(copy->path, &manifest);
    });
    const double wholeMs = BenchSigning::bestMs("bench-kept", runs, [&] {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QByteArray bytes = file.readAll();
        Manifest manifest;
        return verifyManifest(bytes, signature, keys, record, now, channel).ok()
                && Manifest::parse(bytes, &manifest);
    });
    const double readMs = BenchSigning::bestMs(
            "bench-kept", runs, [&] { return KeptManifest::load(folder, channel).has_value(); });
    const double parseMs = BenchSigning::bestMs("bench-kept", runs, [&] {
        Manifest manifest;
        return Manifest::parseFile(path, &manifest);
    });
    std::printf("path %s\n", qPrintable(path));
    std::printf("manifest: %.2f MiB, best of %d runs, page cache warm\n",
                QFileInfo(path).size() / 1048576.0, runs);
    std::printf("%-52s %10.2f ms\n", "kept step: hash in chunks, verify, parse the file", keptMs);
    std::printf("%-52s %10.2f ms\n", "  of which hash in chunks (KeptManifest::load)", readMs);
    std::printf("%-52s %10.2f ms\n", "read whole, then verify (second pass), parse", wholeMs);
    std::printf("%-52s %10.2f ms\n", "parse the file alone (no signature)", parseMs);
    return 0;
}
