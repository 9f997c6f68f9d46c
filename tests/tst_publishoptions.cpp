// launcher-publish's command line, read in-process: every refusal with its exact text, and
// what an accepted line asks for.

#include "publishoptions.h"

#include "manifestsignature.h"

#include <QTest>
#include <QThread>

// Checks the command-line parser of launcher-publish inside the test process, so no case has to
// start the program. The tests pair an argument list with what must come back: the exact refusal
// text, a byte count, bucket settings or the start of the help. parse() puts a program name in
// front and hands the list to the parser. The environment is state that all cases share, because
// credentials, token and region are read from it: init() saves and clears the variables before
// each row, cleanup() puts them back, and setCredentials() has to be called in between.
class TestPublishOptions : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void refusals_data();
    void refusals();
    void accepted();
    void sizes_data();
    void sizes();
    void bucket_data();
    void bucket();
    void rollback();
    void helpAndVersion_data();
    void helpAndVersion();

private:
    // Holds just the variables that were set when the current row began. A name that is absent
    // here was unset, and cleanup() unsets it again instead of leaving an empty value.
    QHash<QByteArray, QByteArray> savedEnvironment;
};

namespace {

// A variable that a test sets has to be in this list, or it would leak into the rows after it and
// into the environment cleanup() leaves behind.
const QByteArray environmentNames[]
        = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
           "AWS_REGION",        "AWS_DEFAULT_REGION",    "LAUNCHER_SIGN_PASSWORD"};

// SIGNING_FIXTURES is a string literal supplied by the build and joined to the rest at compile
// time; keyFile("a") gives that folder followed by /key-a.key.
QString keyFile(const char *name)
{
    return QStringLiteral(SIGNING_FIXTURES "/key-%1.key").arg(QLatin1String(name));
}

// The first entry stands where argv[0] stands in a real run, so the arguments under test begin at
// index 1. Action, text and command come back as one value that can be compared.
ParsedCommandLine parse(const QStringList &arguments)
{
    return parsePublishOptions(QStringList{QStringLiteral("launcher-publish")} + arguments);
}

// Sets the key pair and no session token; bucket() adds the token itself. Callers need no tidying
// up, since cleanup() resets both variables.
void setCredentials()
{
    qputenv("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
    qputenv("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
}

} // namespace

// Each case starts from an environment without credentials, region or password.
void TestPublishOptions::init()
{
    savedEnvironment.clear();
    for (const QByteArray &name : environmentNames) {
        // True for a variable that is set but empty as well, so that one is saved too and not
        // mistaken for an unset one.
        if (qEnvironmentVariableIsSet(name.constData()))
            savedEnvironment.insert(name, qgetenv(name.constData()));
        qunsetenv(name.constData());
    }
}

// QtTest calls this after a failed row too. A QCOMPARE that returns early from a test therefore
// leaves no variables behind for the next row.
void TestPublishOptions::cleanup()
{
    for (const QByteArray &name : environmentNames) {
        if (savedEnvironment.contains(name))
            qputenv(name.constData(), savedEnvironment.value(name));
        else
            qunsetenv(name.constData());
    }
}

// Apart from rows about the order of the checks, a row is wrong in one respect: options for signed
// releases bring signKey along and bucket options bring target, so that the refusal comes from the
// value under test.
void TestPublishOptions::refusals_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("credentials"); // AWS keys set in the environment
    QTest::addColumn<QString>("refusal");

    const QString g = QStringLiteral("game");
    const QString o = QStringLiteral("out");
    const QString target = QStringLiteral("--target=s3://bucket/prefix");
    const QString signKey = QStringLiteral("--sign-key=") + keyFile("a");

    QTest::newRow("nothing") << QStringList() << false
                             << "expected GAME_DIR and OUT_DIR; see --help";
    QTest::newRow("one folder") << QStringList{g} << false
                                << "expected GAME_DIR and OUT_DIR; see --help";
    QTest::newRow("three folders")
            << QStringList{g, o, "more"} << false << "expected GAME_DIR and OUT_DIR; see --help";
    QTest::newRow("unknown option")
            << QStringList{"--bogus", g, o} << false << "Unknown option 'bogus'.";
    // The option stands last, so no word is left for its value. Placed before the folders it would
    // take the game folder's name as its level.
    QTest::newRow("option without its value")
            << QStringList{g, o, "--level"} << false << "Missing value after '--level'.";

    QTest::newRow("chunk size zero") << QStringList{"--chunk-size=0", g, o} << false
                                     << "--chunk-size wants a size from 1 byte to 256M, got \"0\"";
    // 257M is 269484032 bytes, one M above the limit of 268435456, which sizes() shows to be
    // accepted as 256M.
    QTest::newRow("chunk size above 256M")
            << QStringList{"--chunk-size=257M", g, o} << false
            << "--chunk-size wants a size from 1 byte to 256M, got \"257M\"";
    // Does not tell whether G is an unknown suffix or means 1024M: both readings end in the same
    // refusal.
    QTest::newRow("chunk size in gigabytes")
            << QStringList{"--chunk-size=1G", g, o} << false
            << "--chunk-size wants a size from 1 byte to 256M, got \"1G\"";
    // Written with an equals sign, the value stays with its option although it begins with a dash.
    QTest::newRow("chunk size negative")
            << QStringList{"--chunk-size=-64K", g, o} << false
            << "--chunk-size wants a size from 1 byte to 256M, got \"-64K\"";
    QTest::newRow("level 10") << QStringList{"--level=10", g, o} << false
                              << "--level wants 0 to 9, got \"10\"";
    QTest::newRow("level words") << QStringList{"--level=best", g, o} << false
                                 << "--level wants 0 to 9, got \"best\"";
    QTest::newRow("no jobs") << QStringList{"--jobs=0", g, o} << false
                             << "--jobs wants a number from 1 to 1024, got \"0\"";
    QTest::newRow("too many jobs") << QStringList{"--jobs=1025", g, o} << false
                                   << "--jobs wants a number from 1 to 1024, got \"1025\"";
    QTest::newRow("platform without a name") << QStringList{"--platform=*.dll", g, o} << false
                                             << "--platform wants GLOB=NAME, got \"*.dll\"";
    // Split at its last equals sign the value is the glob *.dll and the name "..", which as a
    // folder would lead out of the release's tree.
    QTest::newRow("platform named unsafely")
            << QStringList{"--platform=*.dll=..", g, o} << false
            << "--platform: \"..\" cannot name a folder on the server";

    // A sign is refused even where it does not change the number: +5 equals 5, yet the value has
    // to be digits alone.
    QTest::newRow("seq with a plus sign") << QStringList{signKey, "--seq=+5", g, o} << false
                                          << "--seq wants a whole number, got \"+5\"";
    QTest::newRow("seq negative") << QStringList{signKey, "--seq=-1", g, o} << false
                                  << "--seq wants a whole number, got \"-1\"";
    // This is 2 to the power of 64, one more than a quint64 can hold. Without an overflow check it
    // would wrap round to 0, which is a valid seq.
    QTest::newRow("seq beyond 64 bits")
            << QStringList{signKey, "--seq=18446744073709551616", g, o} << false
            << "--seq wants a whole number, got \"18446744073709551616\"";
    // The current release counts among the kept ones, so 0 would not even keep that.
    QTest::newRow("no kept release") << QStringList{"--keep-releases=0", g, o} << false
                                     << "--keep-releases wants a number from 1 up, got \"0\"";
    QTest::newRow("expiry of zero days")
            << QStringList{signKey, "--expires=0", g, o} << false
            << "--expires wants a number of days from 1 to 36500, got \"0\"";
    QTest::newRow("expiry beyond a century")
            << QStringList{signKey, "--expires=36501", g, o} << false
            << "--expires wants a number of days from 1 to 36500, got \"36501\"";
    QTest::newRow("unknown channel") << QStringList{signKey, "--channel=beta", g, o} << false
                                     << "--channel wants live or test, got \"beta\"";
    // The value is judged before the missing key is.
    QTest::newRow("bad expiry without a key")
            << QStringList{"--expires=0", g, o} << false
            << "--expires wants a number of days from 1 to 36500, got \"0\"";
    // The three options share one refusal text, so each stands alone on its line here to show that
    // it brings the refusal about by itself.
    QTest::newRow("seq without a key") << QStringList{"--seq=3", g, o} << false
                                       << "--seq, --expires and --channel need --sign-key";
    QTest::newRow("expiry without a key") << QStringList{"--expires=30", g, o} << false
                                          << "--seq, --expires and --channel need --sign-key";
    QTest::newRow("channel without a key") << QStringList{"--channel=test", g, o} << false
                                           << "--seq, --expires and --channel need --sign-key";
    // The words after the last colon are the operating system's message for a missing file, which
    // ties this row to platforms that phrase it so.
    QTest::newRow("missing key file")
            << QStringList{"--sign-key=" SIGNING_FIXTURES "/missing.key", g, o} << false
            << "cannot read the secret key " SIGNING_FIXTURES
               "/missing.key: No such file or directory";
    QTest::newRow("layout unknown") << QStringList{"--layout=flat", g, o} << false
                                    << "--layout wants objects or paths, got \"flat\"";

    for (const char *option :
         {"--endpoint=http://127.0.0.1:9000", "--region=eu-west-1", "--path-style", "--delete",
          "--cache-control=max-age=60", "--part-size=8M"}) {
        // The name ends at the first equals sign: "--cache-control=max-age=60" gives
        // "--cache-control", and "--delete", which has none, stays whole. It serves as row title
        // and as the start of the expected text.
        const QString name = QString::fromLatin1(option).section(QLatin1Char('='), 0, 0);
        QTest::newRow(qPrintable(name + " without a target"))
                << QStringList{option, g, o} << false
                << name + QStringLiteral(" only goes with --target");
    }
    // From here on the keys are set, so that a refusal for missing credentials cannot hide the one
    // a row is about.
    QTest::newRow("target not s3")
            << QStringList{"--target=https://bucket/prefix", g, o} << true
            << "--target wants s3://BUCKET/PREFIX with a bucket name of 3 to 63 lower-case "
               "letters, digits, dots and dashes, got \"https://bucket/prefix\"";
    QTest::newRow("target bucket upper-case")
            << QStringList{"--target=s3://Bucket", g, o} << true
            << "--target wants s3://BUCKET/PREFIX with a bucket name of 3 to 63 lower-case "
               "letters, digits, dots and dashes, got \"s3://Bucket\"";
    // S3 takes key names literally, while URL handling may fold a ".." segment away, so that
    // a/../b could end up as b.
    QTest::newRow("target prefix climbs")
            << QStringList{"--target=s3://bucket/a/../b", g, o} << true
            << "--target's PREFIX may not hold empty, \".\" or \"..\" segments, got "
               "\"s3://bucket/a/../b\"";
    QTest::newRow("endpoint ftp") << QStringList{target, "--endpoint=ftp://host", g, o} << true
                                  << "--endpoint wants an http or https URL, got \"ftp://host\"";
    QTest::newRow("endpoint without a host")
            << QStringList{target, "--endpoint=http://", g, o} << true
            << "--endpoint wants an http or https URL, got \"http://\"";
    QTest::newRow("endpoint with a query")
            << QStringList{target, "--endpoint=http://host/?a=b", g, o} << true
            << "--endpoint wants an http or https URL, got \"http://host/?a=b\"";
    // A line break ends a header, so the rest of this value would travel as a header of its own.
    // The refusal quotes the value with its line break unchanged.
    QTest::newRow("cache control with a line break")
            << QStringList{target, "--cache-control=no-cache\r\nX-Evil: 1", g, o} << true
            << "--cache-control wants a header value, got \"no-cache\r\nX-Evil: 1\"";
    QTest::newRow("cache control empty") << QStringList{target, "--cache-control=", g, o} << true
                                         << "--cache-control wants a header value, got \"\"";
    // S3 accepts no part below 5 MiB except the last one of an object, which makes 5M the lower
    // bound.
    QTest::newRow("part size below 5M") << QStringList{target, "--part-size=4M", g, o} << true
                                        << "--part-size wants a size from 5M to 1024M, got \"4M\"";
    QTest::newRow("part size above 1024M")
            << QStringList{target, "--part-size=1025M", g, o} << true
            << "--part-size wants a size from 5M to 1024M, got \"1025M\"";
    QTest::newRow("target without credentials")
            << QStringList{target, g, o} << false
            << "no credentials for the bucket: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY "
               "in the environment";

    QTest::newRow("rollback to a word")
            << QStringList{"--rollback=last", o} << false << "--rollback wants a seq, got \"last\"";
    QTest::newRow("rollback with a game folder")
            << QStringList{signKey, "--rollback=3", g, o} << false
            << "--rollback takes OUT_DIR alone; see --help";
    QTest::newRow("rollback without a key") << QStringList{"--rollback=3", o} << false
                                            << "--rollback needs --sign-key: the release is "
                                               "signed again under a new seq";
}

void TestPublishOptions::refusals()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, credentials);
    QFETCH(QString, refusal);

    // Cannot be done in refusals_data(): QtTest builds the rows first and calls init() before each
    // of them, which would clear the variables again.
    if (credentials)
        setCredentials();
    const ParsedCommandLine parsed = parse(arguments);
    // Compared before the text, so that a line accepted by mistake shows up as Run against Refuse.
    QCOMPARE(parsed.action, ParsedCommandLine::Refuse);
    QCOMPARE(parsed.text, refusal);
}

// The first line pins the defaults. The second gives the options values that differ from the fixed
// defaults, so one that the parser dropped would be noticed.
void TestPublishOptions::accepted()
{
    ParsedCommandLine parsed = parse({QStringLiteral("game"), QStringLiteral("out")});
    QCOMPARE(parsed.action, ParsedCommandLine::Run);
    // Refers into parsed, which is assigned anew further down. The defaults must all be checked
    // before that, as this reference would then show the second line's values.
    const PublishOptions &defaults = parsed.command.publish;
    QCOMPARE(defaults.gameDir, QStringLiteral("game"));
    QCOMPARE(defaults.outDir, QStringLiteral("out"));
    QCOMPARE(defaults.chunkSize, 64 * 1024);
    QCOMPARE(defaults.level, 6);
    QCOMPARE(defaults.jobs, QThread::idealThreadCount());
    QCOMPARE(defaults.keepReleases, 3);
    // The default without a bucket. With --target and no --layout it is Objects, as bucket()
    // expects.
    QCOMPARE(defaults.layout, PublishLayout::Paths);
    QVERIFY(!defaults.signingKey);
    QVERIFY(!defaults.sequence);
    QVERIFY(!defaults.rollback);
    QVERIFY(!defaults.largeManifest);
    QVERIFY(!parsed.command.toBucket);

    parsed = parse({"--game-server=play.example:7000", "--level=0", "--jobs=3",
                    "--platform=*.dll=win", "--platform=bin/*.so=linux", "--keep-releases=7",
                    "--layout=objects", "--sign-key=" + keyFile("a"), "--seq=0", "--expires=30",
                    "--channel=test", "--large-manifest", "game", "out"});
    QCOMPARE(parsed.action, ParsedCommandLine::Run);
    const PublishOptions &options = parsed.command.publish;
    QCOMPARE(options.gameServer, QStringLiteral("play.example:7000"));
    QCOMPARE(options.level, 0);
    QCOMPARE(options.jobs, 3);
    QCOMPARE(options.platforms.size(), 2);
    QCOMPARE(options.platforms.at(0).name, QStringLiteral("win"));
    QVERIFY(!options.platforms.at(0).matchesPath);
    QCOMPARE(options.platforms.at(1).name, QStringLiteral("linux"));
    QVERIFY(options.platforms.at(1).matchesPath);
    QCOMPARE(options.keepReleases, 7);
    QCOMPARE(options.layout, PublishLayout::Objects);
    QVERIFY(options.signingKey);
    // Zero is a seq like others: the optional must hold 0, which a test for a non-zero number
    // would confuse with an option not given.
    QCOMPARE(options.sequence, std::optional<quint64>(0));
    QCOMPARE(options.expiresDays, 30);
    QCOMPARE(options.channel, ContentNames::Channel::Test);
    QVERIFY(options.largeManifest);
    QVERIFY(!parsed.command.toBucket);
}

// Suffixes count in steps of 1024 and their spelling makes no difference: 64K, 64k, 64KB and 64KiB
// are all 65536 bytes.
void TestPublishOptions::sizes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("bytes");

    QTest::newRow("bytes") << "1048576" << qint64(1048576);
    QTest::newRow("one byte") << "1" << qint64(1);
    QTest::newRow("K") << "64K" << qint64(64 * 1024);
    QTest::newRow("lower-case k") << "64k" << qint64(64 * 1024);
    QTest::newRow("KB") << "64KB" << qint64(64 * 1024);
    QTest::newRow("KiB") << "64KiB" << qint64(64 * 1024);
    QTest::newRow("M") << "2M" << qint64(2 * 1024 * 1024);
    QTest::newRow("largest") << "256M" << qint64(256 * 1024 * 1024);
    QTest::newRow("spaces") << " 8K " << qint64(8 * 1024);
}

void TestPublishOptions::sizes()
{
    QFETCH(QString, text);
    QFETCH(qint64, bytes);

    // Passes the value as a word of its own, while the refusals join it with an equals sign, so
    // both ways to write an option are used.
    const ParsedCommandLine parsed = parse({"--chunk-size", text, "game", "out"});
    QCOMPARE(parsed.action, ParsedCommandLine::Run);
    QCOMPARE(parsed.command.publish.chunkSize, bytes);
}

void TestPublishOptions::bucket_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("region"); // AWS_REGION, when set
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("expectedRegion");
    QTest::addColumn<int>("layout");

    const int objects = int(PublishLayout::Objects);
    QTest::newRow("defaults") << QStringList() << QByteArray()
                              << "https://s3.us-east-1.amazonaws.com"
                              << "us-east-1" << objects;
    QTest::newRow("region from the environment") << QStringList() << QByteArray("eu-central-1")
                                                 << "https://s3.eu-central-1.amazonaws.com"
                                                 << "eu-central-1" << objects;
    // The order of precedence is --region, then AWS_REGION, then us-east-1; the winner also goes
    // into the host name when no endpoint is given.
    QTest::newRow("region given wins")
            << QStringList{"--region=ap-south-1"} << QByteArray("eu-central-1")
            << "https://s3.ap-south-1.amazonaws.com"
            << "ap-south-1" << objects;
    QTest::newRow("own endpoint, paths layout")
            << QStringList{"--endpoint=http://127.0.0.1:9000", "--layout=paths"} << QByteArray()
            << "http://127.0.0.1:9000"
            << "us-east-1" << int(PublishLayout::Paths);
}

void TestPublishOptions::bucket()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, region);
    QFETCH(QString, endpoint);
    QFETCH(QString, expectedRegion);
    QFETCH(int, layout);

    setCredentials();
    qputenv("AWS_SESSION_TOKEN", "token");
    if (!region.isEmpty())
        qputenv("AWS_REGION", region);
    // The slash at the end of the target is dropped: the prefix has to come back as
    // games/quillmoor, ready for a slash and a key.
    const ParsedCommandLine parsed
            = parse(QStringList{"--target=s3://my-bucket/games/quillmoor/", "--jobs=5"} + arguments
                    + QStringList{"game", "out"});
    QCOMPARE(parsed.action, ParsedCommandLine::Run);
    const PublishCommand &command = parsed.command;
    QVERIFY(command.toBucket);
    QCOMPARE(command.target.location.bucket, QStringLiteral("my-bucket"));
    QCOMPARE(command.target.prefix, QStringLiteral("games/quillmoor"));
    QCOMPARE(command.target.location.endpoint.toString(), endpoint);
    QCOMPARE(command.target.location.region, expectedRegion);
    QCOMPARE(int(command.publish.layout), layout);
    QCOMPARE(command.upload.jobs, 5);
    QCOMPARE(command.upload.cacheControl, QStringLiteral("no-cache"));
    QCOMPARE(command.upload.partSize, 64 * 1024 * 1024);
    QVERIFY(!command.upload.deleteStale);
    QCOMPARE(command.credentials.accessKeyId, QByteArray("AKIDEXAMPLE"));
    QCOMPARE(command.credentials.sessionToken, QByteArray("token"));

    // A second line without a prefix, parsed in each row although it does not depend on the row's
    // columns: neither region nor endpoint is compared.
    const ParsedCommandLine tuned
            = parse(QStringList{"--target=s3://my-bucket", "--path-style", "--delete",
                                "--cache-control=max-age=60", "--part-size=5M", "game", "out"});
    QCOMPARE(tuned.action, ParsedCommandLine::Run);
    QVERIFY(tuned.command.target.location.pathStyle);
    QVERIFY(tuned.command.target.prefix.isEmpty());
    QVERIFY(tuned.command.upload.deleteStale);
    QCOMPARE(tuned.command.upload.cacheControl, QStringLiteral("max-age=60"));
    QCOMPARE(tuned.command.upload.partSize, 5 * 1024 * 1024);
}

// With --rollback the one folder on the line is OUT_DIR; read as in a publish, it would be
// GAME_DIR with the other one missing.
void TestPublishOptions::rollback()
{
    const ParsedCommandLine parsed = parse({"--sign-key=" + keyFile("a"), "--rollback=12", "out"});
    QCOMPARE(parsed.action, ParsedCommandLine::Run);
    QCOMPARE(parsed.command.publish.rollback, std::optional<quint64>(12));
    QCOMPARE(parsed.command.publish.outDir, QStringLiteral("out"));
    QVERIFY(parsed.command.publish.gameDir.isEmpty());
    QVERIFY(parsed.command.publish.signingKey);
}

void TestPublishOptions::helpAndVersion_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("start");

    const int help = ParsedCommandLine::ShowHelp;
    QTest::newRow("--help") << QStringList{"--help"} << help << "Usage: ";
    QTest::newRow("-h") << QStringList{"-h"} << help << "Usage: ";
    // The level is out of range and a folder is missing, yet --help has to win over both refusals.
    QTest::newRow("help among refused arguments")
            << QStringList{"--level=99", "--help", "stray"} << help << "Usage: ";
    // The application object exists by the time rows are built, so name and version are those the
    // parser sees too.
    QTest::newRow("--version") << QStringList{"--version"} << int(ParsedCommandLine::ShowVersion)
                               << QCoreApplication::applicationName() + QLatin1Char(' ')
                    + QCoreApplication::applicationVersion() + QLatin1Char('\n');
}

void TestPublishOptions::helpAndVersion()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, action);
    QFETCH(QString, start);

    const ParsedCommandLine parsed = parse(arguments);
    QCOMPARE(int(parsed.action), action);
    // Help goes on after "Usage: ", so the start is compared. For --version the start is the
    // entire line with its line break.
    QVERIFY2(parsed.text.startsWith(start), qPrintable(parsed.text));
    if (action == ParsedCommandLine::ShowHelp)
        QVERIFY2(parsed.text.contains(QLatin1String("--large-manifest")), qPrintable(parsed.text));
}

QTEST_GUILESS_MAIN(TestPublishOptions)
#include "tst_publishoptions.moc"
