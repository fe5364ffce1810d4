/*
 * Runs the stdio transport against real child processes, mostly small node scripts, and checks
 * what reaches the message signal, the log and the process table. StdioRun ties a transport to
 * lists that a test can inspect; runTask() drives a coroutine to its result and waitUntil() polls
 * for a condition. LongLivedTrees starts process trees that are hard to clean up, and the orphan
 * test launches this same binary again with a test filter, so that a whole program can be killed.
 * Line cutting and object extraction are also tested directly on byte strings, without a child.
 */
#include "services/mcp/transport/mcp_stdio_transport.h"

#include "services/mcp/mcp_client.h"
#include "services/mcp/mcp_json_rpc.h"
#include "tests/support/async_test.h"
#include "tests/support/event_loop_checker.h"
#include "tests/support/required_peer.h"
#include "tests/support/resident_memory.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/shell_exec.h"
#include "utils/shell/process_tree.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace tallisk {
namespace {

using test::peakResidentBytes;
using test::resetPeakResident;
using test::runTask;
using test::waitUntil;

// A node child that runs script; what it prints, the transport's log and how incoming ended.
struct StdioRun {
    // With node -e there is no script path in argv, so the first extra argument is process.argv[1]
    // inside the script.
    explicit StdioRun(const QString& script, QStringList extraArgs = {}, QMap<QString, QString> env = {})
    {
        QStringList args{QStringLiteral("-e"), script};
        args << extraArgs;
        // This and the connections below capture this, so a StdioRun has to stay where it was
        // built for as long as its transport lives.
        transport = std::make_unique<McpStdioTransport>(QStringLiteral("node"), args, std::move(env), [this](const QString& l) { logs << l; });
        QObject::connect(transport.get(), &McpTransportConnection::message, [this](const Json& m) { messages << m; });
        QObject::connect(transport.get(), &McpTransportConnection::incomingError, [this](std::exception_ptr) { ++errors; });
        QObject::connect(transport.get(), &McpTransportConnection::incomingDone, [this] { done = true; });
    }
    // Returns the matching log lines without the prefix, so that tests can compare just the part
    // that varies.
    QStringList logsWith(const QString& prefix) const
    {
        QStringList out;
        for (const QString& l : logs)
            if (l.startsWith(prefix))
                out << l.mid(prefix.size());
        return out;
    }

    std::unique_ptr<McpStdioTransport> transport;
    QList<Json> messages;
    QStringList logs;
    int errors = 0;
    bool done = false;
};

// Reads the process state from /proc. A process without an entry is gone, and so is one in state
// Z: it has ended and only waits for its parent to collect it.
bool processAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The command name stands in parentheses and may itself contain one, so the search runs from
    // the end. In "12 (a) b) S 1" the state letter S is two characters after the last parenthesis.
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) != "Z";
}

class StdioTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TALLISK_REQUIRE_PEERS(test::missingPrograms({QStringLiteral("node")}));
    }
};

TEST_F(StdioTransportTest, LinesAreReadWhateverSurroundsThemAndHoweverLarge)
{
    // The writes cover, in order, blanks around an object, an object between other text, an array
    // with a number in it, a bare number, plain words, and an object split over two writes and
    // ended by "\r". Then come a line of 6 MB, bytes that are not UTF-8, and a last object with no
    // newline.
    const QString script = QStringLiteral(R"JS(
        const out = (s) => process.stdout.write(s);
        out('  {"a":1}  \n');
        out('log: {"b":"}{\\"x","n":{"m":[1]}} trailing {"c":2}\r\n');
        out('[{"c":1},{"d":2},3]\n42\nplain words here\n\n');
        out('{"e":');
        setTimeout(() => {
            out('"split across writes"}\r');
            out('{"big":"' + 'ü'.repeat(3 * 1024 * 1024) + '"}\n');
            out(Buffer.from([0x7b, 0xff, 0xfe, 0x7d, 0x0a]));
            out('{"after":"bad bytes"}\n{"last":"no newline"}');
        }, 50);
    )JS");
    StdioRun run(script);
    runTask(run.transport->start());
    // The 6 MB line's JSON is parsed on a worker; the lines after it keep their order.
    ASSERT_TRUE(waitUntil([&] { return run.done; }, 15000));
    QStringList keys;
    for (const Json& m : run.messages)
        keys << QString::fromStdString(m.begin().key());
    // The second line yields only b, because extraction stops at the first complete object; the c
    // listed here comes from the array. The bare 42 leaves neither a message nor a log entry.
    EXPECT_EQ(keys, (QStringList{"a", "b", "c", "d", "e", "big", "after", "last"}));
    EXPECT_EQ(run.messages[1]["b"], "}{\"x");
    // Each ü takes two bytes in UTF-8 but one unit in a QString, so the 6 MB come back as 3 * 1024
    // * 1024 units.
    EXPECT_EQ(QString::fromStdString(run.messages[5]["big"].get<std::string>()).size(), 3 * 1024 * 1024);
    EXPECT_EQ(run.logsWith(QStringLiteral("[mcp/stdio/stdout-non-json] ")), QStringList{"plain words here"});
    // The line that is not UTF-8 is reported and dropped; it fails nothing.
    EXPECT_EQ(run.errors, 0);
    EXPECT_EQ(run.logsWith(QStringLiteral("[mcp/stdio] dropped a line that is not valid UTF-8")).size(), 1);
    runTask(run.transport->close());
}

TEST_F(StdioTransportTest, AReplyWithALoneSurrogateFailsItsRequestAtOnce)
{
    // The doubled backslash keeps the escape in the JSON text itself. The first reply holds half
    // of a surrogate pair, which stands for no character; the second holds a whole pair and must
    // pass unchanged.
    const QString script = QStringLiteral(R"JS(
        process.stdout.write('{"jsonrpc":"2.0","id":7,"result":{"text":"\\ud83d alone"}}\n');
        process.stdout.write('{"jsonrpc":"2.0","id":8,"result":{"text":"\\ud83d\\ude00 paired"}}\n');
    )JS");
    StdioRun run(script);
    runTask(run.transport->start());
    ASSERT_TRUE(waitUntil([&] { return run.done; }, 15000));
    ASSERT_EQ(run.messages.size(), 2);
    // The bad reply keeps its id but arrives as a parse error in place of its result, so the call
    // that waits for 7 fails instead of waiting for its time limit.
    EXPECT_EQ(run.messages[0]["id"], 7);
    EXPECT_FALSE(run.messages[0].contains("result"));
    EXPECT_EQ(run.messages[0]["error"]["code"], -32700);
    EXPECT_TRUE(QString::fromStdString(run.messages[0]["error"]["message"].get<std::string>()).contains(QStringLiteral("surrogate")));
    EXPECT_EQ(QString::fromStdString(run.messages[1]["result"]["text"].get<std::string>()), QStringLiteral("😀 paired"));
    runTask(run.transport->close());
}

// A server that floods a line far past the budget, writes bytes that are not UTF-8 and dies in
// the middle of a reply: each costs what it must and no more, and the session lives on until
// the server is gone.
TEST_F(StdioTransportTest, AHostileServerCostsOneCallAtATime)
{
    // out() waits for 'drain' whenever the pipe is full, so the flood moves at the pace the
    // transport reads and does not pile up inside the server, which would hide how much the
    // transport holds.
    const QString script = QStringLiteral(R"JS(
        const out = (s) => new Promise((done) => { if (process.stdout.write(s)) done(); else process.stdout.once('drain', done); });
        const answer = (id) => out(JSON.stringify({jsonrpc: '2.0', id, result: {ok: id}}) + '\n');
        let buffered = '';
        // One request at a time, as a server writes: a call sent while the flood is still
        // going out is answered after it.
        let turn = Promise.resolve();
        process.stdin.on('data', (d) => { turn = turn.then(() => take(d)); });
        const take = async (d) => {
            buffered += d;
            let nl;
            while ((nl = buffered.indexOf('\n')) >= 0) {
                const m = JSON.parse(buffered.slice(0, nl));
                buffered = buffered.slice(nl + 1);
                if (m.method === 'flood') {
                    const block = 'x'.repeat(1 << 20);
                    for (let i = 0; i < 160; ++i) await out(block);
                    await out('\n');
                    await answer(m.id);
                } else if (m.method === 'garbled') {
                    await out(Buffer.from([0x7b, 0xc3, 0x28, 0xff, 0x7d, 0x0a]));
                    await answer(m.id);
                } else if (m.method === 'die') {
                    await out('{"jsonrpc":"2.0","id":' + m.id + ',"result":{"half');
                    process.exit(3);
                } else {
                    await answer(m.id);
                }
            }
        };
    )JS");
    QStringList logs;
    auto transport = std::make_shared<McpStdioTransport>(QStringLiteral("node"), QStringList{QStringLiteral("-e"), script},
                                                         QMap<QString, QString>(), [&](const QString& l) { logs << l; });
    bool done = false;
    QObject::connect(transport.get(), &McpTransportConnection::incomingDone, [&] { done = true; });
    McpJsonRpc rpc(transport);
    runTask(transport->start());
    const std::chrono::milliseconds limit(60000);
    // Turns success and failure alike into text, the result's JSON or "failed: " with the
    // exception's message, so that each call can be checked in one line.
    const auto outcome = [&](const char* method) -> QString {
        try {
            return QString::fromStdString(runTask(rpc.request(QString::fromUtf8(method), limit)).dump());
        } catch (const std::exception& e) {
            return QStringLiteral("failed: ") + QString::fromUtf8(e.what());
        }
    };
    // The script echoes the request's id, so the numbers count calls: this ping is 1, the flood 2,
    // the garbled call 3 and the next ping 4.
    EXPECT_EQ(outcome("ping"), R"({"ok":1})");

    // Reset after the first ping, so that the growth measured below belongs to the flood and not
    // to starting the server.
    ASSERT_TRUE(resetPeakResident());
    const qint64 before = peakResidentBytes();
    // The flood's call learns why; the 160 MB were never held.
    const QString flooded = outcome("flood");
    EXPECT_TRUE(flooded.startsWith("failed: ") && flooded.contains("larger than 32 MB")) << flooded.toStdString();
    // With the 32 MB limit named in the message, three budgets are 96 MB: room for buffers, yet
    // well below the 160 MB the server writes.
    EXPECT_LT(peakResidentBytes() - before, 3 * kMcpMaxMessageBytes);

    // The bytes that are not UTF-8 cost a log entry but no call; the proper answer after them
    // still settles this request.
    EXPECT_EQ(outcome("garbled"), R"({"ok":3})");
    EXPECT_EQ(outcome("ping"), R"({"ok":4})");
    // The reply breaks off inside a string, so no complete object can be taken from it, and the
    // call fails once the server's output has ended.
    EXPECT_TRUE(outcome("die").startsWith("failed: "));
    EXPECT_TRUE(waitUntil([&] { return done; }));
    EXPECT_FALSE(logs.filter("not valid UTF-8").isEmpty());
    runTask(transport->close());
}

// A server that prints two million short lines (61 writes of 32,768), on standard error or as lines of standard output
// that are not JSON: the loop keeps turning, the log keeps a few lines a second, and what it
// leaves out is counted in lines naming the server; the session still answers.
TEST_F(StdioTransportTest, AFloodOfShortLinesKeepsTheLoopAndTheLogLight)
{
    // Has to stay a whole multiple of 32768. With a fraction the script's loop would write one
    // chunk more than kLines counts, and the equality below would fail.
    constexpr int kLines = 61 * 32768;
    const QString script = QStringLiteral(R"JS(
        const stream = process.argv[1] === 'err' ? process.stderr : process.stdout;
        const write = (s) => new Promise((done) => { if (stream.write(s)) done(); else stream.once('drain', done); });
        const chunk = 'x\n'.repeat(32768);
        (async () => {
            for (let i = 0; i < %1 / 32768; ++i) await write(chunk);
            process.stdin.on('data', (d) => {
                const m = JSON.parse(d.toString().split('\n')[0]);
                process.stdout.write(JSON.stringify({jsonrpc: '2.0', id: m.id, result: {ok: true}}) + '\n');
            });
        })();
    )JS").arg(kLines);
    const struct {
        const char* stream;
        const char* prefix;
    } rows[] = {{"err", "[mcp/stdio/stderr] "}, {"out", "[mcp/stdio/stdout-non-json] "}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stream);
        StdioRun run(script, {QString::fromUtf8(row.stream)});
        run.transport->setServerName(QStringLiteral("flooder"));
        runTask(run.transport->start());
        const QRegularExpression summary(QStringLiteral(R"(^\[mcp/stdio\] (\d+) more lines from server "flooder" not shown$)"));
        // Adds the lines shown to the numbers in the summaries: 50 lines and a summary of 900 make
        // 950. A line that was neither shown nor counted would keep the sum below kLines.
        const auto accounted = [&] {
            qint64 lines = run.logsWith(QString::fromUtf8(row.prefix)).size();
            for (const QString& l : run.logs)
                if (const auto m = summary.match(l); m.hasMatch())
                    lines += m.captured(1).toLongLong();
            return lines;
        };
        test::EventLoopChecker loop;
        EXPECT_TRUE(waitUntil([&] { return accounted() >= kLines; }, 120000)) << accounted();
        loop.verify(row.stream);
        // The wait above stops at kLines or more; the exact comparison also catches lines that
        // were counted twice.
        EXPECT_EQ(accounted(), kLines);
        qsizetype logged = 0;
        for (const QString& l : run.logs)
            logged += l.size();
        EXPECT_LT(run.logs.size(), 5000);
        EXPECT_LT(logged, 200000);
        // The deleter does nothing, because run.transport stays the owner. rpc is declared after
        // run and is therefore destroyed before the transport goes.
        McpJsonRpc rpc(std::shared_ptr<McpTransportConnection>(run.transport.get(), [](McpTransportConnection*) {}));
        // The script starts listening on its input only after the last chunk is written, so this
        // answer shows that the session outlived the whole flood.
        EXPECT_EQ(runTask(rpc.request(QStringLiteral("ping"), std::chrono::milliseconds(30000))), (Json{{"ok", true}}));
        runTask(run.transport->close());
    }
}

// The long-lived trees the application starts, each with what it leaves running: shell tasks
// (one execs, one waits on background children), stdio servers (one child in the server's
// session, one that called setsid) and a shell whose child forked and left. Each row's script
// appends the ids of what it started to a file of its own.
struct LongLivedTrees {
    // started is the number of ids the row's script writes to its file. The head is not among
    // them, so pids() expects one more than this.
    struct Row {
        const char* name;
        int started;
    };
    static constexpr Row kRows[] = {{"shell exec", 0}, {"shell background", 2}, {"server child", 1}, {"server setsid", 1}, {"double fork", 1},
        // Helpers that leave the group and drop the tree's mark, and a tree that signals its own group.
        {"setsid unmarked", 1}, {"empty environment", 1}, {"orphaned setsid empty environment", 1}, {"kill group", 1},
        {"server setsid empty environment", 1},
        // An installer's tree, whose helpers may outlive its head until the runner ends them.
        {"installer helper", 1}};

    explicit LongLivedTrees(QString folder) : dir(std::move(folder)) {}
    QString file(const Row& row) const { return dir + u'/' + QString::fromLatin1(row.name).replace(u' ', u'-'); }

    void start()
    {
        // After sh -c and the script, the next word becomes $0 and the one after it $1, which is
        // how the script learns the file to write to.
        const auto shell = [&](const Row& row, const char* script) {
            auto p = makeShellProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromLatin1(script), QStringLiteral("sh"), file(row)}, QDir::tempPath());
            EXPECT_TRUE(runTask(startProcess(*p))) << row.name;
            heads[row.name] = p->processId();
            shells << p;
        };
        // Both texts are pasted into the spawn() call: command gives the program and its
        // arguments, options is appended to the options object. With ", detached: true" node
        // starts the child in a session of its own. The interval only keeps the server from
        // exiting.
        const auto server = [&](const Row& row, const char* options, const char* command = "'sleep', ['100000']") {
            const QString script = QStringLiteral("const c = require('child_process').spawn(%2, {stdio: 'ignore'%1});"
                                                  "require('fs').appendFileSync(process.argv[1], c.pid + '\\n');"
                                                  "setInterval(() => {}, 1e9);")
                                       .arg(QString::fromLatin1(options), QString::fromLatin1(command));
            auto t = std::make_unique<McpStdioTransport>(QStringLiteral("node"), QStringList{QStringLiteral("-e"), script, file(row)}, QMap<QString, QString>{}, McpStdioTransport::LogFn{});
            runTask(t->start());
            heads[row.name] = t->processId();
            servers.push_back(std::move(t));
        };
        // exec replaces the shell, so the head itself becomes the sleep and there is no other
        // process to write down.
        shell(kRows[0], "exec sleep 100000");
        shell(kRows[1], "sleep 100000 & echo $! >> \"$1\"; sleep 100000 & echo $! >> \"$1\"; wait");
        server(kRows[2], "");
        server(kRows[3], ", detached: true");
        // The subshell ends as soon as it has written the id, which leaves its sleep without the
        // parent that started it while the head runs on.
        shell(kRows[4], "(sleep 100000 & echo $! >> \"$1\"); exec sleep 100000");
        // exec keeps the process id, so the $$ written first is also the id of the later sleep.
        // setsid takes it out of the group and env -u drops the variable, so neither can be used
        // to find it.
        shell(kRows[5], "setsid sh -c 'echo $$ >> \"$1\"; exec env -u TALLISK_PROCESS_TREE sleep 100000' sh \"$1\" & exec sleep 100000");
        // env -i clears the whole environment, but without setsid this helper remains in the
        // head's group.
        shell(kRows[6], "sh -c 'echo $$ >> \"$1\"; exec env -i sleep 100000' sh \"$1\" & exec sleep 100000");
        // Combines the hard cases: the subshell is gone at once, the helper has its own session,
        // and its environment is empty.
        shell(kRows[7], "(setsid sh -c 'echo $$ >> \"$1\"; exec env -i sleep 100000' sh \"$1\" &); exec sleep 100000");
        // The helper's id is written once "kill 0" has reached the group, the head ignoring it.
        shell(kRows[8], "trap '' TERM; setsid sleep 100000 & h=$!; sh -c 'kill 0'; echo $h >> \"$1\"; exec sleep 100000");
        server(kRows[9], ", detached: true", "'env', ['-i', 'sleep', '100000']");
        // The deleter releases this bare QProcess through letProcessTreeGo(), as the transport's
        // destructor does with its own, so that drop() treats it like the servers.
        std::shared_ptr<QProcess> installer(new QProcess, [](QProcess* p) { letProcessTreeGo(p); });
        installer->setProgram(QStringLiteral("/bin/sh"));
        installer->setArguments({QStringLiteral("-c"), QStringLiteral("setsid env -i sleep 100000 & echo $! >> \"$1\"; exec sleep 100000"), QStringLiteral("sh"), file(kRows[10])});
        installer->setStandardInputFile(QProcess::nullDevice());
        startInOwnProcessGroup(*installer, false, ProcessTreeHelpers::outliveTheHead);
        EXPECT_TRUE(runTask(startProcess(*installer)));
        heads[kRows[10].name] = installer->processId();
        shells << installer;
    }
    // The head and what it started, once its file names them all.
    QList<qint64> pids(const Row& row) const
    {
        QList<qint64> out{heads.value(row.name)};
        EXPECT_TRUE(waitUntil([&] {
            QFile f(file(row));
            // Each poll reads the file from the start, so the ids of the poll before are dropped
            // and only the head is kept.
            out.resize(1);
            // A row that starts nothing never creates its file, so a file that cannot be opened
            // means "not yet" only where ids are expected.
            if (row.started > 0 && !f.open(QIODevice::ReadOnly))
                return false;
            for (const QByteArray& line : f.readAll().split('\n'))
                if (!line.trimmed().isEmpty())
                    out << line.trimmed().toLongLong();
            return out.size() == 1 + row.started;
        }, 30000)) << row.name;
        return out;
    }
    void close()
    {
        for (auto& t : servers)
            runTask(t->close());
        for (auto& p : shells)
            runTask(killProcessTree(p->processId()));
    }
    // Their owners let go of them without a close: a server's transport destroyed, a shell dropped.
    void drop()
    {
        servers.clear();
        shells.clear();
    }

    QString dir;
    QHash<QString, qint64> heads;
    std::vector<std::unique_ptr<McpStdioTransport>> servers;
    QList<std::shared_ptr<QProcess>> shells;
};

// Run by the test below in a program of its own: starts the trees the way the application
// does, writes their ids and waits to be killed.
TEST(StdioOrphans, ChildProgram)
{
    // In an ordinary run of the suite the variable is not set and the test skips itself; the
    // parent test sets it when it launches this program.
    const QByteArray pidFile = qgetenv("TALLISK_ORPHAN_PID_FILE");
    if (pidFile.isEmpty())
        GTEST_SKIP() << "run by ChildrenEndWithTheTreeOrTheProgram";
    LongLivedTrees trees(QFileInfo(QString::fromUtf8(pidFile)).path());
    trees.start();
    // Gathers one line for each tree, its name and then its ids with the head first, such as
    // "shell background 101 102 103".
    QByteArray all;
    for (const LongLivedTrees::Row& row : LongLivedTrees::kRows) {
        all += row.name;
        for (qint64 pid : trees.pids(row))
            all += ' ' + QByteArray::number(pid);
        all += '\n';
    }
    // Written under another name and renamed when complete, because the parent reads the file as
    // soon as it exists and must not see half of it.
    QFile out(QString::fromUtf8(pidFile) + ".tmp");
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(all);
    out.close();
    ASSERT_TRUE(out.rename(QString::fromUtf8(pidFile)));
    // The condition never holds, so this keeps the program and its trees alive for up to ten
    // minutes while the parent reads the ids and kills it.
    waitUntil([] { return false; }, 600000);
}

// Whether the tree is closed or the program is killed outright, nothing a tree started is left:
// not what waits in the background, not what called setsid, not what was orphaned.
TEST_F(StdioTransportTest, ChildrenEndWithTheTreeOrTheProgram)
{
    // A process that survives fails the test and is then killed, so that a failed run does not
    // leave sleeps of 100000 seconds behind.
    const auto expectGone = [](const QString& row, const QList<qint64>& pids) {
        for (qint64 pid : pids) {
            EXPECT_TRUE(waitUntil([&] { return !processAlive(pid); }, 30000)) << row.toStdString() << ": " << pid;
            if (processAlive(pid))
                ::kill(pid_t(pid), SIGKILL);
        }
    };
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "closed" : "dropped");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        LongLivedTrees trees(dir.path());
        trees.start();
        QHash<QString, QList<qint64>> pids;
        for (const LongLivedTrees::Row& row : LongLivedTrees::kRows) {
            pids[row.name] = trees.pids(row);
            // Seen alive first; otherwise a tree that never came up would pass below as one that
            // was cleaned up.
            for (qint64 pid : pids[row.name])
                ASSERT_TRUE(processAlive(pid)) << row.name << ": " << pid;
        }
        if (closed)
            trees.close();
        else
            trees.drop();
        for (auto it = pids.cbegin(); it != pids.cend(); ++it)
            expectGone(it.key(), it.value());
    }
    {
        SCOPED_TRACE("program killed");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString pidFile = dir.filePath(QStringLiteral("pids"));
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TALLISK_ORPHAN_PID_FILE"), pidFile);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        program.setProcessEnvironment(env);
        // Starts this same test binary, narrowed by the filter to the one test that sets up the
        // trees and waits.
        program.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=StdioOrphans.ChildProgram")});
        ASSERT_TRUE(program.waitForStarted());
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(pidFile); }, 60000));
        QFile f(pidFile);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QHash<QString, QList<qint64>> pids;
        for (const QByteArray& line : f.readAll().trimmed().split('\n')) {
            QList<QByteArray> fields = line.split(' ');
            // The row's name has spaces: the ids are its numeric fields.
            QString name;
            // The words come before the ids, so the name is complete when the first number is
            // filed under it: "shell background 101 102 103" gives the key "shell background" with
            // three ids.
            for (const QByteArray& field : fields) {
                bool number = false;
                const qint64 pid = field.toLongLong(&number);
                if (number)
                    pids[name] << pid;
                else
                    name += (name.isEmpty() ? QString() : QStringLiteral(" ")) + QString::fromLatin1(field);
            }
        }
        // Each row writes at least its head's id, so a smaller number of keys means that a row is
        // missing from the file.
        ASSERT_EQ(pids.size(), qsizetype(std::size(LongLivedTrees::kRows)));
        for (auto it = pids.cbegin(); it != pids.cend(); ++it)
            for (qint64 pid : it.value())
                ASSERT_TRUE(processAlive(pid)) << it.key().toStdString() << ": " << pid;
        ::kill(pid_t(program.processId()), SIGKILL);
        // SIGKILL cannot be handled, so the program had no chance to run a destructor or a close;
        // whatever ends the trees from here on does so without its help.
        ASSERT_TRUE(program.waitForFinished());
        for (auto it = pids.cbegin(); it != pids.cend(); ++it)
            expectGone(it.key(), it.value());
    }
}

// However the reads cut the stream, the same lines come out: the reads' pieces are joined only
// where a line is read.
TEST(StdioLineSplitter, TheLinesDoNotDependOnHowTheReadsCutThem)
{
    // Holds the cutter's cases: "\r\n", a lone "\r", an empty line from "\n\n", and a rest without
    // an end. The ü takes two bytes, so one of the cuts below falls inside a character.
    const QByteArray stream = "{\"a\":1}\r\nsecond line\rthird\n\nü end";
    const QList<QByteArray> expected{"{\"a\":1}", "", "second line", "third", ""};
    auto linesOf = [](const QList<QByteArray>& reads) {
        McpStdioTransport::Line pending;
        QList<QByteArray> lines;
        for (const QByteArray& read : reads)
            for (const McpStdioTransport::Line& line : McpStdioTransport::takeLines(pending, read))
                lines << line.joined();
        return std::pair{lines, pending.joined()};
    };
    // Tries the stream whole, then split in two at each position including both ends, where one
    // read is empty, and at last one byte at a time.
    QList<QList<QByteArray>> cuts{{stream}};
    for (qsizetype at = 0; at <= stream.size(); ++at)
        cuts << QList<QByteArray>{stream.left(at), stream.mid(at)};
    QList<QByteArray> bytes;
    for (char c : stream)
        bytes << QByteArray(1, c);
    cuts << bytes;
    for (const QList<QByteArray>& reads : cuts) {
        const auto [lines, rest] = linesOf(reads);
        EXPECT_EQ(lines, expected) << reads.size() << " reads, the first " << reads.front().size() << " bytes";
        EXPECT_EQ(rest, QByteArray("ü end"));
    }
}

TEST_F(StdioTransportTest, ObjectExtraction)
{
    // The first case has nesting and a brace inside a string. In the second, an escaped quote
    // stands before a brace; if it ended the string, the brace would be counted and the object
    // would not close. The last one never closes.
    const QList<std::pair<QString, std::optional<QString>>> cases = {
        {"x {\"a\":{\"b\":\"}\"}} y", "{\"a\":{\"b\":\"}\"}}"},
        {"{\"q\":\"\\\"{\"}tail", "{\"q\":\"\\\"{\"}"},
        {"no object", std::nullopt},
        {"{\"open\":", std::nullopt},
    };
    for (const auto& [line, object] : cases)
        EXPECT_EQ(McpStdioTransport::extractJsonObject(line), object) << line.toStdString();
}

TEST_F(StdioTransportTest, EnvironmentIsExpandedAndNamesCompareAsThePlatformCompares)
{
    // Set in this process, whose environment is both what references are looked up in and what the
    // child inherits.
    qputenv("TALLISK_STDIO_PROBE", "probe-value");
    qputenv("TALLISK_CASE_PROBE", "inherited");
    const QString script = QStringLiteral(R"JS(
        const e = process.env;
        console.log(JSON.stringify({a: e.A, b: e.B, c: e.C, upper: e.TALLISK_CASE_PROBE ?? null, lower: e.tallisk_case_probe}));
    )JS");
    // A refers to a variable that is set, B falls back to the default after ":-", and C has
    // neither, so its reference stays as written and its name is logged as missing. The last
    // differs from an inherited name only in letter case.
    StdioRun run(script, {}, {{"A", "x-${TALLISK_STDIO_PROBE}"}, {"B", "${TALLISK_UNSET_ONE:-dflt}"}, {"C", "${TALLISK_UNSET_TWO}"}, {"tallisk_case_probe", "configured"}});
    runTask(run.transport->start());
    ASSERT_TRUE(waitUntil([&] { return run.done; }, 10000));
    ASSERT_EQ(run.messages.size(), 1);
    // Where names ignore letter case the configured name replaces the inherited one; elsewhere
    // they are two variables.
    const Json upper = EnvironmentMap::defaultCaseInsensitive() ? Json(nullptr) : Json("inherited");
    EXPECT_EQ(run.messages[0], (Json{{"a", "x-probe-value"}, {"b", "dflt"}, {"c", "${TALLISK_UNSET_TWO}"}, {"upper", upper}, {"lower", "configured"}}));
    EXPECT_EQ(run.logsWith(QStringLiteral("[mcp/stdio] missing env vars referenced in config: ")), QStringList{"TALLISK_UNSET_TWO"});
    runTask(run.transport->close());
}

TEST_F(StdioTransportTest, ArgumentsReachTheServerLiterallyAndStayOutOfTheLog)
{
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("pwned"));
    // Each of these means something to a shell: substitution, a separator, quoting or a wildcard.
    // The first three would create the marker file if a shell ever read them, so its absence below
    // is part of the proof.
    const QStringList hostile = {QStringLiteral("$(touch %1)").arg(marker), QStringLiteral("; touch %1").arg(marker),
                                 QStringLiteral("`touch %1`").arg(marker), QStringLiteral("a b"), QStringLiteral("\"q\" 'r'"),
                                 QStringLiteral("*"), QStringLiteral("token=sk-secret-1234")};
    StdioRun run(QStringLiteral("console.log(JSON.stringify({argv: process.argv.slice(1)}))"), hostile);
    runTask(run.transport->start());
    ASSERT_TRUE(waitUntil([&] { return run.done; }, 10000));
    ASSERT_EQ(run.messages.size(), 1);
    QStringList got;
    for (const auto& a : run.messages[0]["argv"])
        got << QString::fromStdString(a.get<std::string>());
    EXPECT_EQ(got, hostile);
    EXPECT_FALSE(QFile::exists(marker));
    const QStringList spawn = run.logsWith(QStringLiteral("[mcp/stdio] spawn: "));
    ASSERT_EQ(spawn.size(), 1);
    // The -e, the script and the seven words above are masked alike, so the log shows nine times
    // *** after the program's name.
    EXPECT_TRUE(spawn[0].startsWith(QStringLiteral("node *** ***"))) << spawn[0].toStdString();
    EXPECT_TRUE(spawn[0].endsWith(QStringLiteral(" (cwd: inherit)")));
    EXPECT_FALSE(spawn[0].contains(QStringLiteral("sk-secret")));
    runTask(run.transport->close());
}

TEST_F(StdioTransportTest, CloseStopsTheWholeProcessTree)
{
    // limitMs bounds the time close() may take. The polite limit of 400 is below the 100 + 400 ms
    // of both waits, so it also shows that they were not used up. The stubborn server sits through
    // both, and its limit leaves room for ending the tree afterwards.
    struct Case {
        const char* name;
        const char* handlers;
        int limitMs;
    };
    // The first exits on the interrupt; the second ignores interrupt and terminate.
    for (const Case& c : {Case{"polite", "", 400}, Case{"stubborn", "process.on('SIGINT', () => {}); process.on('SIGTERM', () => {});", 1600}}) {
        SCOPED_TRACE(c.name);
        const QString script = QString::fromLatin1(c.handlers) + QStringLiteral(R"JS(
            const child = require('child_process').spawn('sleep', ['30'], {stdio: 'ignore'});
            console.log(JSON.stringify({grandchild: child.pid}));
            setInterval(() => {}, 1000);
        )JS");
        StdioRun run(script);
        runTask(run.transport->start());
        ASSERT_TRUE(waitUntil([&] { return !run.messages.isEmpty(); }, 10000));
        // The transport knows only the server's own id. This one belongs to the sleep the server
        // started, so its end shows that close() reached beyond the process it launched.
        const qint64 grandchild = run.messages[0]["grandchild"].get<qint64>();
        const qint64 server = run.transport->processId();
        ASSERT_TRUE(processAlive(grandchild));
        QElapsedTimer clock;
        clock.start();
        runTask(run.transport->close());
        EXPECT_LT(clock.elapsed(), c.limitMs);
        EXPECT_TRUE(waitUntil([&] { return !processAlive(server) && !processAlive(grandchild); }, 2000));
        // Incoming has ended as well, although close() cuts the reader connection first, because
        // it calls closeIncoming() itself. The second close() below must return without doing
        // anything.
        EXPECT_TRUE(run.done);
        runTask(run.transport->close());
    }
}

TEST_F(StdioTransportTest, StateErrorsAndAServerThatExitsAtOnce)
{
    McpStdioTransport unstarted(QStringLiteral("node"), {}, {}, {});
    try {
        runTask(unstarted.send(Json::object()));
        ADD_FAILURE();
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), "McpStdioTransport.start() was not called");
    }
    // Closing a transport that never started still makes it closed for good: from here on both
    // send() and start() throw.
    runTask(unstarted.close());
    EXPECT_THROW(runTask(unstarted.send(Json::object())), StateError);
    try {
        runTask(unstarted.start());
        ADD_FAILURE();
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), "McpStdioTransport already closed");
    }

    McpStdioTransport missing(QStringLiteral("tallisk-no-such-server-program"), {}, {}, {});
    // Fails in the search on the child's PATH, before any process is created.
    EXPECT_THROW(runTask(missing.start()), Error);

    // A server that complains and exits: the pending handshake fails as soon as it is gone.
    QStringList logs;
    auto exiting = std::make_shared<McpStdioTransport>(QStringLiteral("node"), QStringList{"-e", "console.error('no config'); process.exit(2)"},
                                                       QMap<QString, QString>(), [&](const QString& l) { logs << l; });
    runTask(exiting->start());
    McpClient client(exiting);
    // The script never reads its input or answers, so the handshake can end only because the
    // transport closes, and that has to surface as McpTransportClosedError.
    EXPECT_THROW(runTask(client.initialize()), McpTransportClosedError);
    EXPECT_TRUE(logs.contains(QStringLiteral("[mcp/stdio/stderr] no config")));
    EXPECT_TRUE(client.isClosed());
    runTask(exiting->close());
}

} // namespace
} // namespace tallisk
