/*
 * Runs the local backend as a command-line process: it reads the options, builds the backend over
 * the data folder, starts it on the port and hands control to Qt's event loop. Messages go to
 * stderr. A bad command line ends with code 2, a failure while starting with code 1.
 */
#include "localbackend/local_backend.h"

#include "utils/files/atomic_file.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tallisk-backend"));
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("data"), QStringLiteral("Folder for the database, settings and stored objects."), QStringLiteral("dir")});
    parser.addOption({QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (0: a free one)."), QStringLiteral("port"), QStringLiteral("0")});
    parser.addOption({QStringLiteral("port-file"), QStringLiteral("File that receives the chosen port."), QStringLiteral("file")});
    // Ends the process by itself for --help and for unknown options, so the code below sees only
    // options that were declared.
    parser.process(app);
    if (!parser.isSet(QStringLiteral("data"))) {
        std::fprintf(stderr, "tallisk-backend: --data <dir> is required\n");
        return 2;
    }
    bool ok = false;
    const uint port = parser.value(QStringLiteral("port")).toUInt(&ok);
    // toUInt() already fails on text and negative numbers. The upper bound guards the cast to
    // quint16 below, which would turn 70000 into 4464.
    if (!ok || port > 65535) {
        std::fprintf(stderr, "tallisk-backend: invalid --port\n");
        return 2;
    }
    try {
        tallisk::localbackend::LocalBackendOptions options;
        options.dataDir = parser.value(QStringLiteral("data"));
        tallisk::localbackend::LocalBackend backend(options);
        // The first line tells a new user where the code for signing up is.
        if (backend.firstInviteCodeUsed())
            std::fprintf(stderr, "[backend] the invite code in %s (\"invite_code\") has been used\n", qPrintable(backend.settingsPath()));
        else
            std::fprintf(stderr, "[backend] invite code for signing up: %s (also in %s, \"invite_code\")\n", qPrintable(backend.firstInviteCode()),
                         qPrintable(backend.settingsPath()));
        backend.start(quint16(port));
        // Must follow start(): with port 0 the number is known only once the system has chosen it.
        // The atomic write keeps a waiting program from reading half a number.
        if (parser.isSet(QStringLiteral("port-file"))) {
            if (!tallisk::writeFileAtomically(parser.value(QStringLiteral("port-file")), QByteArray::number(backend.port()))) {
                std::fprintf(stderr, "tallisk-backend: cannot write the port file\n");
                return 1;
            }
        }
        std::fprintf(stderr, "[backend] listening on %s\n", qPrintable(backend.url()));
        std::fprintf(stderr, "[backend] mails (a sign-up's confirmation link, sign-in codes) go to %s/mail.jsonl\n", qPrintable(options.dataDir));
        return app.exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tallisk-backend: %s\n", e.what());
        return 1;
    }
}
