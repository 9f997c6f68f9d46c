// Time to check a manifest's signature against the time to parse the manifest, the step the
// check is added in front of. The manifest is built like launcher-publish writes one and
// signed with a test key; both sides run on the same bytes, best of RUNS.
//
// Usage: bench-signature SECRET_KEY_FILE [MIB] [RUNS]

#include "benchsigning.h"
#include "manifestsignature.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

// Adds whole folders of 500 files until the text reaches the target, so the result may exceed it
// by up to one folder. A target of zero or less gives an empty array.
QByteArray buildManifest(qint64 targetBytes)
{
    QJsonObject directories;
    // Runs on across folders, so names do not repeat: the second folder starts at file500.bin.
    int file = 0;
    QByteArray bytes;
    for (int folder = 0; bytes.size() < targetBytes; ++folder) {
        QJsonArray files;
        for (int i = 0; i < 500; ++i, ++file) {
            const QByteArray name = "file" + QByteArray::number(file) + ".bin";
            // The size is spread by a multiplication and a remainder: file 10000 gives 79190000 %
            // 50000000 = 29190000. The qint64 cast matters, since an int product would overflow
            // after file 271181.
            files.append(QJsonObject{
                    {QStringLiteral("name"), QString::fromLatin1(name)},
                    {QStringLiteral("size"), qint64(file) * 7919 % 50000000},
                    {QStringLiteral("hash"),
                     QString::fromLatin1(
                             QCryptographicHash::hash(name, QCryptographicHash::Md5).toHex())},
                    {QStringLiteral("version"), 1700000000 + file}});
        }
        // QJsonObject keeps its keys sorted; padding to four digits (area0007) keeps that order
        // the same as the numeric one up to area9999.
        directories.insert(QStringLiteral("area%1").arg(folder, 4, 10, QLatin1Char('0')),
                           QJsonObject{{QStringLiteral("files"), files},
                                       {QStringLiteral("directories"), QJsonObject()}});
        const QJsonObject root{{QStringLiteral("files"), QJsonArray()},
                               {QStringLiteral("directories"), directories}};
        // The length is known only from the text, so the whole document is written out again after
        // each folder. This happens before any timing.
        bytes = QJsonDocument(QJsonObject{{QStringLiteral("game-server"),
                                           QStringLiteral("play.example.com:7777")},
                                          {QStringLiteral("."), root}})
                        .toJson(QJsonDocument::Indented);
    }
    return bytes;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: bench-signature SECRET_KEY_FILE [MIB] [RUNS]\n");
        return 2;
    }
    const auto key = BenchSigning::loadKey("bench-signature", arguments.at(1));
    const double mebibytes = arguments.value(2, QStringLiteral("2")).toDouble();
    // Text that is not a number reads as 0 and is raised to one run; with no runs bestMs would
    // return its starting maximum.
    const int runs = qMax(1, arguments.value(3, QStringLiteral("20")).toInt());

    const QByteArray manifest = buildManifest(qint64(mebibytes * 1024 * 1024));
    const QByteArray signature = key->signFile(manifest, "seq:1", "bench");
    const QList<ManifestSignature::PublicKey> keys{key->asPublicKey()};
    const QDateTime now = QDateTime::currentDateTimeUtc();

    // No ready digest is handed over, so hashing the whole manifest is part of this time.
    const double verifyMs = BenchSigning::bestMs("bench-signature", runs, [&] {
        return verifyManifest(manifest, signature, keys, QString(), now).ok();
    });
    // A failed parse gives a null document with an empty object, which makes the run count as
    // failed.
    const double parseMs = BenchSigning::bestMs("bench-signature", runs, [&] {
        return !QJsonDocument::fromJson(manifest).object().isEmpty();
    });
    // Parses again from the bytes, so this time contains the plain parse; the difference is
    // roughly the cost of the conversion.
    const double variantMs = BenchSigning::bestMs("bench-signature", runs, [&] {
        return !QJsonDocument::fromJson(manifest).toVariant().toMap().isEmpty();
    });
    std::printf("manifest: %.2f MiB, best of %d runs\n", manifest.size() / 1048576.0, runs);
    std::printf("%-44s %10.2f ms\n", "verify signature (BLAKE2b-512 + 2x Ed25519)", verifyMs);
    std::printf("%-44s %10.2f ms\n", "parse (QJsonDocument::fromJson)", parseMs);
    std::printf("%-44s %10.2f ms\n", "parse to variant maps (as the walk reads it)", variantMs);
    // Compares with the plain parse, not the variant one: 3 ms against 12 ms prints 0.25.
    std::printf("verify / parse: %.2f\n", verifyMs / parseMs);
    return 0;
}
