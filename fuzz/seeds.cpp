// fuzz-seeds OUT_DIR: writes seed inputs that the launcher's own code produces: preferences
// files as the Quick Settings dialog saves them, and login bodies and bug report targets as
// the launcher encodes them. The manifest and block seeds come from launcher-publish.

#include "blockformat.h"
#include "blockindex.h"
#include "formvalue.h"
#include "preferences.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QUrl>
#include <QUrlQuery>

#include <cstdio>

namespace {

bool writeSeed(const QString &dir, const QString &name, const QByteArray &bytes)
{
    QDir().mkpath(dir);
    QFile file(dir + QLatin1Char('/') + name);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "fuzz-seeds: cannot write %s\n", qPrintable(file.fileName()));
        return false;
    }
    return true;
}

QByteArray loginBody(const QString &user, const QString &password)
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("user"), escapedFormValue(user));
    query.addQueryItem(QStringLiteral("pass"), escapedFormValue(password));
    query.addQueryItem(QStringLiteral("t"), QStringLiteral("1700000000"));
    return query.toString(QUrl::FullyEncoded).toUtf8();
}

QByteArray reportTarget(const QString &token)
{
    QUrl url(QStringLiteral("http://accounts.launcher.test/bugreport"), QUrl::TolerantMode);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("token"), escapedFormValue(token));
    url.setQuery(query);
    return url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: fuzz-seeds OUT_DIR\n", stderr);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    bool ok = true;

    // Block indexes as the publisher writes them, their heads alone, and in the earlier
    // format: random bytes (the index is small beside its compressed copy) in blocks of
    // 4 KiB, one with a short last piece.
    for (const int length : {64 * 1024, 64 * 1024 + 100}) {
        QByteArray plainBytes(length, Qt::Uninitialized);
        QRandomGenerator random{quint32(length)};
        for (char &byte : plainBytes)
            byte = char(random.generate());
        QBuffer plain(&plainBytes);
        plain.open(QIODevice::ReadOnly);
        QBuffer packed;
        packed.open(QIODevice::ReadWrite);
        BlockIndex index;
        const Problem problem = packBlocks(&plain, &packed, 4096, 6)
                ? BlockIndex::build(&plain, &packed, 4096, &index)
                : Problem(Problem::Kind::LocalFile, QString(), QStringLiteral("cannot pack"));
        if (problem) {
            std::fprintf(stderr, "fuzz-seeds: cannot index: %s\n", qPrintable(problem.detail));
            return 1;
        }
        ok &= writeSeed(out + QStringLiteral("/blockindex"),
                        QStringLiteral("random-%1.qtidx").arg(length), index.toBytes());
        ok &= writeSeed(out + QStringLiteral("/blockindex"),
                        QStringLiteral("random-%1.head.qtidx").arg(length), index.headBytes());
        ok &= writeSeed(out + QStringLiteral("/blockindex"),
                        QStringLiteral("random-%1.format1.qtidx").arg(length), index.toBytes(1));
    }

    // Preferences: the dialog's fresh file, one with every control set, and files carrying
    // keys the game keeps for itself.
    const QString prefsDir = out + QStringLiteral("/preferences");
    ControlStates fresh;
    fresh.music.checked = fresh.sfx.checked = fresh.discord.checked = true;
    fresh.screenshotToPicsFolder.checked = true;
    ok &= writeSeed(prefsDir, QStringLiteral("fresh.json"),
                    serializePreferences(applyControlStates({}, fresh)));
    ControlStates all = fresh;
    all.altGraphics.checked = all.weakDisplay.checked = all.discordDetail.checked = true;
    all.texQuality = {true, true, 2};
    all.resolutionMult = {true, true, 1};
    ok &= writeSeed(prefsDir, QStringLiteral("every-control.json"),
                    serializePreferences(applyControlStates({}, all)));
    const QByteArray gameKeys
            = R"({"fov":{"deg":90.0,"keys":[1,2.50,-0.0]},"id":123456789012345678,)"
              R"("music":"no","name":"\u00e9\/x","resolutionMult":"0.75",)"
              R"("texQuality":{"level":"low"}})";
    const PreferencesLoad load{QJsonDocument::fromJson(gameKeys).toVariant().toMap(), gameKeys,
                               true};
    ok &= writeSeed(
            prefsDir, QStringLiteral("game-keys.json"),
            serializePreferences(
                    applyControlStates(load.prefs, controlStatesFromPreferences(load.prefs)),
                    load.text));

    // Form bodies and bug report targets.
    const QString formDir = out + QStringLiteral("/formdata");
    ok &= writeSeed(formDir, QStringLiteral("login.txt"),
                    loginBody(QStringLiteral("player"), QStringLiteral("quill")));
    ok &= writeSeed(
            formDir, QStringLiteral("login-odd.txt"),
            loginBody(QString::fromUtf8("zo\xc3\xab & co"), QStringLiteral("p+q%41 r&s=t#")));
    ok &= writeSeed(formDir, QStringLiteral("report.txt"),
                    reportTarget(QStringLiteral("0123456789abcdef0123456789abcdef")));
    ok &= writeSeed(formDir, QStringLiteral("report-odd.txt"),
                    reportTarget(QStringLiteral("a+b/c=%41 &x")));

    // A few blocks of the edge sizes, beside the published files.
    const QString blockDir = out + QStringLiteral("/blockformat");
    for (const int size : {0, 1, 4097}) {
        QByteArray plain(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            plain[i] = char((i * 7) % 13);
        QBuffer in(&plain);
        in.open(QIODevice::ReadOnly);
        QBuffer packed;
        packed.open(QIODevice::WriteOnly);
        ok &= packBlocks(&in, &packed, 4096, 6);
        ok &= writeSeed(blockDir, QStringLiteral("plain-%1.qtzip").arg(size), packed.data());
    }
    return ok ? 0 : 1;
}
