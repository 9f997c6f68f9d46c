/*
 * Turns the argument list into one ParsedCommandLine that is either ready to run or carries the
 * text to show instead. parsePublishOptions declares the options, parses them, then checks the
 * values from top to bottom and stores them in the publish, target, upload and credentials parts
 * of the command. The helpers above it report bad input by returning false or null, and the first
 * such report ends the work as a refusal. The secret key is loaded after the packing and signing
 * values are checked and before the bucket settings are read. Folder paths are stored as given,
 * without a look at the disk.
 */
#include "publishoptions.h"

#include "contentnames.h"
#include "manifestsignature.h"
#include "passwordprompt.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>

#include <openssl/crypto.h>

namespace {

// "1048576", "64K", "1M" (binary multiples).
bool parseSize(QString text, qint64 *bytes)
{
    // The suffix comes off in two steps: first an optional B or IB, then the K or M that sets the
    // unit. "64K", "64kb" and "64KiB" all end as 64 * 1024 = 65536, while "1000" and "1000B" keep
    // unit 1.
    qint64 unit = 1;
    text = text.trimmed().toUpper();
    // IB has to be tested before B. "64KIB" ends in both, and taking off just the B would leave
    // "64KI", which no longer ends in K and does not convert to a number.
    if (text.endsWith(QLatin1String("IB")))
        text.chop(2);
    else if (text.endsWith(QLatin1Char('B')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('K')))
        unit = 1024;
    else if (text.endsWith(QLatin1Char('M')))
        unit = 1024 * 1024;
    if (unit != 1)
        text.chop(1);
    bool ok = false;
    // A bare "K" is an empty string by now, which fails to convert and so is refused like any
    // other text without a number.
    const qint64 value = text.toLongLong(&ok);
    *bytes = value * unit;
    // Zero and negative sizes are refused here. *bytes has been written by then whatever the
    // result, so a caller must check the result before using it.
    return ok && value > 0;
}

// Both bounds are inclusive. *value is overwritten even when the result is false: "12" with bounds
// 0 to 9 stores 12 and returns false, so the caller has to discard it.
bool parseInt(const QString &text, int low, int high, int *value)
{
    bool ok = false;
    *value = text.toInt(&ok);
    return ok && *value >= low && *value <= high;
}

// Starts from a fresh ParsedCommandLine, so whatever was filled in before the problem was found, a
// loaded signing key included, does not travel with the refusal.
ParsedCommandLine refusal(const QString &text)
{
    ParsedCommandLine parsed;
    parsed.action = ParsedCommandLine::Refuse;
    parsed.text = text;
    return parsed;
}

// The password of an encrypted key: from LAUNCHER_SIGN_PASSWORD, else typed on the terminal.
QByteArray signingPassword(const QString &keyFile)
{
    // Presence decides, not content: a variable that is set but empty is used as an empty
    // password, and the terminal is not asked. An unattended run therefore has to set it to avoid
    // waiting at a prompt.
    if (qEnvironmentVariableIsSet("LAUNCHER_SIGN_PASSWORD"))
        return qgetenv("LAUNCHER_SIGN_PASSWORD");
    return readPasswordFromTerminal(QStringLiteral("Password for %1: ").arg(keyFile));
}

// Returns null with the reason in *error when the file cannot be opened or the key cannot be used;
// on success *error is left alone.
std::shared_ptr<const SigningKey> loadSigningKey(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the secret key %1: %2").arg(path, file.errorString());
        return nullptr;
    }
    // Reads at most 4096 bytes, so a longer file reaches SigningKey::load cut off at that point.
    QByteArray bytes = file.read(4096);
    Problem why;
    // The password goes in as a function rather than a value, so the environment or the terminal
    // is consulted only if load calls it.
    std::shared_ptr<const SigningKey> key = SigningKey::load(
            bytes, [&path] { return signingPassword(path); }, &why);
    // Wipes the key file's bytes before the result is looked at, so the buffer is cleared after a
    // failed load as well. A plain memset could be optimized away here, since the buffer is not
    // read again.
    OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    if (!key)
        *error = QStringLiteral("cannot use the secret key %1: %2").arg(path, why.text);
    return key;
}

} // namespace

// Returns at the first problem, so one run reports one mistake. It prints nothing and does not
// exit: help, version and error texts all go back in the result for the caller to act on.
ParsedCommandLine parsePublishOptions(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
            "Turns a game folder into the tree a content server serves to the launcher: "
            "OUT_DIR/manifest.json, and for every file its plain copy and its compressed copy "
            "(\".qtzip\"), at its path or stored by its digest under objects/ (--layout). A "
            "re-run reuses what did not change and swaps the new tree in atomically.\n"
            "Exit status: 0 published, 1 failed (the old tree is left as it was; with --target, "
            "the bucket keeps its old manifest), 2 refused (bad arguments, missing credentials "
            "or a game folder that cannot be published)."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption gameServerOption(
            QStringLiteral("game-server"),
            QStringLiteral("Game server address handed to the game (manifest \"game-server\")."),
            QStringLiteral("ADDR"));
    // An option declared with a default value returns that text from value() when it is not given,
    // while isSet() stays false. The checks further down rely on both halves of this.
    const QCommandLineOption chunkSizeOption(
            QStringLiteral("chunk-size"),
            QStringLiteral("Bytes per compressed block, with an optional K or M suffix "
                           "(default 64K, at most 256M). Smaller blocks make patches cheaper "
                           "and the compressed copies a little larger."),
            QStringLiteral("BYTES"), QStringLiteral("64K"));
    const QCommandLineOption levelOption(QStringLiteral("level"),
                                         QStringLiteral("zlib compression level 0-9 (default 6)."),
                                         QStringLiteral("N"), QStringLiteral("6"));
    const QCommandLineOption platformOption(
            QStringLiteral("platform"),
            QStringLiteral("Files matching GLOB are for platform NAME only and are stored under "
                           "NAME/. A GLOB with a \"/\" matches the path inside the game folder, "
                           "any other the file name; the first matching rule wins. Repeatable."),
            QStringLiteral("GLOB=NAME"));
    const QCommandLineOption jobsOption(
            QStringLiteral("jobs"),
            QStringLiteral("Threads that hash and compress (default: the number of cores). The "
                           "output is the same for any number."),
            QStringLiteral("N"), QString::number(QThread::idealThreadCount()));
    const QCommandLineOption signKeyOption(
            QStringLiteral("sign-key"),
            QStringLiteral("Sign the manifest with this minisign secret key file, writing "
                           "manifest.json.minisig beside it. An encrypted key's password comes "
                           "from LAUNCHER_SIGN_PASSWORD, else it is asked on the terminal."),
            QStringLiteral("FILE"));
    const QCommandLineOption seqOption(
            QStringLiteral("seq"),
            QStringLiteral("Sequence number to sign with (default: one more than the last one "
                           "published to OUT_DIR). Launchers refuse a number below one they "
                           "accepted."),
            QStringLiteral("N"));
    const QCommandLineOption keepReleasesOption(
            QStringLiteral("keep-releases"),
            QStringLiteral("Signed releases kept under releases/SEQ.json beside the manifest, "
                           "the new one among them (default 3): launchers fall back on them "
                           "when they meet a manifest and a signature of two releases."),
            QStringLiteral("N"), QStringLiteral("3"));
    const QCommandLineOption expiresOption(
            QStringLiteral("expires"),
            QStringLiteral("The signature expires after DAYS days; launchers then refuse it."),
            QStringLiteral("DAYS"));
    const QCommandLineOption channelOption(
            QStringLiteral("channel"),
            QStringLiteral("The content server this release is for, live or test (default "
                           "live), named in the signature: launchers refuse it from the other."),
            QStringLiteral("NAME"));
    const QCommandLineOption targetOption(
            QStringLiteral("target"),
            QStringLiteral(
                    "After building OUT_DIR, upload it to this S3-compatible bucket: "
                    "new and changed objects first, then the manifest's signature, its "
                    "gzip copy, then manifest.json. Credentials come from AWS_ACCESS_KEY_ID, "
                    "AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN."),
            QStringLiteral("s3://BUCKET/PREFIX"));
    const QCommandLineOption endpointOption(
            QStringLiteral("endpoint"),
            QStringLiteral("The object store's address (default https://s3.REGION.amazonaws.com)."),
            QStringLiteral("URL"));
    const QCommandLineOption regionOption(
            QStringLiteral("region"),
            QStringLiteral("The bucket's region (default $AWS_REGION, else us-east-1)."),
            QStringLiteral("R"));
    const QCommandLineOption pathStyleOption(
            QStringLiteral("path-style"),
            QStringLiteral("Address the bucket in the path (URL/BUCKET/KEY) instead of the host "
                           "name (BUCKET.HOST/KEY)."));
    const QCommandLineOption deleteOption(
            QStringLiteral("delete"),
            QStringLiteral("After the manifest is up, delete the objects below PREFIX that "
                           "neither the release nor a kept one names. The objects of the "
                           "release it replaces stay until the next run, whatever "
                           "--keep-releases says: players may be halfway through it."));
    const QCommandLineOption cacheControlOption(
            QStringLiteral("cache-control"),
            QStringLiteral("Cache-Control of the game files stored at their paths (default "
                           "no-cache). Objects are always cached for a year; the manifest, its "
                           "signature, the kept releases and the launcher's own copy never."),
            QStringLiteral("VALUE"), QStringLiteral("no-cache"));
    const QCommandLineOption layoutOption(
            QStringLiteral("layout"),
            QStringLiteral("objects: store each game file once under its digest, "
                           "objects/3f/3fa9...e1, never replaced, so a release becomes visible "
                           "at one instant and a reader in the middle of an update always finds "
                           "its files (the default with --target). paths: at the file's own "
                           "path, replaced by each release (the default for OUT_DIR alone)."),
            QStringLiteral("NAME"));
    const QCommandLineOption rollbackOption(
            QStringLiteral("rollback"),
            QStringLiteral("Make the kept release SEQ current again, signed under a new, higher "
                           "seq; nothing is packed or uploaded but the manifest. Takes OUT_DIR "
                           "alone (no GAME_DIR) and needs --sign-key."),
            QStringLiteral("SEQ"));
    const QCommandLineOption largeManifestOption(
            QStringLiteral("large-manifest"),
            QStringLiteral("Publish a manifest larger than 16 MiB, which launchers of earlier "
                           "releases refuse: only once every player runs a launcher of this "
                           "release."));
    const QCommandLineOption partSizeOption(
            QStringLiteral("part-size"),
            QStringLiteral("Objects larger than this go up in parts of this size (default 64M, "
                           "at least 5M)."),
            QStringLiteral("BYTES"), QStringLiteral("64M"));
    const QCommandLineOption rehashOption(
            QStringLiteral("rehash"),
            QStringLiteral("Read every copy kept from the last run and check it against its "
                           "digest before reusing it, instead of trusting a copy whose size, "
                           "time and file id are as that run left them."));
    // An option has to be in this list before parse() runs; one that is declared above but left
    // out here would be refused as unknown.
    parser.addOptions({gameServerOption, chunkSizeOption, levelOption,        platformOption,
                       jobsOption,       targetOption,    endpointOption,     regionOption,
                       pathStyleOption,  deleteOption,    cacheControlOption, partSizeOption,
                       signKeyOption,    seqOption,       keepReleasesOption, expiresOption,
                       channelOption,    layoutOption,    rollbackOption,     largeManifestOption,
                       rehashOption});
    // These two declarations feed the help text. The parser does not enforce a number of
    // positional arguments, so the count is checked by hand below.
    parser.addPositionalArgument(QStringLiteral("GAME_DIR"), QStringLiteral("The game folder."));
    parser.addPositionalArgument(QStringLiteral("OUT_DIR"),
                                 QStringLiteral("The tree to write; replaced as a whole."));

    // parse() is used rather than process(), which would print and exit by itself on an error, on
    // --help and on --version. Because of that, those two options are handled explicitly next.
    if (!parser.parse(arguments))
        return refusal(parser.errorText());
    ParsedCommandLine parsed;
    // Help and version come before the checks on positional arguments, so "--help" works without
    // any folder. An unknown option beside it is still refused, as parse() has failed by then.
    if (parser.isSet(QStringLiteral("help"))) {
        parsed.action = ParsedCommandLine::ShowHelp;
        parsed.text = parser.helpText();
        return parsed;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        parsed.action = ParsedCommandLine::ShowVersion;
        parsed.text = QCoreApplication::applicationName() + QLatin1Char(' ')
                + QCoreApplication::applicationVersion() + QLatin1Char('\n');
        return parsed;
    }

    const QStringList positional = parser.positionalArguments();
    // A reference into the result, so each assignment below fills the command that is returned at
    // the end.
    PublishOptions &options = parsed.command.publish;
    if (parser.isSet(rollbackOption)) {
        const QString text = parser.value(rollbackOption);
        bool ok = false;
        const quint64 value = text.toULongLong(&ok);
        // The first character must be a digit, which keeps out a sign or a leading blank whatever
        // the conversion makes of them. The isEmpty() test has to stand before at(0), which needs
        // at least one character.
        if (!ok || text.isEmpty() || !text.at(0).isDigit())
            return refusal(QStringLiteral("--rollback wants a seq, got \"%1\"").arg(text));
        options.rollback = value;
        // With --rollback the single argument is OUT_DIR, and gameDir stays empty because the
        // release comes from the kept ones. Two folders are refused rather than one of them being
        // ignored.
        if (positional.size() != 1)
            return refusal(QStringLiteral("--rollback takes OUT_DIR alone; see --help"));
        if (!parser.isSet(signKeyOption))
            return refusal(QStringLiteral("--rollback needs --sign-key: the release is signed "
                                          "again under a new seq"));
        options.outDir = positional.at(0);
    } else {
        if (positional.size() != 2)
            return refusal(QStringLiteral("expected GAME_DIR and OUT_DIR; see --help"));
        options.gameDir = positional.at(0);
        options.outDir = positional.at(1);
    }
    options.gameServer = parser.value(gameServerOption);
    options.largeManifest = parser.isSet(largeManifestOption);
    options.rehash = parser.isSet(rehashOption);
    // The default "64K" takes this same route and becomes 65536, so the text in the option's
    // declaration decides the default here, not the initial value in PublishOptions. 256M itself
    // is still accepted.
    if (!parseSize(parser.value(chunkSizeOption), &options.chunkSize)
        || options.chunkSize > 256 * 1024 * 1024)
        return refusal(QStringLiteral("--chunk-size wants a size from 1 byte to 256M, got \"%1\"")
                               .arg(parser.value(chunkSizeOption)));
    if (!parseInt(parser.value(levelOption), 0, 9, &options.level))
        return refusal(
                QStringLiteral("--level wants 0 to 9, got \"%1\"").arg(parser.value(levelOption)));
    if (!parseInt(parser.value(jobsOption), 1, 1024, &options.jobs))
        return refusal(QStringLiteral("--jobs wants a number from 1 to 1024, got \"%1\"")
                               .arg(parser.value(jobsOption)));
    // Rules are appended in the order they were typed, and that order matters because the first
    // match wins. One bad rule refuses the whole command.
    for (const QString &text : parser.values(platformOption)) {
        PlatformRule rule;
        QString error;
        if (!parsePlatformRule(text, &rule, &error))
            return refusal(error);
        options.platforms.append(rule);
    }

    // Without --seq the optional stays empty, which is different from a given 0: "0" passes the
    // test below and is stored as a number.
    if (parser.isSet(seqOption)) {
        const QString text = parser.value(seqOption);
        bool ok = false;
        const quint64 value = text.toULongLong(&ok);
        if (!ok || text.isEmpty() || !text.at(0).isDigit())
            return refusal(QStringLiteral("--seq wants a whole number, got \"%1\"").arg(text));
        options.sequence = value;
    }
    if (!parseInt(parser.value(keepReleasesOption), 1, 1000000, &options.keepReleases))
        return refusal(QStringLiteral("--keep-releases wants a number from 1 up, got \"%1\"")
                               .arg(parser.value(keepReleasesOption)));
    // This option has no default text, so it is parsed only when given; an empty string would fail
    // parseInt. Not giving it leaves 0, meaning no expiry, while an explicit "0" is refused by the
    // lower bound of 1.
    if (parser.isSet(expiresOption)
        && !parseInt(parser.value(expiresOption), 1, 36500, &options.expiresDays))
        return refusal(
                QStringLiteral("--expires wants a number of days from 1 to 36500, got \"%1\"")
                        .arg(parser.value(expiresOption)));
    if (parser.isSet(channelOption)) {
        const QString name = parser.value(channelOption);
        // Only the test channel needs an assignment, since PublishOptions starts out as live. The
        // comparison is case-sensitive, so "Test" is refused.
        if (name == QLatin1String(ContentNames::channelName(ContentNames::Channel::Test)))
            options.channel = ContentNames::Channel::Test;
        else if (name != QLatin1String(ContentNames::channelName(ContentNames::Channel::Live)))
            return refusal(QStringLiteral("--channel wants live or test, got \"%1\"").arg(name));
    }
    // These values have meaning only in a signature. The test asks whether the option was given,
    // not what it holds, so "--channel live" without a key is refused although live is the
    // default.
    if (!parser.isSet(signKeyOption)
        && (parser.isSet(seqOption) || parser.isSet(expiresOption) || parser.isSet(channelOption)))
        return refusal(QStringLiteral("--seq, --expires and --channel need --sign-key"));
    // Loading comes after the checks above, so a mistyped value there is refused before anyone is
    // asked for a password.
    if (parser.isSet(signKeyOption)) {
        QString error;
        options.signingKey = loadSigningKey(parser.value(signKeyOption), &error);
        if (!options.signingKey)
            return refusal(error);
    }

    const bool toBucket = parser.isSet(targetOption);
    // The default layout follows from --target, and an explicit --layout then overrides it in
    // either direction, so "--target" with "--layout paths" is accepted.
    options.layout = toBucket ? PublishLayout::Objects : PublishLayout::Paths;
    if (parser.isSet(layoutOption)) {
        const QString name = parser.value(layoutOption);
        if (name == QLatin1String("objects"))
            options.layout = PublishLayout::Objects;
        else if (name == QLatin1String("paths"))
            options.layout = PublishLayout::Paths;
        else
            return refusal(QStringLiteral("--layout wants objects or paths, got \"%1\"").arg(name));
    }
    BucketTarget &target = parsed.command.target;
    UploadOptions &upload = parsed.command.upload;
    S3Credentials &credentials = parsed.command.credentials;
    parsed.command.toBucket = toBucket;
    if (toBucket) {
        QString error;
        if (!parseS3Target(parser.value(targetOption), &target, &error))
            return refusal(error);
        // The region is taken from --region, then AWS_REGION, then AWS_DEFAULT_REGION, which is
        // consulted when AWS_REGION is not set at all. If the outcome is empty, the region already
        // held by target stays.
        QString region = parser.value(regionOption);
        if (region.isEmpty())
            region = qEnvironmentVariable("AWS_REGION", qEnvironmentVariable("AWS_DEFAULT_REGION"));
        if (!region.isEmpty())
            target.location.region = region;
        // The default endpoint has the region in its host name, so the region must be settled
        // before this line.
        const QString endpoint = parser.isSet(endpointOption)
                ? parser.value(endpointOption)
                : QStringLiteral("https://s3.%1.amazonaws.com").arg(target.location.region);
        // StrictMode makes a malformed address invalid, where the tolerant mode would try to
        // repair it and carry on with something the user did not type.
        target.location.endpoint = QUrl(endpoint, QUrl::StrictMode);
        const QString scheme = target.location.endpoint.scheme();
        // isValid() is not enough by itself: a bare host name parses as a valid relative path with
        // neither scheme nor host. A query is refused too, since this is the base address that
        // requests are built on.
        if (!target.location.endpoint.isValid() || target.location.endpoint.host().isEmpty()
            || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
            || target.location.endpoint.hasQuery())
            return refusal(QStringLiteral("--endpoint wants an http or https URL, got \"%1\"")
                                   .arg(endpoint));
        target.location.pathStyle = parser.isSet(pathStyleOption);
        // One --jobs value serves both phases: the threads that hash and compress, and the upload.
        upload.jobs = options.jobs;
        upload.deleteStale = parser.isSet(deleteOption);
        upload.cacheControl = parser.value(cacheControlOption);
        // Control characters are refused because a line break inside the value would end the HTTP
        // header early. An empty value can only come from an explicit "--cache-control=", as the
        // default is "no-cache".
        if (upload.cacheControl.isEmpty()
            || upload.cacheControl.contains(
                    QRegularExpression(QStringLiteral("[\\x00-\\x1f\\x7f]"))))
            return refusal(QStringLiteral("--cache-control wants a header value, got \"%1\"")
                                   .arg(upload.cacheControl));
        // S3 does not accept parts below 5 MiB in a multipart upload, except for the last one,
        // hence the lower bound. The default "64M" becomes 67108864 bytes.
        if (!parseSize(parser.value(partSizeOption), &upload.partSize)
            || upload.partSize < 5 * 1024 * 1024 || upload.partSize > 1024LL * 1024 * 1024)
            return refusal(QStringLiteral("--part-size wants a size from 5M to 1024M, got \"%1\"")
                                   .arg(parser.value(partSizeOption)));
        // Checked while parsing, so missing credentials end the run before any packing starts.
        if (!S3Credentials::fromEnvironment(&credentials, &error))
            return refusal(error);
    } else {
        // Upload settings without a bucket are refused instead of silently ignored. isSet() is
        // false for an option that merely has a default, so "no-cache" and "64M" do not trigger
        // this. A new option that only concerns uploads belongs in this list.
        for (const QCommandLineOption *option :
             {&endpointOption, &regionOption, &pathStyleOption, &deleteOption, &cacheControlOption,
              &partSizeOption}) {
            if (parser.isSet(*option))
                return refusal(QStringLiteral("--%1 only goes with --target")
                                       .arg(option->names().constFirst()));
        }
    }

    // The action starts as Refuse and becomes Run only here, after the last check has passed.
    parsed.action = ParsedCommandLine::Run;
    return parsed;
}
