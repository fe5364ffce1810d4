#pragma once

// Serves bare repositories over smart HTTP with git's own CGI program, on a loopback server of
// the test. Header-only. The CGI runs inside the server's handler, so a fetch holds the event
// loop for as long as git answers one request.
#include "tests/support/loopback_http_server.h"

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>

namespace tallisk::test {

inline HttpReply runGitHttpBackend(const QString& projectRoot, const RecordedRequest& request)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("GIT_PROJECT_ROOT", projectRoot);
    env.insert("GIT_HTTP_EXPORT_ALL", "1");
    env.insert("REQUEST_METHOD", request.method);
    env.insert("PATH_INFO", request.path);
    env.insert("QUERY_STRING", request.query);
    env.insert("CONTENT_TYPE", QString::fromLatin1(request.header("content-type")));
    env.insert("CONTENT_LENGTH", QString::number(request.body.size()));
    if (const QByteArray encoding = request.header("content-encoding"); !encoding.isEmpty())
        env.insert("HTTP_CONTENT_ENCODING", QString::fromLatin1(encoding));
    if (const QByteArray protocol = request.header("git-protocol"); !protocol.isEmpty())
        env.insert("GIT_PROTOCOL", QString::fromLatin1(protocol));
    QProcess cgi;
    cgi.setProcessEnvironment(env);
    cgi.start("git", {"http-backend"});
    cgi.write(request.body);
    cgi.closeWriteChannel();
    if (!cgi.waitForFinished(60000))
        return HttpReply::text(500, "git http-backend did not finish");
    const QByteArray out = cgi.readAllStandardOutput();
    const qsizetype split = out.indexOf("\r\n\r\n");
    if (split < 0)
        return HttpReply::text(500, "git http-backend: " + cgi.readAllStandardError());
    HttpReply reply;
    for (const QByteArray& line : out.left(split).split('\n')) {
        const QByteArray l = line.trimmed();
        const qsizetype colon = l.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = l.left(colon).trimmed();
        const QByteArray value = l.mid(colon + 1).trimmed();
        if (name.compare("Status", Qt::CaseInsensitive) == 0)
            reply.status = value.left(3).toInt();
        else
            reply.headers.append({name, value});
    }
    reply.pieces = {BodyPiece(out.mid(split + 4))};
    return reply;
}

// Routes for the bare repository projectRoot/<name>: fetches and clones, not pushes.
inline void serveGitRepository(LoopbackHttpServer& server, const QString& projectRoot, const QString& name)
{
    const auto handler = [projectRoot](const RecordedRequest& r) { return runGitHttpBackend(projectRoot, r); };
    server.route("GET", "/" + name + "/info/refs", handler);
    server.route("POST", "/" + name + "/git-upload-pack", handler);
}

} // namespace tallisk::test
