// bench-unpack: the reference unpacker of the update benchmark. It reads ".qtzip" files the
// plain way the format was defined, QDataStream >> QByteArray and qUncompress per block,
// sharing no code with the launcher's own reader.
//
//   bench-unpack < LIST   LIST: one ".qtzip" path per line; each is unpacked beside itself
//                         (the name without ".qtzip") and then deleted

#include <QByteArray>
#include <QCoreApplication>
#include <QDataStream>
#include <QFile>
#include <QTextStream>

#include <cstdio>

namespace {

bool unpack(const QString &packedPath)
{
    QFile packed(packedPath);
    QFile plain(packedPath.left(packedPath.size() - 6));
    if (!packed.open(QIODevice::ReadOnly) || !plain.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "bench-unpack: cannot open %s\n", qUtf8Printable(packedPath));
        return false;
    }
    QDataStream stream(&packed);
    while (!stream.atEnd()) {
        QByteArray block;
        stream >> block;
        if (stream.status() != QDataStream::Ok) {
            std::fprintf(stderr, "bench-unpack: %s is cut short\n", qUtf8Printable(packedPath));
            return false;
        }
        if (block.isNull())
            continue;
        const QByteArray bytes = qUncompress(block);
        if (bytes.isEmpty() && block.size() > 4) {
            std::fprintf(stderr, "bench-unpack: %s has a damaged block\n",
                         qUtf8Printable(packedPath));
            return false;
        }
        if (plain.write(bytes) != bytes.size()) {
            std::fprintf(stderr, "bench-unpack: cannot write %s\n",
                         qUtf8Printable(plain.fileName()));
            return false;
        }
    }
    plain.close();
    packed.close();
    packed.remove();
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream in(stdin);
    QString line;
    int files = 0;
    while (in.readLineInto(&line)) {
        if (line.isEmpty())
            continue;
        if (!line.endsWith(QLatin1String(".qtzip")) || !unpack(line))
            return 1;
        ++files;
    }
    std::fprintf(stderr, "bench-unpack: %d files unpacked\n", files);
    return 0;
}
