/*
 * Builds a small certificate chain by running openssl three times from the constructor: a
 * self-signed CA, a key with a signing request for the server, and the CA's signature on that
 * request. The files share one temporary folder, and the path getters derive their names from it,
 * so the commands and the callers agree on them. The outcome is kept in valid and error, so
 * isValid() has to be checked before the paths are used.
 */
#include "testca.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>

TestCa::TestCa()
{
    if (!dir.isValid()) {
        error = QStringLiteral("cannot create a temporary folder: %1").arg(dir.errorString());
        return;
    }
    // The extensions go into a file because "openssl x509 -req" takes them from -extfile; the
    // signing request made below carries none of them.
    QFile extensions(dir.filePath(QStringLiteral("server.ext")));
    if (!extensions.open(QIODevice::WriteOnly)
        || extensions.write("basicConstraints = critical, CA:FALSE\n"
                            "keyUsage = critical, digitalSignature, keyEncipherment\n"
                            "extendedKeyUsage = serverAuth\n"
                            "subjectAltName = DNS:*.launcher.test, DNS:launcher.test, "
                            "DNS:localhost, IP:127.0.0.1\n")
                < 0) {
        error = QStringLiteral("cannot write %1").arg(extensions.fileName());
        return;
    }
    // Flushes QFile's buffer, so that openssl, a separate process, reads the complete text.
    extensions.close();

    // EC keys: generated in milliseconds, where RSA would slow every test that needs TLS.
    const QStringList ecKey
            = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // The order matters: the third command reads ca.key, ca.crt and server.csr, which the first
    // two write. The && chain stops at the first failure, so error describes the step that failed.
    valid = run(QStringList{"req", "-x509", "-days", "2", "-subj", "/CN=Launcher Test CA",
                            "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                            "keyUsage=critical,keyCertSign,cRLSign", "-keyout",
                            dir.filePath("ca.key"), "-out", caCertificatePath()}
                + ecKey)
            && run(QStringList{"req", "-subj", "/CN=launcher.test", "-keyout", keyPath(), "-out",
                               dir.filePath("server.csr")}
                   + ecKey)
            && run({"x509", "-req", "-days", "2", "-in", dir.filePath("server.csr"), "-CA",
                    caCertificatePath(), "-CAkey", dir.filePath("ca.key"), "-CAcreateserial",
                    "-extfile", extensions.fileName(), "-out", certPath()});
    if (valid && caCertificate().isNull()) {
        valid = false;
        error = QStringLiteral("openssl wrote no readable CA certificate");
    }
}

bool TestCa::run(const QStringList &arguments)
{
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    // waitForFinished() also returns false when openssl could not be started, for example when it
    // is not on PATH. With the channels merged, the message includes what openssl printed on
    // standard error.
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit
        || openssl.exitCode() != 0) {
        error = QStringLiteral("openssl %1 failed: %2 %3")
                        .arg(arguments.join(QLatin1Char(' ')), openssl.errorString(),
                             QString::fromLocal8Bit(openssl.readAll()));
        return false;
    }
    return true;
}

bool TestCa::isValid() const
{
    return valid;
}

QString TestCa::errorString() const
{
    return error;
}

QString TestCa::caCertificatePath() const
{
    return dir.filePath(QStringLiteral("ca.crt"));
}

QString TestCa::certPath() const
{
    return dir.filePath(QStringLiteral("server.crt"));
}

QString TestCa::keyPath() const
{
    return dir.filePath(QStringLiteral("server.key"));
}

// Gives a null certificate when the file cannot be opened or holds no PEM certificate; the
// constructor relies on this to check the result of openssl.
QSslCertificate TestCa::caCertificate() const
{
    QFile file(caCertificatePath());
    if (!file.open(QIODevice::ReadOnly))
        return QSslCertificate();
    return QSslCertificate(&file, QSsl::Pem);
}

void TestCa::trustInThisProcess() const
{
    // defaultConfiguration() returns a copy, so the added CA counts only once the copy is set
    // back.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificate(caCertificate());
    QSslConfiguration::setDefaultConfiguration(configuration);
}
