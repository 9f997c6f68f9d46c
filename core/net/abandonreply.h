#pragma once

#include <QNetworkReply>

// Stops a reply its owner no longer wants. Aborting emits the reply's signals at once, so
// none may reach the owner; the reply is deleted later, outside whatever signal is running.
inline void abandonReply(QNetworkReply *reply, const QObject *owner)
{
    if (!reply)
        return;
    reply->disconnect(owner);
    reply->abort();
    reply->deleteLater();
}
