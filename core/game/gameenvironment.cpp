/*
 * Builds the variables a game process inherits, writes them into the launcher's own environment
 * and gives a game file its execute permissions. The variables have to be applied before the game
 * starts, because a child process gets its environment at launch.
 */
#include "gameenvironment.h"

#include <QFile>

EnvironmentVariables gameEnvironment(const QString &userName, const QString &token,
                                     const QString &gameServer, const QByteArray &systemRoot)
{
    const QByteArray cookie = (userName + QLatin1Char(':') + token).toUtf8();
    const QByteArray server = gameServer.toUtf8();
    return {
        {"VXR_PLAYCOOKIE", cookie},
        {"VXR_GAMESERVER", server},
        {"QMR_PLAYCOOKIE", cookie},
        {"QMR_GAMESERVER", server},
        {"PATH", systemRoot + "\\System32;" + systemRoot},
    };
}

void applyEnvironment(const EnvironmentVariables &variables)
{
    // PATH is replaced, not extended: from here on the launcher's own lookups see the new value
    // too.
    for (const auto &variable : variables) {
        if (variable.second.isEmpty())
            qunsetenv(variable.first.constData());
        else
            qputenv(variable.first.constData(), variable.second);
    }
}

void makeRunnable(const QString &path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(path)
#else
    const QFileDevice::Permissions current = QFile::permissions(path);
    const QFileDevice::Permissions execute = QFileDevice::ExeOwner | QFileDevice::ExeUser
                                             | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    // One missing execute bit is enough to rewrite the permissions; the bits already there are
    // kept.
    if (QFile::exists(path) && (current & execute) != execute)
        QFile::setPermissions(path, current | execute);
#endif
}
