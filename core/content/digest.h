#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <array>
#include <functional>
#include <optional>

class QIODevice;
struct evp_md_ctx_st;

// MD5, the one digest of the game's files, by OpenSSL: twice the speed of the toolkit's own
// on this hardware (666 against 311 MB/s on one core), which every proof and Verify Files
// spend their time in.
class Md5
{
public:
    Md5();
    ~Md5();
    Md5(const Md5 &) = delete;
    Md5 &operator=(const Md5 &) = delete;

    void addData(const char *data, qint64 length);
    void addData(const QByteArray &bytes) { addData(bytes.constData(), bytes.size()); }
    QByteArray result(); // the 16 bytes; once
    QByteArray hexResult() { return result().toHex(); } // 32 lower-case hex digits

    static QByteArray hash(const char *data, qint64 length); // the 16 bytes
    static QByteArray hashHex(const QByteArray &bytes)
    {
        return hash(bytes.constData(), bytes.size()).toHex();
    }

private:
    evp_md_ctx_st *context;
};

// An MD5 digest as its 16 bytes. A large game's manifest holds one for each of hundreds of
// thousands of files, where the text of 32 hex digits takes a heap block of its own.
class Md5Digest
{
public:
    // The digest spelt by exactly 32 lower-case hex digits, as manifests and proofs write it;
    // nothing for any other text.
    static std::optional<Md5Digest> fromHex(QStringView hex);
    static std::optional<Md5Digest> fromHex(QLatin1String hex);

    QString toHex() const; // 32 lower-case hex digits

    friend bool operator==(const Md5Digest &a, const Md5Digest &b) { return a.bytes == b.bytes; }
    friend bool operator!=(const Md5Digest &a, const Md5Digest &b) { return !(a == b); }

private:
    std::array<uchar, 16> bytes{};

    template<typename Text>
    static std::optional<Md5Digest> parse(const Text &hex);
};

// Long file loops read in chunks of this many bytes (25 MiB).
constexpr qint64 fileChunkSize = 26214400;

// MD5 of everything readable from device, as 32 lower-case hex digits. afterChunk (if set)
// runs after each chunk, for example to keep the window responsive.
QByteArray md5Hex(QIODevice *device, const std::function<void()> &afterChunk = {},
                  qint64 chunkSize = fileChunkSize);

// MD5 of a file's content; a file that cannot be opened hashes as empty input.
QByteArray fileMd5Hex(const QString &path, const std::function<void()> &afterChunk = {},
                      qint64 chunkSize = fileChunkSize);
