// Manifest::parse: RapidJSON's SAX reader straight into the manifest's plain values, with no
// document tree, from a file or any device read a chunk at a time. It reads exactly what the
// launcher read when it parsed a whole document: the last of duplicate keys wins, directories come
// in key order (UTF-16 code units), a value of the wrong type reads as empty or 0 as the document's
// conversions made it, nesting past 1024 levels, a BOM aside, is refused.

#include "manifest.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>

// RapidJSON's asserts guard its API's use, and one fires on a lone low surrogate escaped in a
// string ("\udc00"), which the toolkit's reader took as it is: they must not stop a launcher
// built with asserts. Every refusal of the input stays a parse error.
#define RAPIDJSON_ASSERT(x) static_cast<void>(0)
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

const QString rootKey = QStringLiteral(".");
constexpr int nestingLimit = 1024;

// The device read a chunk at a time as RapidJSON's input stream: the manifest is never held
// whole, whatever its size. Past the end, and after a failed read, it yields NUL as RapidJSON's
// own streams do.
class DeviceStream
{
public:
    using Ch = char;

    explicit DeviceStream(QIODevice *device)
        : device(device)
        , buffer(chunkBytes, Qt::Uninitialized)
    {
        fill();
    }

    Ch Peek() const { return at < end ? buffer.at(at) : '\0'; }
    Ch Take()
    {
        if (at >= end)
            return '\0';
        const Ch c = buffer.at(at++);
        // A number's characters as they are taken: the reader's handler reads it from its text.
        if (isNumberCharacter(c))
            numberText.push_back(c);
        else if (!numberText.empty())
            numberText.clear();
        if (at == end)
            fill();
        return c;
    }
    // The number just taken, whole: it ends at the character only peeked at so far.
    QByteArray number() const { return QByteArray(numberText.data(), int(numberText.size())); }
    size_t Tell() const { return size_t(before + at); }
    bool failed() const { return readFailed; }
    // The first bytes, for the byte order mark; fewer when the input is shorter.
    QByteArray head(int size) const { return buffer.mid(at, qMin(size, end - at)); }
    void skip(int size)
    {
        for (int i = 0; i < size; ++i)
            Take();
    }

    // Writing is for in-place parsing, which this reader never asks for.
    Ch *PutBegin() { return nullptr; }
    void Put(Ch) { }
    void Flush() { }
    size_t PutEnd(Ch *) { return 0; }

private:
    static constexpr int chunkBytes = 256 * 1024;

    static bool isNumberCharacter(char c)
    {
        return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
    }

    void fill()
    {
        before += end;
        at = 0;
        end = 0;
        if (readFailed)
            return;
        // The byte order mark is looked for in the first chunk: it must hold three bytes if
        // the input has them.
        while (end < chunkBytes) {
            const qint64 read = device->read(buffer.data() + end, chunkBytes - end);
            if (read < 0)
                readFailed = true;
            if (read <= 0)
                break;
            end += int(read);
            if (before > 0 || end >= 4)
                break;
        }
    }

    QIODevice *device;
    QByteArray buffer;
    qint64 before = 0;
    int at = 0;
    int end = 0;
    bool readFailed = false;
    std::string numberText;
};

// A scalar as the reader met it, or a container whose contents do not matter.
struct Scalar
{
    enum Type { Null, Bool, Integer, Double, String, Container } type = Null;
    bool boolean = false;
    qint64 integer = 0;
    double real = 0;
    QString string;

    // As QJsonValue::toString(): only a string is one.
    QString text() const { return type == String ? string : QString(); }
    // As QJsonValue::toVariant().toLongLong().
    qint64 number() const
    {
        switch (type) {
        case Bool:
            return boolean ? 1 : 0;
        case Integer:
            return integer;
        case Double:
            return QVariant(real).toLongLong();
        case String:
            return string.toLongLong();
        default:
            return 0;
        }
    }
    // As QJsonValue::toVariant().toString().
    QString variantText() const
    {
        switch (type) {
        case Bool:
            return boolean ? QStringLiteral("true") : QStringLiteral("false");
        case Integer:
            return QString::number(integer);
        case Double:
            return QVariant(real).toString();
        case String:
            return string;
        default:
            return QString();
        }
    }
    QJsonValue json() const
    {
        switch (type) {
        case Bool:
            return QJsonValue(boolean);
        case Integer:
            return QJsonValue(integer);
        case Double:
            return QJsonValue(real);
        case String:
            return QJsonValue(string);
        default:
            return QJsonValue(QJsonValue::Null);
        }
    }
};

// A directory object while it is read: its subdirectories wait for their siblings, so that
// they come out in key order.
struct Node
{
    QVector<ManifestFile> files;
    std::map<QString, Node> children;
};

enum class FileKey { Name, Size, Hash, Version, Platform, Object, Index, IndexMd5, Extra };

// Whether the UTF-16 text is the Latin-1 name.
bool is(const ushort *text, rapidjson::SizeType length, QLatin1String name)
{
    if (int(length) != name.size())
        return false;
    for (rapidjson::SizeType i = 0; i < length; ++i) {
        if (text[i] != uchar(name.data()[i]))
            return false;
    }
    return true;
}

FileKey fileKey(const ushort *text, rapidjson::SizeType length)
{
    static const std::pair<QLatin1String, FileKey> keys[]
            = {{QLatin1String("name"), FileKey::Name},
               {QLatin1String("size"), FileKey::Size},
               {QLatin1String("hash"), FileKey::Hash},
               {QLatin1String("version"), FileKey::Version},
               {QLatin1String("platform"), FileKey::Platform},
               {QLatin1String("object"), FileKey::Object},
               {QLatin1String("index"), FileKey::Index},
               {QLatin1String("index-md5"), FileKey::IndexMd5}};
    for (const auto &key : keys) {
        if (is(text, length, key.first))
            return key.second;
    }
    return FileKey::Extra;
}

// A key of the top object or of a directory object that the reader acts on.
enum class Known { Other, GameServer, Root, Files, Directories };

void setFileValue(ManifestFile *file, FileKey key, const QString &name, const Scalar &value)
{
    switch (key) {
    case FileKey::Name:
        file->name = value.text();
        break;
    case FileKey::Size:
        file->size = value.number();
        break;
    case FileKey::Hash:
        file->setHash(value.text());
        break;
    case FileKey::Version:
        file->version = value.number();
        break;
    case FileKey::Platform:
        file->setPlatform(value.variantText());
        break;
    case FileKey::Object:
        file->setObject(value.text()); // not a string: empty, so unsafe
        break;
    case FileKey::Index:
        file->setIndex(value.text());
        break;
    case FileKey::IndexMd5:
        file->setIndexMd5(value.text());
        break;
    case FileKey::Extra:
        file->setExtra(name, value.json());
        break;
    }
}

// Strings come as UTF-16, QString's own form.
using Utf16 = rapidjson::UTF16<ushort>;

class Reader : public rapidjson::BaseReaderHandler<Utf16, Reader>
{
public:
    // What the value that comes next is, or the container the reader is in.
    enum class Kind {
        Document, // before the top object
        Top, // the top object: key decides
        Skipped, // a value nobody reads, or its containers
        Directory, // a directory object: "files", "directories"
        Files, // its "files" array: each element a file
        File, // one file object
        Directories, // its "directories" object: each key a subdirectory
        Extra, // a container inside a file's unknown key
    };

    Reader(Manifest *manifest, const DeviceStream *stream)
        : manifest(manifest)
        , stream(stream)
    {
        frames.push_back(Frame(Kind::Document));
    }

    bool tooDeep = false;
    bool badNumber = false;

    bool Null() { return scalar({}); }
    bool Bool(bool b)
    {
        Scalar value;
        value.type = Scalar::Bool;
        value.boolean = b;
        return scalar(value);
    }
    // Numbers are read from their text, as the toolkit read them: an integer when it is whole
    // and fits 64 bits, else a double; one that overflows or underflows a double is refused. The
    // number has just been taken from the stream, which kept its text.
    bool Int(int) { return number(stream->number()); }
    bool Uint(unsigned) { return number(stream->number()); }
    bool Int64(int64_t) { return number(stream->number()); }
    bool Uint64(uint64_t) { return number(stream->number()); }
    bool Double(double) { return number(stream->number()); }
    bool String(const Ch *text, rapidjson::SizeType length, bool)
    {
        if (frames.back().kind == Kind::Skipped)
            return true;
        Scalar value;
        value.type = Scalar::String;
        value.string = QString(reinterpret_cast<const QChar *>(text), int(length));
        return scalar(value);
    }
    // Only the names that are kept become strings: a file's unknown keys, subdirectories.
    bool Key(const Ch *text, rapidjson::SizeType length, bool)
    {
        Frame &frame = frames.back();
        switch (frame.kind) {
        case Kind::Top:
            frame.known = is(text, length, QLatin1String("game-server")) ? Known::GameServer
                    : is(text, length, QLatin1String("."))               ? Known::Root
                                                                         : Known::Other;
            break;
        case Kind::Directory:
            frame.known = is(text, length, QLatin1String("files"))   ? Known::Files
                    : is(text, length, QLatin1String("directories")) ? Known::Directories
                                                                     : Known::Other;
            break;
        case Kind::File:
            frame.fileKey = fileKey(text, length);
            if (frame.fileKey == FileKey::Extra)
                frame.key = QString(reinterpret_cast<const QChar *>(text), int(length));
            break;
        case Kind::Directories:
        case Kind::Extra:
            frame.key = QString(reinterpret_cast<const QChar *>(text), int(length));
            break;
        case Kind::Document:
        case Kind::Files:
        case Kind::Skipped:
            break;
        }
        return true;
    }
    bool StartObject() { return start(true); }
    bool EndObject(rapidjson::SizeType) { return end(); }
    bool StartArray() { return start(false); }
    bool EndArray(rapidjson::SizeType) { return end(); }

    bool readTop() const { return sawTop; }

private:
    struct Frame
    {
        explicit Frame(Kind kind)
            : kind(kind)
        { }

        Kind kind;
        Node *node = nullptr; // Directory, Files, Directories
        ManifestFile *file = nullptr; // File, and the Extra containers below it
        // The key whose value comes next: Top and Directory by what it is, File by its file key
        // (and its name when unknown), Directories and Extra objects by name.
        Known known = Known::Other;
        FileKey fileKey = FileKey::Extra;
        QString key;
        QString fileKeyName; // Extra: the unknown file key the container is the value of
        bool isObject = false; // Extra
        QJsonObject object; // Extra
        QJsonArray array; // Extra
    };

    bool number(const QByteArray &text)
    {
        Scalar value;
        bool ok = false;
        if (!text.contains('.') && !text.contains('e') && !text.contains('E')) {
            value.integer = text.toLongLong(&ok);
            value.type = Scalar::Integer;
        }
        if (!ok) {
            value.real = text.toDouble(&ok);
            value.type = Scalar::Double;
            if (!ok) {
                badNumber = true;
                return false;
            }
            // A whole number in range is an integer, whatever its text.
            if (std::trunc(value.real) == value.real && value.real >= -9223372036854775808.0
                && value.real < 9223372036854775808.0) {
                value.integer = qint64(value.real);
                value.type = Scalar::Integer;
            }
        }
        return scalar(value);
    }

    // A scalar, or a container whose contents are skipped, at the current place.
    bool scalar(const Scalar &value)
    {
        Frame &frame = frames.back();
        switch (frame.kind) {
        case Kind::Document:
            return false; // only an object is a manifest
        case Kind::Top:
            if (frame.known == Known::GameServer)
                manifest->gameServer = value.variantText();
            else if (frame.known == Known::Root)
                resetRoot();
            break;
        case Kind::Directory:
            if (frame.known == Known::Files)
                frame.node->files.clear();
            else if (frame.known == Known::Directories)
                frame.node->children.clear();
            break;
        case Kind::Files:
            frame.node->files.append(ManifestFile());
            break;
        case Kind::File:
            setFileValue(frame.file, frame.fileKey, frame.key, value);
            break;
        case Kind::Directories:
            frame.node->children[frame.key] = Node();
            break;
        case Kind::Extra:
            if (frame.isObject)
                frame.object.insert(frame.key, value.json());
            else
                frame.array.append(value.json());
            break;
        case Kind::Skipped:
            break;
        }
        return true;
    }

    void resetRoot()
    {
        root = std::make_unique<Node>();
        hasRoot = true;
    }

    bool start(bool isObject)
    {
        if (++depth > nestingLimit) {
            tooDeep = true;
            return false;
        }
        Frame &frame = frames.back();
        Frame next(Kind::Skipped);
        switch (frame.kind) {
        case Kind::Document:
            if (!isObject)
                return false;
            sawTop = true;
            next.kind = Kind::Top;
            break;
        case Kind::Top:
            if (frame.known == Known::Root) {
                resetRoot();
                if (isObject) {
                    next.kind = Kind::Directory;
                    next.node = root.get();
                }
            } else if (frame.known == Known::GameServer) {
                manifest->gameServer.clear();
            }
            break;
        case Kind::Directory:
            if (frame.known == Known::Files) {
                frame.node->files.clear();
                if (!isObject) {
                    next.kind = Kind::Files;
                    next.node = frame.node;
                }
            } else if (frame.known == Known::Directories) {
                frame.node->children.clear();
                if (isObject) {
                    next.kind = Kind::Directories;
                    next.node = frame.node;
                }
            }
            break;
        case Kind::Files:
            frame.node->files.append(ManifestFile());
            if (isObject) {
                next.kind = Kind::File;
                next.file = &frame.node->files.last();
            }
            break;
        case Kind::Directories: {
            Node &child = frame.node->children[frame.key];
            child = Node();
            if (isObject) {
                next.kind = Kind::Directory;
                next.node = &child;
            }
            break;
        }
        case Kind::File: {
            const FileKey key = frame.fileKey;
            if (key == FileKey::Extra) {
                next.kind = Kind::Extra;
                next.file = frame.file;
                next.fileKeyName = frame.key;
                next.isObject = isObject;
            } else {
                Scalar container;
                container.type = Scalar::Container;
                setFileValue(frame.file, key, frame.key, container);
            }
            break;
        }
        case Kind::Extra:
            next.kind = Kind::Extra;
            next.file = frame.file;
            next.isObject = isObject;
            break;
        case Kind::Skipped:
            break;
        }
        frames.push_back(std::move(next));
        return true;
    }

    bool end()
    {
        --depth;
        Frame done = std::move(frames.back());
        frames.pop_back();
        // A directory's files grew their vector as they came; held, it takes what they need.
        if (done.kind == Kind::Files)
            done.node->files.squeeze();
        if (done.kind != Kind::Extra)
            return true;
        const QJsonValue value = done.isObject ? QJsonValue(done.object) : QJsonValue(done.array);
        Frame &outer = frames.back();
        if (outer.kind == Kind::File)
            outer.file->setExtra(done.fileKeyName, value);
        else if (outer.isObject)
            outer.object.insert(outer.key, value);
        else
            outer.array.append(value);
        return true;
    }

public:
    // Depth first, each directory's files before its subdirectories; unsafe keys left out
    // with everything below them.
    void flatten()
    {
        if (hasRoot)
            flatten(root.get(), rootKey);
    }

private:
    void flatten(Node *node, const QString &path)
    {
        manifest->directories.append(ManifestDirectory{path, std::move(node->files)});
        for (auto &child : node->children) {
            if (!isSafeEntryName(path, child.first)) {
                manifest->unsafeDirectories.append(path);
                continue;
            }
            flatten(&child.second, path + QLatin1Char('/') + child.first);
        }
        node->children.clear();
    }

    Manifest *manifest;
    const DeviceStream *stream;
    std::vector<Frame> frames;
    std::unique_ptr<Node> root;
    bool hasRoot = false;
    bool sawTop = false;
    int depth = 0;
};

Problem unreadable(const QString &detail)
{
    return {Problem::Kind::UnreadableManifest,
            QCoreApplication::translate("Manifest", "it is not valid update information"), detail};
}

} // namespace

bool Manifest::parse(QIODevice *device, Manifest *manifest, Problem *problem)
{
    *manifest = Manifest();
    DeviceStream stream(device);
    // A UTF-8 byte order mark before the document is skipped, as the toolkit's reader did.
    const QByteArray head = stream.head(4);
    if (head.size() > 3 && head.startsWith("\xef\xbb\xbf"))
        stream.skip(3);
    Reader reader(manifest, &stream);
    rapidjson::GenericReader<rapidjson::UTF8<>, Utf16> parser;
    constexpr unsigned flags
            = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
    const rapidjson::ParseResult result = parser.Parse<flags>(stream, reader);
    if (result.IsError() || stream.failed()) {
        *manifest = Manifest();
        QString detail;
        if (stream.failed())
            detail = QStringLiteral("it could not be read: %1").arg(device->errorString());
        else if (result.Code() == rapidjson::kParseErrorDocumentEmpty)
            detail = QStringLiteral("the manifest is empty");
        else if (reader.tooDeep)
            detail = QStringLiteral("the manifest is nested too deeply");
        else if (reader.badNumber)
            detail = QStringLiteral("a number out of range at byte %1").arg(result.Offset());
        else if (result.Code() == rapidjson::kParseErrorTermination && !reader.readTop())
            detail = QStringLiteral("the manifest is not a JSON object");
        else
            detail = QStringLiteral("%1 at byte %2")
                             .arg(QString::fromLatin1(rapidjson::GetParseError_En(result.Code())))
                             .arg(result.Offset());
        if (problem)
            *problem = unreadable(detail);
        return false;
    }
    reader.flatten();
    return true;
}

bool Manifest::parse(const QByteArray &bytes, Manifest *manifest, Problem *problem)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return parse(&buffer, manifest, problem);
}

bool Manifest::parseFile(const QString &path, Manifest *manifest, Problem *problem)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *manifest = Manifest();
        if (problem)
            *problem = unreadable(
                    QStringLiteral("Could not open %1: %2").arg(path, file.errorString()));
        return false;
    }
    return parse(&file, manifest, problem);
}
