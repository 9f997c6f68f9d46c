#pragma once

#include <QByteArray>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

// A content tree written the way a content server serves it: each file plain and as
// ".qtzip", and a manifest.json describing them. Tests use it where they need files the
// publishing tool would never produce (damaged copies, wrong digests, unsafe names).
class ContentTree
{
public:
    explicit ContentTree(const QString &root);

    // Adds a file at dirPath ("" for the root, "data/sub" below it). extra keys go into
    // its manifest object as they are (and may override name/size/hash/version).
    QVariantMap addFile(const QString &dirPath, const QString &name, const QByteArray &content,
                        qint64 version = 1700000000, const QVariantMap &extra = {});

    // Overwrites the served copies of a file with other bytes (the manifest stays).
    void damageCompressed(const QString &servedPath, const QByteArray &bytes = "not blocks");
    void replacePlain(const QString &servedPath, const QByteArray &bytes);

    // plain as a ".qtzip" of 64 KiB blocks, as every copy here is packed.
    static QByteArray packed(const QByteArray &plain);

    // Writes the block index of plain (served at servedPath) beside its copies, and returns
    // the keys its manifest entry names it with, for addFile's extra.
    QVariantMap addBlockIndex(const QString &servedPath, const QByteArray &plain);

    // Writes manifest.json with the files added so far.
    void writeManifest(const QString &gameServer = QStringLiteral("game.example:7777"));

    QString root() const { return dir.path(); }

private:
    QDir dir;
    QJsonObject tree; // the "." directory object
};
