#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

using EnvironmentVariables = QList<QPair<QByteArray, QByteArray>>;

// The variables handed to the game, in the order they are set: both play cookies
// ("user:token"), both game-server addresses and PATH built from systemRoot.
EnvironmentVariables gameEnvironment(const QString &userName, const QString &token,
                                     const QString &gameServer, const QByteArray &systemRoot);

// Sets them in the launcher's own environment, which the game inherits. An empty value
// removes the variable, as the Windows setter does.
void applyEnvironment(const EnvironmentVariables &variables);

// Windows runs any file it is asked to; elsewhere a game file fresh from the content
// server needs its execute permissions before it can be started. Does nothing on Windows.
void makeRunnable(const QString &path);
