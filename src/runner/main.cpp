#include "main.h"
#include "runner/termination_signals.h"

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
    QApplication::setOrganizationName(QStringLiteral("Tallisk"));
    QApplication::setApplicationVersion(QString::fromLatin1(tallisk::appVersion()));

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Tallisk"));
    tallisk::closeOnTerminationSignals(window);
    if (auto code = tallisk::appMain(QApplication::arguments(), window))
        return *code;
    const int rc = app.exec();
    tallisk::appShutdown();
    return rc;
}
