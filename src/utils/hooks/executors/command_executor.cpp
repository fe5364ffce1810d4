#include "utils/hooks/executors/command_executor.h"
#include "utils/shell/owned_process.h"

#include "bootstrap/state.h"
#include "feature_flags.h"
#include "utils/async/completer.h"
#include "utils/async/serial_queue.h"
#include "utils/async/task_scope.h"
#include "utils/async/timeout.h"
#include "utils/exception_text.h"
#include "utils/hooks/async_hook_registry.h"
#include "utils/hooks/executors/sync_json_output.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_input.h"
#include "utils/i18n/i18n.h"
#include "utils/json.h"
#include "utils/shell/child_output.h"
#include "utils/shell/mingit_binary_manager.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/process_tree.h"
#include "utils/shell/session_environment.h"
#include "utils/shell/shell_command_text.h"
#include "utils/shell/shell_discovery.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QStringDecoder>
#include <QtCore/QTimer>

#include <cstdio>

namespace tallisk {

namespace {

// Hooks come in bursts (one per loaded instruction file, say). Each start, with its environment
// and its fork and exec, takes a turn of the loop of its own, so a burst never holds the loop up
// for all of them at once.
Task<void> startTurn()
{
    static SerialQueue turns;
    co_await turns.run([]() -> Task<void> { co_await sleepFor(0); });
}

// One hook process and what its output streams have told so far. Shared by the run and, once
// the hook went to the background, by the task that watches it.
struct HookProcess {
    OwnedProcess process;
    std::unique_ptr<ChildOutput> output;
    bool outputExceeded = false;
    qint64 pid = 0;
    QString command;
    QString hookName;
    HookEvent event = HookEvent::preToolUse;
    QString sessionId;
    bool asyncRewake = false;

    QStringDecoder outDecoder{QStringDecoder::Utf8};
    // Lenient: bytes that are not UTF-8 show as replacement characters.
    QStringDecoder errDecoder{QStringDecoder::Utf8};
    QString stdoutText;
    QString stderrText;
    bool stdoutInvalid = false;

    bool started = false;
    bool startFailed = false;
    QString startError;
    bool finished = false;
    int exitCode = 0;
    bool crashed = false; // ended by a signal: no exit code, so no verdict
    bool rewritten = false; // run as "bash <command>"
    bool treeEnding = false;

    PendingAsyncHookPtr entry; // set once the hook runs in the background
    bool firstLineDone = false;
    QString firstLine;
    bool detachRequested = false;
    int detachTimeoutMs = CommandHookExecutor::kDefaultDetachTimeoutMs;
    // The most a hook may ask for in the background: never longer than it was given to run.
    qint64 detachLimitMs = qint64(CommandHookExecutor::kDefaultTimeoutSeconds) * 1000;

    HookPromptRequester requester;
    // Configured to ask: its standard input stays open for the answers. Any other hook's
    // questions are taken as dismissed, its input having been closed after the payload.
    bool interactive = false;
    QString lineBuffer;
    QSet<QString> promptLines;
    SerialQueue prompts;

    std::optional<Completer<void>> waiter;
    QList<QMetaObject::Connection> connections;
    // Last: prompt answers still pending stop before the rest goes.
    TaskScope scope;

    ~HookProcess()
    {
        for (const auto& c : connections)
            QObject::disconnect(c);
        if (!process)
            return;
        // Never let QProcess's destructor wait for the child on this thread: the tree is ended
        // and the process reaped later.
        process->disconnect();
        letProcessTreeGo(process.release(), treeEnding ? pid : 0);
    }

    void wake()
    {
        if (waiter)
            waiter->complete();
    }

    // Waits for any news from the process, at most ms.
    Task<void> wait(int ms)
    {
        Completer<void> c;
        waiter = c;
        std::shared_ptr<void> timer = detail::startTimer(std::max(ms, 0), [c]() mutable { c.complete(); });
        co_await c.future();
        waiter.reset();
    }

    // The hook and every process it started, those that left its group included: asked to
    // stop, then killed after the grace.
    void endTree(std::chrono::milliseconds grace = kProcessTreeGrace)
    {
        if (pid <= 0 || treeEnding)
            return;
        treeEnding = true;
        spawnDetached(endProcessTree(pid, grace), "hook process tree");
    }

    void onStdout(const QByteArray& bytes)
    {
        const QString piece = outDecoder.decode(bytes);
        if (outDecoder.hasError())
            stdoutInvalid = true;
        if (piece.isEmpty())
            return;
        if (entry) {
            entry->stdoutText += piece;
            return;
        }
        stdoutText += piece;
        if (requester)
            takePromptLines(piece);
        if (!firstLineDone)
            checkFirstLine(piece);
    }

    void onStderr(const QByteArray& bytes)
    {
        appendStderr(errDecoder.decode(bytes));
    }
    // A character cut off at the end still shows: a byte that cannot continue it makes the
    // decoder give up the pending bytes as a replacement character (Qt 6.4 swallows that byte
    // too, later versions keep it).
    void endStderr()
    {
        QString tail = errDecoder.decode(QByteArrayView("\n", 1));
        if (tail.endsWith(QLatin1Char('\n')))
            tail.chop(1);
        appendStderr(tail);
    }
    void appendStderr(const QString& piece)
    {
        if (entry)
            entry->stderrText += piece;
        else
            stderrText += piece;
    }

    void takePromptLines(const QString& piece);
    void checkFirstLine(const QString& piece);
    // keepBuffered: a configured background hook, whose output so far is its own too.
    void registerEntry(bool keepBuffered)
    {
        auto e = std::make_shared<PendingAsyncHook>();
        e->id = QStringLiteral("async_hook_") + QString::number(processTreeProgram(pid));
        e->sessionId = sessionId;
        e->event = event;
        e->command = command;
        e->asyncRewake = asyncRewake;
        if (keepBuffered) {
            e->stdoutText = std::exchange(stdoutText, {});
            e->stderrText = std::exchange(stderrText, {});
        }
        entry = e;
        registerPendingAsyncHook(e);
    }
};

Task<void> answerPrompt(HookProcess* hp, HookPromptRequest request)
{
    const QString promptId = request.prompt;
    try {
        HookPromptRequester ask = hp->requester;
        const std::optional<QString> key = co_await ask(std::move(request));
        QProcess* p = hp->process.get();
        if (!p || p->state() == QProcess::NotRunning)
            co_return;
        if (!key) {
            p->closeWriteChannel();
            co_return;
        }
        p->write((encodeHookPromptResponse(promptId, *key) + QLatin1Char('\n')).toUtf8());
    } catch (...) {
        // Cancelled: the hook's run is over and hp is gone with it.
        if (isCancellation(std::current_exception()))
            throw;
        if (hp->process)
            hp->process->closeWriteChannel();
    }
}

// A line that puts a question or asks for the background is short; a longer one is only output,
// and is never parsed on the loop thread.
constexpr qsizetype kHookControlLineChars = 64 << 10;

void HookProcess::takePromptLines(const QString& piece)
{
    const qsizetype lastEnd = piece.lastIndexOf(QLatin1Char('\n'));
    if (lastEnd < 0) {
        // Past the length of a question the line is output: only its end is waited for.
        if (lineBuffer.size() <= kHookControlLineChars)
            lineBuffer += piece;
        return;
    }
    lineBuffer += piece.left(lastEnd);
    const QStringList lines = lineBuffer.split(QLatin1Char('\n'));
    lineBuffer = piece.mid(lastEnd + 1);
    for (const QString& line : lines) {
        if (line.size() > kHookControlLineChars)
            continue;
        std::optional<HookPromptRequest> request = parseHookPromptLine(line);
        if (!request)
            continue;
        promptLines.insert(line.trimmed());
        if (!interactive)
            continue;
        request->hookName = hookName;
        // One question at a time, in the order the lines came.
        scope.spawn([this, r = std::move(*request)] { return prompts.run([this, r] { return answerPrompt(this, r); }); }, "hook prompt");
    }
}

void HookProcess::checkFirstLine(const QString& piece)
{
    firstLine += piece;
    // Blank lines before it are no line of the answer; one pass, however many there are.
    qsizetype start = 0;
    qsizetype nl = firstLine.indexOf(QLatin1Char('\n'));
    while (nl >= 0 && QStringView(firstLine).mid(start, nl - start).trimmed().isEmpty()) {
        start = nl + 1;
        nl = firstLine.indexOf(QLatin1Char('\n'), start);
    }
    if (start > 0) {
        firstLine.remove(0, start);
        if (nl >= 0)
            nl -= start;
    }
    if (nl < 0) {
        if (firstLine.size() > kHookControlLineChars) {
            firstLineDone = true;
            firstLine.clear();
        }
        return;
    }
    firstLineDone = true;
    const QString line = firstLine.left(nl).trimmed();
    firstLine.clear();
    if (line.size() > kHookControlLineChars || !line.startsWith(QLatin1Char('{')))
        return;
    const std::optional<Json> parsed = tryParseJson(line.toUtf8());
    if (!parsed || !parsed->is_object())
        return;
    if (!asksOnlyToRunInBackground(*parsed, event))
        return;
    detachRequested = true;
    // A gate waits for its verdict: a hook that leaves gives none (see run). Its output may
    // echo what it judges, so the line need not be the hook's own.
    if (failedHookBlocks(event)) {
        wake();
        return;
    }
    if (const auto t = parsed->find("asyncTimeout"); t != parsed->end() && t->is_number_integer() && t->get<qint64>() > 0)
        detachTimeoutMs = int(std::min<qint64>({t->get<qint64>(), detachLimitMs, INT_MAX}));
    registerEntry(false);
    wake();
}

// Waits for the exit within ms; on time-out ends the hook's tree and records the kill.
Task<void> watchDetached(std::shared_ptr<HookProcess> hp, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!hp->finished) {
        const int left = ms - int(clock.elapsed());
        if (left <= 0) {
            hp->endTree();
            completePendingAsyncHook(hp->entry->id, -1, true);
            co_return;
        }
        co_await hp->wait(left);
    }
    completePendingAsyncHook(hp->entry->id, hp->exitCode);
}

Task<void> drainDetachedRegistered(std::shared_ptr<HookProcess> hp, int timeoutMs, QElapsedTimer sinceStart)
{
    co_await watchDetached(hp, timeoutMs - int(sinceStart.elapsed()));
}

Task<void> guardDetached(std::shared_ptr<HookProcess> hp, int detachTimeoutMs)
{
    co_await watchDetached(hp, detachTimeoutMs);
}

QString eventEnvName(HookEvent event)
{
    switch (event) {
    case HookEvent::sessionStart:
        return QStringLiteral("sessionstart");
    case HookEvent::setup:
        return QStringLiteral("setup");
    case HookEvent::cwdChanged:
        return QStringLiteral("cwdchanged");
    case HookEvent::fileChanged:
        return QStringLiteral("filechanged");
    default:
        return {};
    }
}

struct Launch {
    QString program;
    QStringList arguments;
    bool powershell = false;
    bool rewritten = false; // "bash " was put in front of the configured command
};

// A command that names a .sh script as the program, with or without arguments, runs through bash
// so the script needs no execute bit. Anything else (a cd first, an assignment, a wrapper such as
// timeout or env) is already a shell command of its own, and "bash " in front of it would run its
// first word as a script.
// The program a command names as its first word, quoted or bare; none when it starts otherwise.
std::optional<QString> programWordOf(const QString& command)
{
    const QString text = command.trimmed();
    if (text.startsWith(QLatin1Char('"')) || text.startsWith(QLatin1Char('\''))) {
        const qsizetype close = text.indexOf(text.front(), 1);
        if (close < 0 || (close + 1 < text.size() && !text.at(close + 1).isSpace()))
            return std::nullopt;
        return text.mid(1, close - 1);
    }
    static const QRegularExpression word(QStringLiteral("^[^\\s;&|<>()`\"']+(?=\\s|$)"));
    const QRegularExpressionMatch m = word.match(text);
    return m.hasMatch() ? std::optional<QString>(m.captured()) : std::nullopt;
}

bool runsAScriptPath(const QString& command)
{
    const std::optional<QString> program = programWordOf(command);
    return program && program->endsWith(QLatin1String(".sh")) && !program->contains(QLatin1Char('='));
}

// PowerShell answers a program it cannot find or run with exit 1, like any failing hook: so a
// program named by its path is looked at before starting, the rule bash's 126 and 127 give. A
// name PowerShell resolves itself (a cmdlet, a function) or a path built from variables is its own.
std::optional<QString> powershellProgramCannotStart(const QString& command, const QString& folder)
{
    QString text = command.trimmed();
    if (text.startsWith(QLatin1Char('&')))
        text = text.mid(1);
    const std::optional<QString> program = programWordOf(text);
    if (!program || program->contains(QLatin1Char('$')) ||
        !(program->contains(QLatin1Char('/')) || program->contains(QLatin1Char('\\'))))
        return std::nullopt;
    const QFileInfo info(QDir(folder), *program);
    const bool script = program->endsWith(QLatin1String(".ps1"), Qt::CaseInsensitive);
    if (info.isFile() && (script || info.isExecutable()) && info.isReadable())
        return std::nullopt;
    return I("The hook {command} could not be started: {program} is missing or cannot be run",
             {{"command", command}, {"program", *program}});
}

Task<std::optional<HookExecutionResult>> chooseShell(const CommandHookConfig& c, const QString& hookName, HookEvent event, Launch& out)
{
    out.powershell = c.shell == QLatin1String("powershell");
    if (out.powershell) {
        if (failedHookBlocks(event))
            if (const std::optional<QString> why =
                    powershellProgramCannotStart(c.command, processstate::projectRoot().value_or(QDir::currentPath())))
                co_return hookGaveNoVerdict(hookName, event, *why, c.command);
        const std::optional<QString> pwsh = co_await findPowerShell();
        if (!pwsh)
            co_return hookGaveNoVerdict(
                hookName, event, QStringLiteral("Hook \"") + c.command +
                              QStringLiteral("\" has shell: 'powershell' but no PowerShell executable (pwsh or powershell) was found on PATH. "
                                             "Install PowerShell, or remove \"shell\": \"powershell\" to use bash."),
                c.command);
        out.program = *pwsh;
        out.arguments = buildPowerShellArgs(c.command);
        co_return std::nullopt;
    }
    QString text = c.command;
    out.rewritten = runsAScriptPath(text);
    if (out.rewritten)
        text = QStringLiteral("bash ") + text;
    const QString prefix = qEnvironmentVariable("DOVIVO_CODE_SHELL_PREFIX");
    if (!prefix.isEmpty())
        text = formatShellPrefixCommand(prefix, text);
    try {
        co_await MinGitBinaryManager::instance().ensureReady();
        out.program = co_await findSuitableShell(MinGitBinaryManager::instance().bashPath());
    } catch (const Error& e) {
        co_return hookGaveNoVerdict(hookName, event, e.message(), c.command);
    }
    out.arguments = {QStringLiteral("-c"), text};
    co_return std::nullopt;
}

// What a hook that ended left to judge, copied off its process so it can be judged on a worker.
struct HookEnd {
    QString hookName;
    HookEvent event = HookEvent::preToolUse;
    QString stdoutText;
    QString stderrText;
    QSet<QString> promptLines;
    int exitCode = 0;
    bool crashed = false;
    bool stdoutInvalid = false;
    bool rewritten = false;

    explicit HookEnd(const HookProcess& hp)
        : hookName(hp.hookName), event(hp.event), stdoutText(hp.stdoutText), stderrText(hp.stderrText), promptLines(hp.promptLines),
          exitCode(hp.exitCode), crashed(hp.crashed), stdoutInvalid(hp.stdoutInvalid), rewritten(hp.rewritten)
    {
    }
};

QString hookCouldNotStartText(const QString& command, int exitCode, const QString& errors)
{
    return I("The hook {command} could not be started (exit code {code}): {errors}",
             {{"command", command}, {"code", QString::number(exitCode)}, {"errors", errors.isEmpty() ? QStringLiteral("-") : errors}});
}

HookExecutionResult exitTwoBlock(const HookEnd& hp, const CommandHookConfig& c, const QString& errors)
{
    HookExecutionResult r = HookExecutionResult::of(hp.hookName, HookOutcome::blocking);
    r.permissionBehavior = HookPermissionBehavior::deny;
    const QString text = QStringLiteral("[") + c.command + QStringLiteral("]: ") + (errors.isEmpty() ? QStringLiteral("No stderr output") : errors);
    r.errorText = text;
    r.permissionDecisionReason = text;
    r.blockingCommand = c.command;
    return r;
}

// A line after the first that begins as a JSON object.
bool beginsAnAnswerLater(const QString& output)
{
    const QStringList lines = output.split(QLatin1Char('\n'));
    for (qsizetype i = 1; i < lines.size(); ++i)
        if (lines[i].trimmed().startsWith(QLatin1Char('{')))
            return true;
    return false;
}

HookExecutionResult finishedResult(const HookEnd& hp, const CommandHookConfig& c)
{
    const QString output = stripHookPromptLines(hp.stdoutText, hp.promptLines).trimmed();
    const QString errors = hp.stderrText.trimmed();
    if (hp.crashed)
        return hookGaveNoVerdict(hp.hookName, hp.event, I("Command hook was ended by a signal: {command}", {{"command", c.command}}), c.command);
    // Exit 2 blocks whatever came before it: a hook may print what it judges, and that text is
    // not its answer.
    if (hp.exitCode == 2)
        return exitTwoBlock(hp, c, errors);
    // The shell's own answer for a program it could not run (not executable, not found), whether
    // the command named it or the "bash " in front was ours: a guard that never ran must not pass
    // as a hook that failed on its own.
    if ((hp.exitCode == 126 || hp.exitCode == 127) && c.shell != QLatin1String("powershell") && failedHookBlocks(hp.event))
        return hookGaveNoVerdict(hp.hookName, hp.event, hookCouldNotStartText(c.command, hp.exitCode, errors), c.command);
    // The output was decoded leniently: a stray byte shows as a replacement character, and the
    // JSON around it still answers. Only a refusal is taken from output that is not clean text;
    // anything else from it is no verdict.
    if (output.startsWith(QLatin1Char('{'))) {
        if (const std::optional<Json> object = tryParseJson(output.toUtf8()); object && object->is_object()) {
            if (!hp.stdoutInvalid && asksOnlyToRunInBackground(*object, hp.event))
                return backgroundOnlyResult(hp.hookName, hp.event, c.command);
            HookExecutionResult parsed = parseSyncHookJsonOutput(c.command, hp.event, hp.hookName, *object);
            if (!hp.stdoutInvalid || parsed.outcome == HookOutcome::blocking || parsed.permissionBehavior == HookPermissionBehavior::deny)
                return parsed;
        } else if (!object) {
            // Begun as an answer but not one JSON object (a log line after it, printed twice, too
            // deep): it may carry a refusal, so it is no verdict rather than silence.
            return hookGaveNoVerdict(hp.hookName, hp.event, I("Command hook printed an answer that is not one JSON object: {command}", {{"command", c.command}}),
                                     c.command);
        }
    }
    // At a gate an answer after a log line is still an answer the hook gave, and nothing here
    // can read it whole: no verdict, so the tool does not run on a refusal lost to the parser.
    if (failedHookBlocks(hp.event) && !output.startsWith(QLatin1Char('{')) && beginsAnAnswerLater(output))
        return hookGaveNoVerdict(hp.hookName, hp.event, I("Command hook printed an answer that is not one JSON object: {command}", {{"command", c.command}}),
                                 c.command);
    if (hp.stdoutInvalid)
        throw Error(ErrorKind::parse, QStringLiteral("hook output is not valid UTF-8"));
    if (hp.exitCode != 0)
        return HookExecutionResult::error(hp.hookName, errors.isEmpty() ? QStringLiteral("Command hook exited with code ") + QString::number(hp.exitCode) : errors);
    HookExecutionResult r = HookExecutionResult::of(hp.hookName, HookOutcome::success);
    if (!output.isEmpty())
        r.stdoutText = output;
    return r;
}

// Prints the hook's output every second while it changes, when the diagnostics flag is on.
class ProgressPrinter {
public:
    ProgressPrinter(const HookProcess& hp) : hp_(hp)
    {
        if (!isFeatureEnabled(QStringLiteral("hook_progress_diag")))
            return;
        timer_ = std::make_unique<QTimer>();
        timer_->setInterval(1000);
        QObject::connect(timer_.get(), &QTimer::timeout, [this] { print(); });
        timer_->start();
    }
    void stopAndPrint()
    {
        if (!timer_)
            return;
        timer_.reset();
        print();
    }
    void stop() { timer_.reset(); }

private:
    void print()
    {
        const QString now = hp_.stdoutText + hp_.stderrText;
        if (now == last_)
            return;
        last_ = now;
        std::fprintf(stderr, "[hook:%s] %s\n%s\n", qPrintable(HookEventX::wireName(hp_.event)), qPrintable(hp_.command), qPrintable(now));
    }

    const HookProcess& hp_;
    std::unique_ptr<QTimer> timer_;
    QString last_;
};

enum class WaitEnd { exited, detached, aborted, timedOut, outputExceeded };

// What one output stream of a hook may hold; a hook answers in a line or a JSON object.
constexpr qint64 kHookOutputCapBytes = 8LL << 20;

QString hookOutputExceededText(const QString& command)
{
    return I("The hook {command} wrote more than {size} MB of output and was stopped.",
             {{"command", command}, {"size", childOutputMegabytes(kHookOutputCapBytes)}});
}


} // namespace

QString toHookPath(const QString& path, bool powershell)
{
    return powershell ? path : windowsPathToPosixPath(path);
}

Task<HookExecutionResult> CommandHookExecutor::run(HookConfigPtr config, HookInputPtr input, std::optional<int> index,
                                                   HookPromptRequester requestPrompt, std::optional<AbortSignal> signal) const
{
    if (!config || config->type() != HookType::command)
        co_return hookGaveNoVerdict(QStringLiteral("command:?"), input->event(),
                                    QStringLiteral("CommandHookExecutor received non-command config: ") +
                                        (config ? config->typeName() : QStringLiteral("null")),
                                    QString());
    const auto& c = static_cast<const CommandHookConfig&>(*config);
    const QString hookName = QStringLiteral("command:") + truncateHookText(c.command);
    if (c.pluginRoot && !QFileInfo(*c.pluginRoot).isDir())
        co_return hookGaveNoVerdict(hookName, input->event(), QStringLiteral("Plugin directory does not exist: ") + *c.pluginRoot, c.command);
    const qint64 timeoutMs = c.timeout ? qint64(c.timeout->count() / 1000) : qint64(kDefaultTimeoutSeconds) * 1000;
    const QByteArray payload = toJsonBytes(inputToJson(*input)) + '\n';

    Launch launch;
    if (std::optional<HookExecutionResult> early = co_await chooseShell(c, hookName, input->event(), launch))
        co_return *early;

    try {
        co_await startTurn();
        if (signal && signal->isAborted())
            co_return HookExecutionResult::of(hookName, HookOutcome::cancelled);

        std::optional<QString> envFile;
        const QString envName = eventEnvName(input->event());
        if (!launch.powershell && index && !envName.isEmpty())
            envFile = hookEnvFilePath(envName, *index);

        const std::optional<QString> root = processstate::projectRoot();
        QList<std::pair<QString, QString>> explicitEnv{
            {QStringLiteral("DOVIVO_PROJECT_DIR"), root ? toHookPath(*root, launch.powershell) : QString()},
            {QStringLiteral("QV_PROJECT_DIR"), root ? QDir::toNativeSeparators(*root) : QString()},
        };
        if (c.pluginRoot)
            explicitEnv.append({QStringLiteral("DOVIVO_PLUGIN_ROOT"), toHookPath(*c.pluginRoot, launch.powershell)});
        if (envFile)
            explicitEnv.append({QStringLiteral("DOVIVO_ENV_FILE"), toHookPath(*envFile, launch.powershell)});

        auto hp = std::make_shared<HookProcess>();
        hp->command = c.command;
        hp->hookName = hookName;
        hp->event = input->event();
        hp->detachLimitMs = std::max<qint64>(timeoutMs, 1);
        hp->sessionId = input->sessionId;
        hp->asyncRewake = c.asyncRewake;
        hp->rewritten = launch.rewritten;
        const bool background = c.async || c.asyncRewake;
        if (background)
            hp->firstLineDone = true; // it is in the background already
        else
            hp->requester = requestPrompt;
        hp->interactive = c.interactive;

        hp->process = OwnedProcess::create();
        QProcess* p = hp->process.get();
        p->setProgram(launch.program);
        p->setArguments(launch.arguments);
        EnvironmentMap explicitVariables;
        for (const auto& [name, value] : explicitEnv)
            explicitVariables.merge(name, value);
        p->setProcessEnvironment(buildProcessEnvironment({.explicitEnvironment = explicitVariables}).toProcessEnvironment());
        p->setWorkingDirectory(root.value_or(QDir::currentPath()));
        // A tree of its own, so that ending the hook ends what it started.
        startInOwnProcessGroup(*p);
        HookProcess* h = hp.get();
        // Read first, so the last output is in before the exit is handled.
        hp->output = std::make_unique<ChildOutput>(*p, kHookOutputCapBytes, kHookOutputCapBytes);
        hp->output->onStandardOutput([h](const QByteArray& bytes) {
            h->onStdout(bytes);
            h->wake();
        });
        hp->output->onStandardError([h](const QByteArray& bytes) { h->onStderr(bytes); });
        hp->output->onExceeded([h](QProcess::ProcessChannel) {
            h->outputExceeded = true;
            h->endTree(std::chrono::milliseconds(0));
            h->wake();
        });
        hp->connections << QObject::connect(p, &QProcess::started, [h] {
            h->started = true;
            h->wake();
        }) << QObject::connect(p, &QProcess::errorOccurred, [h](QProcess::ProcessError e) {
            if (e == QProcess::FailedToStart) {
                h->startFailed = true;
                h->startError = h->process->errorString();
            }
            h->wake();
        }) << QObject::connect(p, &QProcess::finished, [h](int code, QProcess::ExitStatus status) {
            h->endStderr();
            h->finished = true;
            h->exitCode = status == QProcess::NormalExit ? code : -1;
            h->crashed = status != QProcess::NormalExit;
            h->wake();
        });
        QElapsedTimer sinceStart;
        sinceStart.start();
        p->start();
        while (!hp->started && !hp->startFailed)
            co_await hp->wait(1000);
        if (hp->startFailed)
            throw Error(ErrorKind::generic, QStringLiteral("could not start ") + launch.program + QStringLiteral(": ") + hp->startError);
        hp->pid = p->processId();
        refreshWorkEnvironmentAfterProcess(p);

        p->write(payload);
        if (background) {
            p->closeWriteChannel();
            hp->registerEntry(true);
            spawnDetached(drainDetachedRegistered(hp, int(std::min<qint64>(timeoutMs, INT_MAX)), sinceStart), "background command hook");
            co_return HookExecutionResult::of(hookName, HookOutcome::asyncDetached);
        }
        if (!hp->requester || !hp->interactive)
            p->closeWriteChannel();

        // Removed on every way out, so a later abort never reaches a finished run.
        struct ListenerGuard {
            std::optional<AbortSignal> signal;
            AbortListenerId id = 0;
            ~ListenerGuard()
            {
                if (signal)
                    signal->removeAbortListener(id);
            }
        } listener{signal, 0};
        if (signal)
            listener.id = signal->addAbortListener([h] { h->wake(); });
        ProgressPrinter progress(*hp);
        WaitEnd end = WaitEnd::exited;
        for (;;) {
            if (hp->outputExceeded) {
                end = WaitEnd::outputExceeded;
                break;
            }
            if (hp->finished)
                break;
            if (hp->detachRequested) {
                end = WaitEnd::detached;
                break;
            }
            if (signal && signal->isAborted()) {
                end = WaitEnd::aborted;
                break;
            }
            const qint64 left = timeoutMs - sinceStart.elapsed();
            if (left <= 0) {
                end = WaitEnd::timedOut;
                break;
            }
            co_await hp->wait(int(std::min<qint64>(left, INT_MAX)));
        }

        // However soon it exits after asking, a gate's hook that asked to leave gave no verdict.
        if (hp->detachRequested && failedHookBlocks(hp->event) && (end == WaitEnd::detached || end == WaitEnd::exited)) {
            progress.stop();
            hp->endTree();
            co_return hookGaveNoVerdict(hookName, hp->event, hookLeftTheGateText(c.command), c.command);
        }
        switch (end) {
        case WaitEnd::detached:
            progress.stop();
            spawnDetached(guardDetached(hp, hp->detachTimeoutMs), "detached command hook");
            co_return HookExecutionResult::of(hookName, HookOutcome::asyncDetached);
        case WaitEnd::aborted:
            progress.stop();
            hp->endTree(std::chrono::milliseconds(0));
            co_return HookExecutionResult::of(hookName, HookOutcome::cancelled);
        case WaitEnd::timedOut:
            progress.stop();
            hp->endTree();
            co_return hookGaveNoVerdict(hookName, hp->event, I("Command hook timed out: {command}", {{"command", c.command}}), c.command);
        case WaitEnd::outputExceeded:
            progress.stop();
            hp->endTree(std::chrono::milliseconds(0));
            co_return hookGaveNoVerdict(hookName, hp->event, hookOutputExceededText(c.command), c.command);
        case WaitEnd::exited:
            break;
        }
        progress.stopAndPrint();
        // Named first: g++ 12 destroys a temporary of the co_await expression twice.
        std::function<HookExecutionResult()> judge = [end = HookEnd(*hp), config] {
            return finishedResult(end, static_cast<const CommandHookConfig&>(*config));
        };
        const qsizetype answerBytes = hp->stdoutText.size() * qsizetype(sizeof(QChar));
        co_return co_await judgeHookAnswer(answerBytes, std::move(judge));
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (isCancellation(error))
            throw;
        co_return hookGaveNoVerdict(hookName, input->event(), QStringLiteral("Command hook execution failed: ") + exceptionText(error), c.command);
    }
}

} // namespace tallisk
