// The application at rest: signed in against the local backend (run as a process of its own, so
// its memory is not counted), one conversation with a short history open, and beside it a
// workspace of an editor with one file and a browser tab, nothing running. Reports the resident
// set and its largest mappings (failing above TALLISK_IDLE_RSS_LIMIT_MB, 120 MB unless set), and
// for the editor shown, then with the caret in it, and then the browser tab shown, the CPU ticks
// of this process and of the
// web engine's processes over 30 s of idling and the engine's proportional set, each beside its
// target. It runs offscreen unless
// QT_QPA_PLATFORM says otherwise; under a display server, as a desktop session runs it
// (QT_QPA_PLATFORM=xcb xvfb-run -a build/bench/bench_idle_memory), what the windowing system loads
// is counted too.
#include "bench_wait.h"
#include "main.h"

#include "app/auth_scope.h"
#include "app/coding/editor/cc_code_editor_controller.h"
#include "app/coding/editor/cc_code_editor_page.h"
#include "app/coding/editor/cc_themed_monaco_editor.h"
#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_text_field.h"
#include "app/dodedov_chat/dodedov_chat_repository_provider.h"
#include "app/login/login_page.h"
#include "app/main_page/main_page.h"
#include "app/qv_app.h"
#include "app/router/app_router.h"
#include "app/state/auth/session_store_providers.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "services/sync/dodedov_chat/dodedov_chat_repository.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "types/message.h"
#include "utils/json.h"
#include "utils/state/state_container.h"
#include "webview/webview_controller.h"
#include "webview/webview_surface.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QStackedWidget>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>

#include <unistd.h>

using namespace tallisk;

namespace {

// Points at the temporary directory that main owns. It is set before the benchmarks run and that
// directory outlives them, so nothing here frees it.
QTemporaryDir* g_root = nullptr;

// False means the time ran out. Most callers throw then, but the waits for the first route, the
// install question and the exit code ignore it and let the run go on.
template <typename Pred>
bool spinUntil(Pred pred, int timeoutMs)
{
    return bench::waitUntil(pred, timeoutMs);
}

// Holds the task for the whole wait and asks for its result only once it is done; a timeout throws
// instead.
template <typename T>
T await(Task<T> task, int timeoutMs = 30000)
{
    if (!spinUntil([&] { return task.isDone(); }, timeoutMs))
        throw std::runtime_error("timed out");
    return task.result();
}

// For a Task<void> overload resolution prefers this plain function to the template above.
void await(Task<void> task, int timeoutMs = 30000)
{
    if (!spinUntil([&] { return task.isDone(); }, timeoutMs))
        throw std::runtime_error("timed out");
    task.result();
}

// The field name must include its colon: from "VmRSS:   123456 kB" the call with "VmRSS:" cuts the
// name, trims and returns 123456. The unit is dropped, so a line without one, such as "Threads:",
// works too. A missing line or unreadable file gives -1.
qint64 statusKb(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// The resident kilobytes of each mapping name (anonymous mappings and the heap apart).
std::multimap<qint64, QByteArray, std::greater<>> residentParts()
{
    QFile f(QStringLiteral("/proc/self/smaps"));
    // Sums by name first, because one library is mapped in several pieces and each piece has a
    // block of its own in smaps.
    std::map<QByteArray, qint64> byName;
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // Carries the name from a mapping's header line down to the Rss line of the same block.
    QByteArray name;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        // A header line starts with an address range such as 7f10-7f20, an attribute line with a
        // word ending in a colon; the hyphen without a final colon tells them apart.
        const QByteArray first = line.left(line.indexOf(' '));
        if (first.contains('-') && !first.endsWith(':')) {
            // The header holds range, permissions, offset, device and inode, then a path if there
            // is one. So the path is the sixth part, and a header of five parts is an anonymous
            // mapping.
            const QList<QByteArray> parts = line.simplified().split(' ');
            name = parts.size() >= 6 ? parts[5] : QByteArray("[anon]");
        } else if (line.startsWith("Rss:")) {
            byName[name] += line.mid(4).trimmed().split(' ').value(0).toLongLong();
        }
    }
    // Keyed by size in descending order, so a caller can stop after the largest. A multimap keeps
    // two names that happen to have the same size.
    std::multimap<qint64, QByteArray, std::greater<>> out;
    for (const auto& [n, kb] : byName)
        out.emplace(kb, n);
    return out;
}

// User and system CPU ticks of one process, from its stat line (after the name in parentheses).
qint64 cpuTicks(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    // A process that has gone by now counts as 0 ticks.
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = f.readAll();
    // The name may itself hold spaces and parentheses, so the split starts after the last closing
    // one. Skipping that and the space behind it puts the process state at index 0.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // With the state at index 0, user time is at 11 and system time at 12, both in clock ticks.
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : 0;
}

// Cuts the stat line as cpuTicks does; the parent follows the state, so "70 (a b) S 42 ..." gives
// 42. A process that has gone gives -1, which matches no process in engineProcesses.
qint64 parentOf(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = f.readAll();
    return line.mid(line.lastIndexOf(')') + 2).split(' ').value(1).toLongLong();
}

// The web engine's processes: every descendant of this one but the backend.
QList<qint64> engineProcesses(qint64 backendPid)
{
    QList<qint64> all;
    // Entries of /proc that are not numbers convert to 0 and are dropped by the test for a
    // positive pid.
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs))
        if (const qint64 pid = name.toLongLong(); pid > 0)
            all << pid;
    QSet<qint64> ours{QCoreApplication::applicationPid()};
    // Repeats until a pass adds nothing, because a child can come before its parent in the list.
    // If 50 is a child of 90 and 90 a child of this process, the first pass adds 90 and the second
    // adds 50.
    for (bool grew = true; grew;) {
        grew = false;
        // The backend's own children stay out as well, since its pid never enters the set.
        for (qint64 pid : std::as_const(all))
            if (!ours.contains(pid) && pid != backendPid && ours.contains(parentOf(pid))) {
                ours.insert(pid);
                grew = true;
            }
    }
    // This process only seeded the search; measureIdle reports its CPU time and memory apart from
    // the engine's.
    ours.remove(QCoreApplication::applicationPid());
    return ours.values();
}

// Reads like statusKb, but for another process and from totals the kernel has already summed over
// its mappings. Failure gives 0 and not -1, so a process that ends meanwhile does not lower the
// caller's sums.
qint64 rollupKb(qint64 pid, const char* field)
{
    QFile f(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

// The arguments are separated by zero bytes and left that way, as isRenderer only searches for
// substrings. Empty if the process has gone.
QByteArray commandLine(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Renderers are forked by the engine's sandboxed zygote and keep its command line.
bool isRenderer(qint64 pid)
{
    // Looks at the parent's command line, not the process's own, because a forked child shows the
    // same one as the zygote. Children of a zygote started with --no-zygote-sandbox are not
    // counted.
    const QByteArray parent = commandLine(parentOf(pid));
    return parent.contains("--type=zygote") && !parent.contains("--no-zygote-sandbox");
}

// The length also sets how fine the CPU figure is: at 100 ticks a second, 0.5 % of a core over 30
// s is 15 ticks, and a much shorter window would leave too few to tell apart.
constexpr int kIdleMs = 30000;
// These targets are only printed beside the measured values. Missing one does not fail the run,
// unlike the resident set limit in the benchmark below.
constexpr double kIdleCpuTargetPercent = 0.5;
constexpr double kEngineTargetMb = 300;
constexpr double kMainTargetMb = 250;

// Idles for kIdleMs and reports the share of one core this process and the engine's took, and
// the memory of both, each beside its target.
void measureIdle(benchmark::State& state, const char* phase, qint64 backendPid, const QList<QWidget*>& views)
{
    // Taken before the idling starts, so it shows the page states with which the phase began.
    QStringList states;
    for (QWidget* view : views)
        states << (view ? view->objectName() + u' ' + view->property("pageLifecycle").toString() : QStringLiteral("(no view)"));
    const qint64 self = QCoreApplication::applicationPid();
    // The same list serves both tick readings. A process that starts in between would otherwise
    // add all its CPU time without a reading from before.
    QList<qint64> engine = engineProcesses(backendPid);
    auto engineTicks = [&] {
        qint64 sum = 0;
        for (qint64 pid : std::as_const(engine))
            sum += cpuTicks(pid);
        return sum;
    };
    const qint64 selfBefore = cpuTicks(self);
    const qint64 engineBefore = engineTicks();
    bench::idleFor(kIdleMs);
    const double perSecond = double(sysconf(_SC_CLK_TCK));
    // The tick difference over ticks per second gives CPU seconds, which are then divided by the
    // idle time: 30 ticks at 100 a second are 0.3 s, and over 30 s that is 1 % of one core.
    const double selfPercent = 100.0 * double(cpuTicks(self) - selfBefore) / perSecond / (kIdleMs / 1000.0);
    const double enginePercent = 100.0 * double(engineTicks() - engineBefore) / perSecond / (kIdleMs / 1000.0);
    // Listed again for the memory figures, as processes may have come or gone while idling. This
    // must stay below the second engineTicks call, which reads the same variable.
    engine = engineProcesses(backendPid);
    qint64 pss = 0, rss = 0;
    int renderers = 0;
    for (qint64 pid : std::as_const(engine)) {
        // PSS divides a shared page among the processes that map it, so it can be added up. The
        // RSS sum counts such a page once per process and is printed only for comparison.
        pss += rollupKb(pid, "Pss:");
        rss += rollupKb(pid, "Rss:");
        renderers += isRenderer(pid) ? 1 : 0;
    }
    const double mainMb = double(statusKb("VmRSS:")) / 1024.0;
    const std::string p(phase);
    // The phase is part of the counter's name, so the three phases of one run do not overwrite
    // each other.
    state.counters[p + "_cpu_pct"] = selfPercent + enginePercent;
    state.counters[p + "_engine_pss_mb"] = double(pss) / 1024.0;
    std::fprintf(stderr,
                 "%s, idle %d s: CPU %.2f %% of a core (this process %.2f %%, engine %.2f %%; target under %.1f %%)\n"
                 "  pages: %s\n"
                 "  main process %.0f MB RSS (target under %.0f MB); engine %lld processes, %d renderers, %.0f MB PSS (target under %.0f MB), %.0f MB RSS summed\n",
                 phase, kIdleMs / 1000, selfPercent + enginePercent, selfPercent, enginePercent, kIdleCpuTargetPercent, qPrintable(states.join(QStringLiteral(", "))), mainMb, kMainTargetMb,
                 qint64(engine.size()), renderers, double(pss) / 1024.0, kEngineTargetMb, double(rss) / 1024.0);
}

// A page as a browser tab shows one: text, a form, a picture.
const char kBrowserPage[] = "<!doctype html><html><head><title>Notes</title></head><body><h1>Release notes</h1>"
                            "<p>Everything that changed since the last version, by area.</p><form><input name=q placeholder=Search>"
                            "<textarea>draft</textarea></form><svg width=120 height=60><rect width=120 height=60 fill=teal /></svg></body></html>";

// Runs the backend as a child process for as long as the object lives. The constructor returns
// only when the port is known, so url and anonKey can be used at once.
struct Backend {
    QProcess process;
    QString url;
    QString anonKey;

    explicit Backend(const QString& dataDir)
    {
        // Found relative to the benchmark's own executable, so the working directory does not
        // matter.
        const QString binary = QCoreApplication::applicationDirPath() + QStringLiteral("/../bin/tallisk-backend");
        const QString portFile = dataDir + QStringLiteral("/port");
        QDir().mkpath(dataDir);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(binary, {QStringLiteral("--data"), dataDir, QStringLiteral("--port-file"), portFile});
        if (!process.waitForStarted(10000))
            throw std::runtime_error("cannot start " + binary.toStdString());
        // A port file with content is the sign that the backend is up. QFileInfo is built anew for
        // each check because it caches the size. If this throws, the destructor does not run, but
        // QProcess kills the child when the member is destroyed.
        if (!spinUntil([&] { return QFileInfo(portFile).size() > 0; }, 20000))
            throw std::runtime_error("the backend wrote no port");
        QFile port(portFile);
        port.open(QIODevice::ReadOnly);
        url = QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(port.readAll().trimmed());
        QFile settings(dataDir + QStringLiteral("/settings.json"));
        settings.open(QIODevice::ReadOnly);
        anonKey = QString::fromStdString(parseJson(settings.readAll()).value("anon_key", std::string()));
    }
    ~Backend()
    {
        // Asks the process to end and kills it after 5 s. The last wait collects a killed process
        // and returns at once if it has already finished.
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(5000);
    }
};

void signIn(AppMain& app, const QString& email, const QString& password)
{
    AppRouter* router = app.rootView()->router();
    // Goes on at whichever page the router reaches first, since only the login route needs the
    // form. A timeout is not checked here; the wait for the main page below catches it.
    spinUntil([&] { return router->location() == QLatin1String("/login") || router->location() == QLatin1String("/"); }, 20000);
    if (router->location() == QLatin1String("/login")) {
        auto* login = qobject_cast<LoginPage*>(router->currentPage());
        if (!login)
            throw std::runtime_error("no sign-in page");
        login->setQrMode(false);
        login->email()->setText(email);
        login->password()->setText(password);
        login->submit();
    }
    // The outcome of submit() is not looked at; the main page appearing is what counts as signed
    // in.
    if (!spinUntil([&] { return app.rootView()->findChild<MainPage*>() != nullptr; }, 30000))
        throw std::runtime_error("the main page did not open");
    // The first main page asks whether to install the work environment: not now.
    AppDialogRoute* question = nullptr;
    // The dialog may come late or not at all, so after 10 s without one the function goes on.
    spinUntil([&] {
        for (AppDialogRoute* d : app.rootView()->window()->findChildren<AppDialogRoute*>())
            if (d->isVisible())
                question = d;
        return question != nullptr;
    }, 10000);
    // The button is found by its visible label, so this text must match the dialog's. If none
    // matches, nothing is clicked and the dialog stays open.
    if (question)
        for (AppActionButton* b : question->findChildren<AppActionButton*>())
            if (b->text() == QStringLiteral("暂不安装"))
                b->click();
}

// userId is taken by value so that it lives in the coroutine across its suspensions. The container
// is a reference and must outlive the task, which the caller ensures by awaiting it on the spot.
Task<QString> openConversation(StateContainer& c, QString userId)
{
    std::shared_ptr<DodedovChatRepository> repo = c.read(dodedovChatRepositoryProvider);
    const ConversationEntity e = co_await repo->create(std::nullopt, userId);
    QList<MessagePtr> history;
    // Six rounds make twelve messages in one chain: each answer names its question as parent, and
    // each question the answer before it. The first question has no parent.
    for (int i = 0; i < 6; ++i) {
        auto q = std::make_shared<UserMessage>(QStringLiteral("Question %1: how do I list the files of a folder, newest first?").arg(i));
        auto a = std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{QStringLiteral(
            "Use `ls -lt`.\n\n```bash\nls -lt ~/Documents | head\n```\n\nThe **-t** flag sorts by modification time; add `-r` to reverse it.")}});
        if (!history.isEmpty())
            q->parentUuid = history.last()->uuid;
        a->parentUuid = q->uuid;
        history << q << a;
    }
    // Without a store the conversation is still created and returned, just with no history.
    if (std::shared_ptr<SessionStore> store = c.read(dodedovChatSessionStoreProvider))
        co_await store->appendEntries(e.id, history);
    co_return e.id;
}

void BM_IdleWithOneConversation(benchmark::State& state)
{
    for (auto _ : state) {
        // Declared before the app's block, so the backend is stopped only after the app has been
        // destroyed.
        Backend backend(g_root->filePath(QStringLiteral("backend")));
        const QString email = QStringLiteral("idle@example.test");
        const QString password = QStringLiteral("password-1");
        QString userId;
        {
            // A client of its own creates the account and signs out again, so that the app then
            // signs in through its login page.
            BackendClient signup(BackendConfig{backend.url, backend.anonKey});
            const std::optional<BackendSession> s = await(signup.auth().signUp(email, password));
            if (!s)
                throw std::runtime_error("sign-up failed");
            userId = s->userId();
            await(signup.auth().signOut());
        }
        // Set here and not in main because the port and key are known only once the backend runs;
        // the app is built after them.
        qputenv("TALLISK_BACKEND_URL", backend.url.toUtf8());
        qputenv("TALLISK_BACKEND_ANON_KEY", backend.anonKey.toUtf8());

        QMainWindow window;
        window.setWindowTitle(QStringLiteral("Tallisk"));
        // Declared outside the app's block, like the window, because the finished handler writes
        // to it by reference.
        std::optional<int> exitCode;
        {
            AppMain app(QApplication::arguments(), window);
            QObject::connect(&app, &AppMain::finished, [&](int code) { exitCode = code; });
            app.start();
            if (!spinUntil([&] { return app.startupDone(); }, 30000))
                throw std::runtime_error("start-up did not finish");
            window.resize(1280, 800);
            signIn(app, email, password);
            const QString id = await(openConversation(app.authScope()->container(), userId));
            AppRouter* router = app.rootView()->router();
            router->go(QStringLiteral("/c/") + id);
            if (!spinUntil([&] { return router->location() == QStringLiteral("/c/") + id; }, 20000))
                throw std::runtime_error("the conversation did not open: " + router->location().toStdString());
            // Idle: what start-up and opening the conversation started settles first.
            bench::idleFor(int(state.range(0)));
            // Read before the workspace exists, so these figures cover only the app with its
            // conversation. The peak is the highest value since the process started and so
            // includes start-up.
            const qint64 rss = statusKb("VmRSS:");
            const qint64 peak = statusKb("VmHWM:");
            state.counters["rss_mb"] = double(rss) / 1024.0;
            state.counters["peak_mb"] = double(peak) / 1024.0;
            state.counters["threads"] = double(statusKb("Threads:"));
            int shown = 0;
            std::fprintf(stderr, "idle resident set: %lld kB (peak %lld kB); largest parts:\n", rss, peak);
            for (const auto& [kb, name] : residentParts()) {
                if (++shown > 20)
                    break;
                std::fprintf(stderr, "  %8lld kB  %s\n", kb, name.constData());
            }
            // Text that is not a number converts to 0, and any resident set is above that.
            const double limit = qEnvironmentVariableIsSet("TALLISK_IDLE_RSS_LIMIT_MB") ? qEnvironmentVariable("TALLISK_IDLE_RSS_LIMIT_MB").toDouble() : 120.0;
            state.counters["limit_mb"] = limit;
            // Marks the run as failed but does not leave the function, so the phases below are
            // still measured.
            if (double(rss) / 1024.0 > limit)
                state.SkipWithError("the idle resident set is above the limit");
            // The workspace: one file in the editor, a browser tab behind it.
            QStackedWidget workspace;
            // A window of its own. The stack shows one child at a time, so changing the current
            // widget hides the editor and shows the tab, or the reverse.
            workspace.resize(700, 800);
            QString file;
            // 400 functions of three lines each, the blank one included, make 1200 lines. arg()
            // fills each %1 with the same number.
            for (int i = 0; i < 400; ++i)
                file += QStringLiteral("def step_%1(values):\n    return [v * %1 for v in values if v > %1]\n\n").arg(i);
            ThemedMonacoEditor::Options options;
            options.initialText = file;
            options.language = QStringLiteral("python");
            bool editorReady = false;
            options.onReady = [&](CodeEditorController*) { editorReady = true; };
            auto* editor = new ThemedMonacoEditor(app.authScope()->container(), options);
            workspace.addWidget(editor);
            WebviewController browser;
            auto* tab = new WebviewSurface(browser, {});
            workspace.addWidget(tab);
            workspace.setCurrentWidget(editor);
            workspace.show();
            // The page is loaded while the tab is behind the editor, so the first phase measures a
            // hidden tab that has content.
            await(browser.initialize(), 60000);
            await(browser.loadStringContent(QString::fromLatin1(kBrowserPage)), 60000);
            if (!spinUntil([&] { return editorReady; }, 60000))
                throw std::runtime_error("the editor did not start");
            // The same settling time comes before each phase, so that the work of loading or
            // switching is not counted as idling.
            bench::idleFor(int(state.range(0)));
            measureIdle(state, "editor shown, browser tab hidden", backend.process.processId(), {editor->page()->widget(), tab->nativeView()});
            // As after opening a file: the caret in the editor, which has the keys.
            workspace.activateWindow();
            await(editor->controller()->focus(), 20000);
            bench::idleFor(int(state.range(0)));
            measureIdle(state, "editor focused, caret in it", backend.process.processId(), {editor->page()->widget(), tab->nativeView()});
            workspace.setCurrentWidget(tab);
            bench::idleFor(int(state.range(0)));
            measureIdle(state, "browser tab shown, editor hidden", backend.process.processId(), {editor->page()->widget(), tab->nativeView()});
            // The browser is disposed of while the app still runs. After quit() the wait gives the
            // app time to report that it has finished before it is destroyed.
            await(browser.dispose(), 20000);
            app.quit();
            spinUntil([&] { return exitCode.has_value(); }, 20000);
        }
    }
}
// Argument: how long the app idles before the measure, in ms.
BENCHMARK(BM_IdleWithOneConversation)->Arg(8000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // A fresh home: the app's folders, settings and stores start empty, as on a first start.
    QTemporaryDir root;
    // Must be set before the benchmarks run, as the body takes the backend's folder from it.
    g_root = &root;
    // Set before QApplication exists, so that nothing has looked up the real folders yet. Each
    // variable gets a folder named after it in lower case, such as xdg_data_home.
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        qputenv(v, root.path().toUtf8() + '/' + QByteArray(v).toLower());
    qputenv("XDG_RUNTIME_DIR", root.path().toUtf8() + "/runtime");
    QDir().mkpath(root.path() + QStringLiteral("/runtime"));
    // The runtime directory has to be accessible to its owner alone; Qt checks its permissions.
    QFile::setPermissions(root.path() + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The engine's sandbox refuses to run as root.
    if (geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tallisk"));
    QApplication::setOrganizationName(QStringLiteral("Tallisk"));
    // The benchmark's windows go away while it still has work to do, and closing the last one must
    // not end the application.
    QApplication::setQuitOnLastWindowClosed(false);
    // Runs after QApplication, which has by then taken Qt's own options out of the argument list.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
