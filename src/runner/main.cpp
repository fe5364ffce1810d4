#include "main.h"
#include "runner/termination_signals.h"

#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMainWindow>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // Answer --version before the UI engine starts: it needs no display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Tallisk %s\n", tallisk::appVersion());
            return 0;
        }
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tallisk"));
    QApplication::setApplicationVersion(QString::fromLatin1(tallisk::appVersion()));
    QApplication::setOrganizationName(QStringLiteral("Tallisk"));
    // The window's close button asks, hides to the tray or quits; quitting ends the event loop
    // once its clean-up is done.
    QApplication::setQuitOnLastWindowClosed(false);

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Tallisk"));
    // Declared after the window and the application: destroyed first, with every service.
    tallisk::AppMain appMain(QApplication::arguments(), window);
    QObject::connect(&appMain, &tallisk::AppMain::finished, &app, [](int code) { QCoreApplication::exit(code); });
    tallisk::closeOnTerminationSignals(window, [&appMain] { appMain.quit(); });
    // Start-up runs inside the event loop, so that its end (a hand-over) can end the loop.
    QTimer::singleShot(0, &appMain, [&appMain] { appMain.start(); });
    return app.exec();
}
