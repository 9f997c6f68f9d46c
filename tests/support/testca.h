#pragma once

#include <QSslCertificate>
#include <QString>
#include <QTemporaryDir>

// A throwaway certificate authority made with the openssl command line when constructed,
// and one server certificate it signed for DNS:*.launcher.test, DNS:launcher.test,
// DNS:localhost and IP:127.0.0.1, valid from now for two days. Files live in a temporary
// folder removed with the object. A second, independent TestCa is a handy "untrusted" CA.
class TestCa
{
public:
    TestCa();
    TestCa(const TestCa &) = delete;
    TestCa &operator=(const TestCa &) = delete;

    bool isValid() const; // false when openssl failed; see errorString()
    QString errorString() const;

    QString caCertificatePath() const; // PEM
    QString certPath() const; // server certificate, PEM
    QString keyPath() const; // server private key, PEM, unencrypted
    QSslCertificate caCertificate() const;

    // Adds the CA to QSslConfiguration::defaultConfiguration(), so every later TLS
    // connection of this process (the launcher's own QNetworkAccessManager included)
    // trusts certificates it signed. Stays in effect for the rest of the process.
    void trustInThisProcess() const;

private:
    bool run(const QStringList &arguments);

    QTemporaryDir dir;
    QString error;
    bool valid = false;
};
