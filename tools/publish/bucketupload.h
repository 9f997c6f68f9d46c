#pragma once

#include "publisher.h"
#include "s3client.h"

#include <QString>

struct BucketTarget
{
    S3Location location;
    QString prefix; // no leading or trailing '/'; empty for the bucket's root
};

struct UploadOptions
{
    int jobs = 4; // objects uploaded at once
    // Remove the objects below the prefix that neither the release nor a kept one names.
    bool deleteStale = false;
    // For the game files stored at their paths; objects stored by content are cached for a
    // year, the manifest, its signature, the kept releases and the launcher at its path never.
    QString cacheControl = QStringLiteral("no-cache");
    qint64 partSize = 64 * 1024 * 1024; // larger objects go up in parts of this size
};

// "s3://BUCKET/PREFIX" into its bucket and prefix; false and why in error when it is not one.
bool parseS3Target(const QString &text, BucketTarget *target, QString *error);

// Puts the published tree at out into the bucket: every object the bucket lacks or holds
// with other content first, then the manifest's signature if there is one, then
// manifest.json, and with deleteStale the objects no longer in the release last. A run that
// fails leaves the old manifest in place; the next run completes the upload.
PublishResult uploadToBucket(const QString &out, const BucketTarget &target,
                             const S3Credentials &credentials, const UploadOptions &options);
