#pragma once

#include "bucketupload.h"
#include "publisher.h"
#include "s3client.h"

#include <QString>
#include <QStringList>

// Everything launcher-publish's command line asks for.
struct PublishCommand
{
    PublishOptions publish;
    bool toBucket = false; // --target: upload the tree once it is swapped in
    BucketTarget target;
    UploadOptions upload;
    S3Credentials credentials;
};

struct ParsedCommandLine
{
    enum Action {
        Run,
        ShowHelp, // print text, exit 0
        ShowVersion, // print text, exit 0
        Refuse, // log text, exit PublishRefused
    };

    Action action = Refuse;
    QString text;
    PublishCommand command; // for Run
};

// Reads launcher-publish's arguments (the program's name first, as QCoreApplication::arguments()
// has them). Besides the arguments it reads the secret key of --sign-key (its password from
// LAUNCHER_SIGN_PASSWORD, else the terminal) and, with --target, the region and credentials in
// the environment.
ParsedCommandLine parsePublishOptions(const QStringList &arguments);
