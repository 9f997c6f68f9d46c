// quillmoor.exe, the sample game. Started by the launcher with no arguments, it prints the
// game's environment variables (play tokens masked), its working directory and
// preferences.json, runs for a while and exits. Environment variables tune it for tests:
//   QUILLMOOR_RUN_MS             how long to run before exiting (default 5000)
//   QUILLMOOR_EXIT_CODE          exit code (default 0)
//   QUILLMOOR_STDERR_TEXT        written to stderr between two stdout lines
//   QUILLMOOR_RAW_OUTPUT_FILE    that file's bytes are copied verbatim to stdout
//   QUILLMOOR_DUMP_ENV_FILE      the five game variables, unmasked, are written there as
//                                raw "NAME=value" lines, for a test to check what arrived

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <cstdio>

namespace {

const char *const gameVariables[]
        = {"VXR_PLAYCOOKIE", "VXR_GAMESERVER", "QMR_PLAYCOOKIE", "QMR_GAMESERVER", "PATH"};

// Each write is flushed at once, so stdout and stderr lines keep their order for whoever
// reads both.
void write(FILE *stream, const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// "user:token" -> "user:" + the token with all but its last four characters as '*'. A token
// of four characters or fewer is masked whole.
QByteArray maskPlayCookie(const QByteArray &cookie)
{
    const int colon = cookie.indexOf(':');
    const QByteArray user = cookie.left(colon + 1);
    const QByteArray token = cookie.mid(colon + 1);
    const int shown = token.size() > 4 ? 4 : 0;
    return user + QByteArray(token.size() - shown, '*') + token.right(shown);
}

int intFromEnvironment(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

void printEnvironment()
{
    for (const char *name : gameVariables) {
        if (!qEnvironmentVariableIsSet(name)) {
            write(stdout, QByteArray(name) + " is not set\n");
            continue;
        }
        QByteArray value = qgetenv(name);
        if (QByteArray(name).endsWith("_PLAYCOOKIE"))
            value = maskPlayCookie(value);
        write(stdout, QByteArray(name) + '=' + value + '\n');
    }
}

void dumpEnvironment(const QString &path)
{
    QByteArray dump;
    for (const char *name : gameVariables) {
        if (qEnvironmentVariableIsSet(name))
            dump += QByteArray(name) + '=' + qgetenv(name) + '\n';
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(dump) != dump.size())
        write(stderr, "quillmoor: cannot write " + path.toLocal8Bit() + '\n');
}

void printPreferences()
{
    QFile preferences(QStringLiteral("preferences.json"));
    if (!preferences.open(QIODevice::ReadOnly)) {
        write(stdout, "preferences.json: missing\n");
        return;
    }
    QByteArray content = preferences.readAll();
    if (!content.endsWith('\n'))
        content += '\n';
    write(stdout, "preferences.json:\n" + content);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int runMs = intFromEnvironment("QUILLMOOR_RUN_MS", 5000);
    const int exitCode = intFromEnvironment("QUILLMOOR_EXIT_CODE", 0);

    write(stdout, "Quillmoor sample game\n");
    printEnvironment();
    if (qEnvironmentVariableIsSet("QUILLMOOR_DUMP_ENV_FILE"))
        dumpEnvironment(qEnvironmentVariable("QUILLMOOR_DUMP_ENV_FILE"));
    if (qEnvironmentVariableIsSet("QUILLMOOR_STDERR_TEXT"))
        write(stderr, qgetenv("QUILLMOOR_STDERR_TEXT"));
    write(stdout, "working directory: " + QDir::currentPath().toUtf8() + '\n');
    printPreferences();

    if (qEnvironmentVariableIsSet("QUILLMOOR_RAW_OUTPUT_FILE")) {
        QFile raw(qEnvironmentVariable("QUILLMOOR_RAW_OUTPUT_FILE"));
        if (raw.open(QIODevice::ReadOnly))
            write(stdout, raw.readAll());
        else
            write(stderr, "quillmoor: cannot read " + raw.fileName().toLocal8Bit() + '\n');
    }

    write(stdout, "running for " + QByteArray::number(runMs) + " ms\n");
    QTimer::singleShot(qMax(0, runMs), &app, [exitCode] {
        write(stdout, "exiting with code " + QByteArray::number(exitCode) + '\n');
        QCoreApplication::exit(exitCode);
    });
    return app.exec();
}
