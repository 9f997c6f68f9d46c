/*
 * Parses the command line into one action, then prints its text and ends, or runs publish, with
 * the upload handed in as a callback when a bucket was asked for.
 */
#include "launcherversion.h"
#include "publishoptions.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    // Comes first because arguments() needs a live application object.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("launcher-publish"));
    QCoreApplication::setApplicationVersion(QStringLiteral(LAUNCHER_VERSION));

    const ParsedCommandLine parsed = parsePublishOptions(QCoreApplication::arguments());
    switch (parsed.action) {
    case ParsedCommandLine::ShowHelp:
    case ParsedCommandLine::ShowVersion:
        std::fputs(qPrintable(parsed.text), stdout);
        return 0;
    case ParsedCommandLine::Refuse:
        qWarning("launcher-publish: %s", qUtf8Printable(parsed.text));
        return PublishRefused;
    case ParsedCommandLine::Run:
        break;
    }

    const PublishCommand &command = parsed.command;
    if (!command.toBucket)
        return publish(command.publish);
    // The callback refers into parsed, which lives until main returns.
    return publish(command.publish, [&](const QString &out) {
        return uploadToBucket(out, command.target, command.credentials, command.upload);
    });
}
