#pragma once

#include "test_paths.h"
#include "tests/support/async_test.h"
#include "utils/json.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtCore/QString>

namespace tallisk::test {

// The backend program on a data folder, as scripts/run starts it.
struct BackendProgram {
    QProcess process;
    QString log;

    bool start(const QString& dataDir)
    {
        const QString portFile = dataDir + QStringLiteral("/port");
        QFile::remove(portFile);
        process.start(tallisk::test::binaryDir() + QStringLiteral("/bin/tallisk-backend"),
                      {QStringLiteral("--data"), dataDir, QStringLiteral("--port-file"), portFile});
        const bool up = waitUntil([&] { return QFile(portFile).size() > 0 || process.state() == QProcess::NotRunning; }, 20000, 0)
                        && process.state() == QProcess::Running;
        QFile f(portFile);
        if (up && f.open(QIODevice::ReadOnly))
            url = QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(f.readAll().trimmed());
        return up && !url.isEmpty();
    }
    QString firstLogLine()
    {
        waitUntil([&] {
            log += QString::fromLocal8Bit(process.readAllStandardError());
            return log.contains(u'\n');
        }, 10000, 0);
        return log.section(u'\n', 0, 0);
    }
    void stop()
    {
        process.terminate();
        if (!process.waitForFinished(10000))
            process.kill();
        process.waitForFinished();
    }
    ~BackendProgram() { stop(); }
    // The key a deployment gives the application, from the backend's settings in dataDir.
    QString anonKey(const QString& dataDir) const
    {
        QFile f(dataDir + QStringLiteral("/settings.json"));
        const std::optional<Json> settings = f.open(QIODevice::ReadOnly) ? tryParseJson(f.readAll()) : std::nullopt;
        return settings && settings->is_object() ? jsonString(*settings, "anon_key") : QString();
    }

    // Opens the link of the last sign-up mail to the address, as its reader does in a browser;
    // true once the backend answered it.
    static bool confirmSignUp(const QString& dataDir, const QString& email)
    {
        QFile f(dataDir + QStringLiteral("/mail.jsonl"));
        QString link;
        if (f.open(QIODevice::ReadOnly))
            for (const QByteArray& line : f.readAll().trimmed().split('\n'))
                if (const std::optional<Json> mail = tryParseJson(line); mail && jsonString(*mail, "to") == email && jsonString(*mail, "type") == QLatin1String("signup"))
                    link = jsonString(*mail, "link");
        if (link.isEmpty())
            return false;
        QNetworkAccessManager net;
        // The account is made by the link itself; where it leads afterwards is the browser's.
        QNetworkRequest request{QUrl(link)};
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = net.get(request);
        const bool done = waitUntil([&] { return reply->isFinished(); }, 15000, 0);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const bool made = done && status == 303 && !reply->rawHeader("Location").contains("error=");
        reply->deleteLater();
        return made;
    }

    QString url;
};


} // namespace tallisk::test
