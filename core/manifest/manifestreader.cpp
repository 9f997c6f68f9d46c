// Manifest::parse: RapidJSON's SAX reader straight into the manifest's plain values, with no
// document tree. It reads exactly what the launcher read when it parsed a whole document:
// the last of duplicate keys wins, directories come in key order (UTF-16 code units), a value
// of the wrong type reads as empty or 0 as the document's conversions made it, nesting past
// 1024 levels, a BOM aside, is refused.

#include "manifest.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>

// RapidJSON's asserts guard its API's use, and one fires on a lone low surrogate escaped in a
// string ("\udc00"), which the toolkit's reader took as it is: they must not stop a launcher
// built with asserts. Every refusal of the input stays a parse error.
#define RAPIDJSON_ASSERT(x) static_cast<void>(0)
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

const QString rootKey = QStringLiteral(".");
constexpr int nestingLimit = 1024;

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
        file->hash = value.text();
        break;
    case FileKey::Version:
        file->version = value.number();
        break;
    case FileKey::Platform:
        file->platform = value.variantText();
        file->hasPlatform = true;
        break;
    case FileKey::Object:
        file->object = value.text(); // not a string: empty, so unsafe
        file->hasObject = true;
        break;
    case FileKey::Index:
        file->index = value.text();
        break;
    case FileKey::IndexMd5:
        file->indexMd5 = value.text();
        break;
    case FileKey::Extra:
        file->extra.insert(name, value.json());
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

    Reader(Manifest *manifest, const char *input, const rapidjson::MemoryStream *stream)
        : manifest(manifest)
        , input(input)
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
    // number has just been taken from the input, which ends it.
    bool Int(int) { return number(); }
    bool Uint(unsigned) { return number(); }
    bool Int64(int64_t) { return number(); }
    bool Uint64(uint64_t) { return number(); }
    bool Double(double) { return number(); }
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

    bool number()
    {
        const size_t end = stream->Tell();
        size_t start = end;
        while (start > 0 && std::strchr("0123456789+-.eE", input[start - 1]) && input[start - 1])
            --start;
        const QByteArray text = QByteArray::fromRawData(input + start, int(end - start));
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
        if (done.kind != Kind::Extra)
            return true;
        const QJsonValue value = done.isObject ? QJsonValue(done.object) : QJsonValue(done.array);
        Frame &outer = frames.back();
        if (outer.kind == Kind::File)
            outer.file->extra.insert(done.fileKeyName, value);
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
    const char *input;
    const rapidjson::MemoryStream *stream;
    std::vector<Frame> frames;
    std::unique_ptr<Node> root;
    bool hasRoot = false;
    bool sawTop = false;
    int depth = 0;
};

} // namespace

bool Manifest::parse(const QByteArray &bytes, Manifest *manifest, QString *error)
{
    *manifest = Manifest();
    const char *data = bytes.constData();
    qsizetype size = bytes.size();
    // A UTF-8 byte order mark before the document is skipped, as the toolkit's reader did.
    if (size > 3 && uchar(data[0]) == 0xef && uchar(data[1]) == 0xbb && uchar(data[2]) == 0xbf) {
        data += 3;
        size -= 3;
    }
    rapidjson::MemoryStream stream(data, size_t(size));
    Reader reader(manifest, data, &stream);
    rapidjson::GenericReader<rapidjson::UTF8<>, Utf16> parser;
    constexpr unsigned flags
            = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
    const rapidjson::ParseResult result = parser.Parse<flags>(stream, reader);
    if (result.IsError()) {
        *manifest = Manifest();
        if (bytes.trimmed().isEmpty())
            *error = QStringLiteral("the manifest is empty");
        else if (reader.tooDeep)
            *error = QStringLiteral("the manifest is nested too deeply");
        else if (reader.badNumber)
            *error = QStringLiteral("a number out of range at byte %1").arg(result.Offset());
        else if (result.Code() == rapidjson::kParseErrorTermination && !reader.readTop())
            *error = QStringLiteral("the manifest is not a JSON object");
        else
            *error = QStringLiteral("%1 at byte %2")
                             .arg(QString::fromLatin1(rapidjson::GetParseError_En(result.Code())))
                             .arg(result.Offset());
        return false;
    }
    reader.flatten();
    return true;
}
