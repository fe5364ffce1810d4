#include "main.h"
#include "app/state/app_language.h"
#include "runner/single_instance.h"
#include "runner/termination_signals.h"
#include "utils/files/user_file_save.h"
#include "utils/i18n/i18n.h"
#include "utils/shell/process_tree.h"
#include "webview/webview_plugin.h"

#include <QtCore/QDir>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QMessageBox>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#if defined(Q_OS_WIN)
#include "runner/command_line_win.h"
#include "runner/crash_capture_win.h"
#include "runner/crash_collection_win.h"
#include "runner/engine_project_win.h"
#include "runner/engine_window_win.h"
#include "runner/single_instance_win.h"

#include <windows.h>

#include <objbase.h>

#include <string>
#include <vector>
#endif

namespace {

void nameTheApplication()
{
    QApplication::setApplicationName(QStringLiteral("Tallisk"));
    QApplication::setApplicationVersion(QString::fromLatin1(tallisk::appVersion()));
    QApplication::setOrganizationName(QStringLiteral("Tallisk"));
}

// The application in its main window, until it ends. `host` makes the window the user sees
// from the Qt main window; false ends here with 1. `launch`: the arguments the user gave,
// without the program; the files and folders among them open once start-up is done.
// `arguments`: the whole command line as the application reads it (the program first).
int runApplication(QApplication& app, const QStringList& arguments, const QStringList& launch, const std::function<bool(QMainWindow&)>& host,
                   const std::function<void(QMainWindow&, tallisk::AppMain&)>& running)
{
    // The window's close button asks, hides to the tray or quits; quitting ends the event loop
    // once its clean-up is done.
    QApplication::setQuitOnLastWindowClosed(false);
    // Helpers orphaned by the installers and tools we start stay ours to end.
    tallisk::adoptOrphanedDescendants();
    tallisk::spawnDetached(tallisk::endTreesOfEndedApplications(), "process tree");
#ifdef Q_OS_UNIX
    tallisk::letWritesPastTheFileSizeLimitFail();
#endif

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Tallisk"));
    if (host && !host(window))
        return 1;
    // Declared after the window and the application: destroyed first, with every service.
    tallisk::AppMain appMain(arguments, window);
    if (running)
        running(window, appMain);
    appMain.openArguments(launch);
    QObject::connect(&appMain, &tallisk::AppMain::finished, &app, [](int code) { QCoreApplication::exit(code); });
    tallisk::closeOnTerminationSignals(window, [&appMain] { appMain.requestQuit(); });
    // Start-up runs inside the event loop, so that its end (a hand-over) can end the loop.
    QTimer::singleShot(0, &appMain, [&appMain] { appMain.start(); });
    return app.exec();
}

// A start that could not hand over its arguments, or read them, whatever the system.
constexpr int kArgumentsTooLarge = 4;
constexpr int kArgumentsUnreadable = 5;

// Why a start ends without a window, in the interface language; the box's closing ends the run.
tallisk::Task<void> tellWhyItEnds(int code, QString detail)
{
    using tallisk::I;
    try {
        co_await tallisk::AppLanguageStore::ensureInitialized();
    } catch (...) {
        // The default language's texts still show.
    }
    const QString text = code == tallisk::SingleInstance::kNoAnswer
        ? I(QStringLiteral("Tallisk is already running but does not answer. Close it, or end it if it hangs, then start Tallisk again."))
        : code == kArgumentsTooLarge
        ? I(QStringLiteral("Tallisk is already running, and what this start names is too long to hand to it. Open the files from Tallisk instead."))
        : code == kArgumentsUnreadable
        ? I(QStringLiteral("Tallisk cannot open what this start names: a name holds characters that are not valid text. Rename the file, then open it again."))
        : I(QStringLiteral("Tallisk cannot start: {reason}"), {{QStringLiteral("reason"), detail}});
    std::fprintf(stderr, "tallisk: %s\n", qPrintable(text));
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tallisk"), text, QMessageBox::Ok);
    box->setTextFormat(Qt::PlainText); // the reason may name a folder
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, qApp, [code] { QCoreApplication::exit(code); });
    box->open();
}

int endWithoutWindow(QApplication& app, int code, const QString& detail)
{
    QApplication::setQuitOnLastWindowClosed(false);
    QTimer::singleShot(0, &app, [code, detail] { tallisk::spawnDetached(tellWhyItEnds(code, detail), "start refused"); });
    return app.exec();
}

} // namespace

#if defined(Q_OS_WIN)

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    using namespace tallisk;
    prepareConsole();
    startCrashCapture();
    int unreadable = 0;
    std::vector<std::string> arguments = absoluteArguments(readUtf8Arguments(&unreadable));
    QStringList launch;
    for (const std::string& a : arguments)
        launch << QString::fromStdString(a);
    std::optional<int> refused;
    if (unreadable > 0)
        refused = kUnreadableArguments;
    else if (!wantsNewInstance(arguments)) {
        refused = claimSingleInstance(arguments);
        if (refused == 0)
            return 0;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    EngineProject project = makeEngineProject(programFolder(), L"data", std::move(arguments));

    // Qt reads the command line itself; argv only has to be well-formed.
    std::string program = wideToUtf8(executableFileName().c_str());
    int argc = 1;
    char* argv[] = {program.data(), nullptr};
    scrubEngineStartup(argc, argv);
    QApplication app(argc, argv);
    nameTheApplication();
    static_assert(kInstanceNoAnswer == SingleInstance::kNoAnswer && kInstanceArgumentsTooLarge == kArgumentsTooLarge
                  && kUnreadableArguments == kArgumentsUnreadable);
    if (refused)
        return endWithoutWindow(app, *refused, QStringLiteral("the instance lock cannot be made"));
    std::unique_ptr<EngineWindow> frame;
    bool created = false;
    const int code = runApplication(
        app, QApplication::arguments(), launch,
        [&](QMainWindow& window) {
            frame = std::make_unique<EngineWindow>(std::move(project), window);
            created = frame->createNativeWindow(L"Tallisk", {10, 10}, {1280, 720});
            return created;
        },
        [&](QMainWindow&, AppMain& appMain) {
            // Libraries loaded with the UI may have put a filter of their own in place.
            installCrashFilter();
            frame->setQuitOnDestroy(true);
            frame->setOnArguments([&appMain](const QStringList& forwarded) { appMain.openArguments(forwarded); });
        });
    // The frame goes before the Qt window it holds.
    frame.reset();
    if (created)
        CoUninitialize();
    return code;
}

#else

namespace {

void bringForward(QMainWindow& window)
{
    window.showNormal();
    window.raise();
    window.activateWindow();
}

} // namespace

int main(int argc, char** argv)
{
    // Answer --version before the UI engine starts: it needs no display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Tallisk %s\n", tallisk::appVersion());
            return 0;
        }
    }

    // Qt 6.4's GStreamer player crashes while it is made when the system lacks some of the
    // elements it wants; the FFmpeg backend comes with Qt's multimedia module. A backend the
    // user names still wins.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    tallisk::scrubEngineStartup(argc, argv);
    const std::optional<QStringList> userArguments = tallisk::SingleInstance::commandLineArguments(argc, argv);
    // Qt reads options of its own (-style, -session, -reverse, ...) out of what it is given: the
    // user's arguments are read above, so a file named after the option still opens.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);
    nameTheApplication();
    if (!userArguments)
        return endWithoutWindow(app, kArgumentsUnreadable, {});
    // Names are made absolute against the folder this start was given: a later look at them,
    // or the running instance they are handed to, has another one.
    const QStringList given = tallisk::SingleInstance::handOverArguments(*userArguments, QDir::currentPath());
    std::unique_ptr<tallisk::SingleInstance> instance;
    if (!tallisk::SingleInstance::wantsNewInstance(given)) {
        instance = std::make_unique<tallisk::SingleInstance>(tallisk::SingleInstance::defaultFolder());
        if (const std::optional<int> code = instance->claim(given))
            return *code == 0 ? 0 : endWithoutWindow(app, *code, instance->errorText());
    }
    return runApplication(app, QStringList{QApplication::arguments().value(0)} + *userArguments, given, {}, [&](QMainWindow& window, tallisk::AppMain& appMain) {
        if (instance)
            QObject::connect(instance.get(), &tallisk::SingleInstance::activated, &window,
                             [&window, &appMain](const QStringList& forwarded) {
                                 bringForward(window);
                                 appMain.openArguments(forwarded);
                             });
    });
}

#endif
