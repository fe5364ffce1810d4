#pragma once

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <memory>

class QSslCertificate;

namespace tallisk::test {

// HTTPS on 127.0.0.1 in front of a plain loopback server: each TLS connection is piped to a
// connection of its own to the backend port, so the backend's scripted routes answer.
// The certificate is made for 127.0.0.1 when the front starts; trustForProcess adds it to
// the process's default TLS configuration.
class LoopbackTlsFront {
public:
    explicit LoopbackTlsFront(quint16 backendPort);
    ~LoopbackTlsFront();
    LoopbackTlsFront(const LoopbackTlsFront&) = delete;
    LoopbackTlsFront& operator=(const LoopbackTlsFront&) = delete;

    bool isListening() const;
    QString error() const;
    quint16 port() const;
    QUrl url(const QString& pathAndQuery = QStringLiteral("/")) const;
    void trustForProcess() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace tallisk::test
