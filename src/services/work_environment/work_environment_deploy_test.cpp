/*
 * Runs a whole work environment deployment on this machine against loopback sources, then checks
 * what the manager reports, what lies on disk and what was executed. DeployFixture builds the
 * inputs first: a scripted package manager packed as an archive, wheels behind a small package
 * index, and a catalogue whose addresses point at those servers. A real npm registry process,
 * started by LocalNpmRegistry, serves the Node packages in the one test that completes. The
 * scripted package manager appends its arguments to a log under the environment's root, which is
 * how the tests learn what was run. The three tests cover a full deployment with a repeat, a
 * digest mismatch, and a cancel in the middle of a download.
 */
#include "services/work_environment/work_environment_manager.h"
#include "tests/support/interface_language.h"

#include "services/work_environment/work_environment_test_files.h"
#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/required_peer.h"
#include "utils/async/shared_task.h"
#include "utils/files/atomic_file.h"
#include "utils/json.h"

#include "test_paths.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QTcpServer>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::HttpReply;
using tallisk::test::LoopbackHttpServer;
using tallisk::test::runTask;
using tallisk::test::waitUntil;
using tallisk::test::writeScript;

namespace {

// The package manager as the deployment meets it: it answers --version, lists a prefix as JSON
// and creates or completes one from the channel it is given (which it must reach), laying out
// each package's commands as wrappers of this machine's tools or small stand-ins.
const char* kMicromamba = R"SH(#!/bin/bash
echo "$*" >> "$(dirname "$0")/../micromamba-calls.log"
if [ "$1" = --version ]; then echo 2.3.3; exit 0; fi
[ "$1" = --no-rc ] && shift
if [ "$1" = list ]; then
  printf '['; sep=''
  while read -r n; do printf '%s{"name":"%s","version":"1.0"}' "$sep" "$n"; sep=','; done < "$3/conda-meta/installed"
  printf ']\n'; exit 0
fi
shift 2; mode="$1"; prefix="$3"; channel="$6"; shift 7
curl -fsS "$channel/noarch/repodata.json" > /dev/null || { echo "cannot reach $channel" >&2; exit 1; }
mkdir -p "$prefix/bin" "$prefix/conda-meta"
wrap() { printf '#!/bin/sh\nexec "%s" "$@"\n' "$2" > "$prefix/bin/$1"; chmod +x "$prefix/bin/$1"; }
stub() { printf '#!/bin/sh\necho "%s 1.0"\n' "$1" > "$prefix/bin/$1"; chmod +x "$prefix/bin/$1"; }
for spec in "$@"; do
  name="${spec%%=*}"
  case "$name" in
    python) wrap python "@PYTHON@" ;;
    uv) cp "@UV@" "$prefix/bin/uv"; chmod +x "$prefix/bin/uv" ;;
    nodejs) wrap node "@NODE@"; wrap npm "@NPM@"; wrap npx "@NPX@" ;;
    git) wrap git "@GIT@" ;;
    curl) wrap curl "@CURL@" ;;
    ripgrep) wrap rg "@RG@" ;;
    poppler) stub pdftoppm; stub pdftotext ;;
    7zip) stub 7z ;;
    powershell) stub pwsh ;;
    pandoc|qpdf|gojq) stub "$name" ;;
  esac
  echo "$name" >> "$prefix/conda-meta/installed"
done
echo "$mode $*" >> "$prefix/conda-meta/history"
)SH";

// uv's pip front end, carried out by the environment's own pip.
const char* kUv = R"SH(#!/bin/sh
if [ "$1" = --version ]; then echo "uv 0.5.0"; exit 0; fi
shift 2
py="$2"; shift 2
if [ "$1" = --index-url ]; then idx="$2"; shift 2; exec "$py" -m pip install --disable-pip-version-check --no-cache-dir --index-url "$idx" "$@"; fi
exec "$py" -m pip install --disable-pip-version-check --no-cache-dir "$@"
)SH";

// Builds a small wheel for each required distribution, importable under its module name.
const char* kWheels = R"PY(import base64, hashlib, os, sys, zipfile
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
pairs = [("python-docx", "docx"), ("openpyxl", "openpyxl"), ("pandas", "pandas"), ("markitdown", "markitdown"),
         ("Pillow", "PIL"), ("defusedxml", "defusedxml"), ("lxml", "lxml"), ("pypdf", "pypdf"), ("pdfplumber", "pdfplumber"),
         ("reportlab", "reportlab"), ("pdf2image", "pdf2image"), ("requests", "requests"), ("httpx", "httpx"),
         ("beautifulsoup4", "bs4")]
def digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
for dist, module in pairs:
    stem = dist.replace("-", "_")
    info = stem + "-1.0.0.dist-info"
    files = {
        module + "/__init__.py": b"VALUE = 1\n",
        info + "/METADATA": ("Metadata-Version: 2.1\nName: %s\nVersion: 1.0.0\n" % dist).encode(),
        info + "/WHEEL": b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = "".join("%s,%s,%d\n" % (n, digest(d), len(d)) for n, d in files.items()) + info + "/RECORD,,\n"
    files[info + "/RECORD"] = record.encode()
    with zipfile.ZipFile(os.path.join(out, stem + "-1.0.0-py3-none-any.whl"), "w") as z:
        for n, d in files.items():
            z.writestr(n, d)
)PY";

// LocalNpmRegistry lays out one package for each name here. "react" has to stay in the list:
// serves() asks for it to decide that the registry is up, and the catalogue uses the same address
// as the npm source's probe.
const QStringList kNodePackages{"docx", "pptxgenjs", "react-icons", "react", "react-dom", "sharp"};

// Gives the SHA-256 as lowercase hex, 64 characters for any input. The same form serves as the
// catalogue's archive digest and as the #sha256= fragment in the index links.
QString deploySha(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Blocks until the program ends and folds every failure into false: a program that cannot start,
// one still running after 60 seconds, a crash, or a non-zero exit code. With no cwd given, the
// child runs in the test's own working directory.
bool runToEnd(const QString& program, const QStringList& args, const QString& cwd = {})
{
    QProcess p;
    p.setWorkingDirectory(cwd);
    p.start(program, args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A local npm registry: the registry peer from tools/npm over a storage folder that holds the
// six document packages as small stand-ins. The peer prints its address before its listen has
// succeeded, and the port it was given may be taken by then by a parallel test: it counts as
// started only once it serves a package of its own, and tries another port otherwise.
class LocalNpmRegistry {
public:
    explicit LocalNpmRegistry(const QString& folder) : folder_(folder) {}
    // Ends the peer even when a failed ASSERT leaves the test early. The object is a local of the
    // test body, so this runs before the fixture removes the temporary folder that holds the
    // registry's storage.
    ~LocalNpmRegistry() { stop(); }

    // Makes up to three attempts, each with a newly picked port. stop() runs between them because
    // process_ is reused and must not be running when start() launches it again. The output of
    // failed attempts is kept for the caller's message.
    bool ready()
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (start() && serves())
                return true;
            stop();
        }
        return false;
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    // Holds the peer's stdout and stderr as read by serves(), added up over all attempts.
    QByteArray output() const { return output_; }

private:
    bool start()
    {
        // Listening on port 0 makes the system choose a free port, and closing the probe frees it
        // for the peer. This comes before the documents are written because each one embeds the
        // port in its tarball address, so a retry rewrites them all.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port_ = probe.serverPort();
        probe.close();
        const QString storage = QDir(folder_).filePath(QStringLiteral("storage"));
        bool ok = true;
        // Builds one package per round. For react, the files go to stage/react/package and the
        // results to storage/react/react-1.0.0.tgz and storage/react/package.json, the layout the
        // registry reads from its storage folder.
        for (const QString& name : kNodePackages) {
            const QString stage = QDir(folder_).filePath(QStringLiteral("stage/") + name + QStringLiteral("/package"));
            QDir().mkpath(stage);
            writeFileAtomically(stage + QStringLiteral("/package.json"),
                                QStringLiteral(R"({"name":"%1","version":"1.0.0","main":"index.js"})").arg(name).toUtf8());
            writeFileAtomically(stage + QStringLiteral("/index.js"), "module.exports = {};\n");
            const QString dir = QDir(storage).filePath(name);
            QDir().mkpath(dir);
            const QString tgz = QDir(dir).filePath(name + QStringLiteral("-1.0.0.tgz"));
            // absolutePath() of the stage folder is its parent, such as stage/react, so the
            // tarball's entries begin with package/ as npm expects. Once one tar fails, ok stays
            // false and the later ones are not run; the loop still finishes, and start() gives up
            // before launching the peer.
            ok = ok && runToEnd(QStringLiteral("tar"), {QStringLiteral("czf"), tgz, QStringLiteral("-C"), QFileInfo(stage).absolutePath(), QStringLiteral("package")});
            QFile f(tgz);
            f.open(QIODevice::ReadOnly);
            // Taken from the tarball just written, since npm compares the shasum in the package
            // document with what it downloads. A retry packs the files again, so the value cannot
            // be carried over from an earlier attempt.
            const QString sha1 = QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha1).toHex());
            const QString doc = QStringLiteral(
                R"({"name":"%1","versions":{"1.0.0":{"name":"%1","version":"1.0.0","main":"index.js","dist":{"shasum":"%2",)"
                R"("tarball":"http://127.0.0.1:%3/%1/-/%1-1.0.0.tgz"}}},"dist-tags":{"latest":"1.0.0"},"_distfiles":{},)"
                R"("_attachments":{"%1-1.0.0.tgz":{"shasum":"%2"}},"_uplinks":{},"_rev":"1-0",)"
                R"("time":{"modified":"2026-01-01T00:00:00.000Z","created":"2026-01-01T00:00:00.000Z","1.0.0":"2026-01-01T00:00:00.000Z"}})")
                                    .arg(name, sha1)
                                    .arg(port_);
            writeFileAtomically(QDir(dir).filePath(QStringLiteral("package.json")), doc.toUtf8());
        }
        // With no uplinks the registry has nowhere to forward a request, so a package that is not
        // in storage cannot be fetched from a public registry. Access for $all lets npm install
        // without logging in.
        const QString config = QStringLiteral("storage: %1\nauth:\n  htpasswd:\n    file: %2\n    max_users: -1\nuplinks: {}\n"
                                              "packages:\n  '**':\n    access: $all\n    publish: $all\nlog: { type: stdout, format: pretty, level: warn }\n")
                                   .arg(storage, QDir(folder_).filePath(QStringLiteral("htpasswd")));
        writeFileAtomically(QDir(folder_).filePath(QStringLiteral("config.yaml")), config.toUtf8());
        if (!ok)
            return false;
        // Merging puts stderr into the channel that readAll() reads, so the peer's error messages
        // also reach output_.
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral("node"), {QDir(test::npmDir()).filePath(QStringLiteral("node_modules/verdaccio/bin/verdaccio")),
                                                QStringLiteral("--config"), QDir(folder_).filePath(QStringLiteral("config.yaml")),
                                                QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(port_)});
        // True means only that the launch was requested. Whether the peer came up and holds the
        // port is decided by serves().
        return true;
    }
    // Asks for one of its packages until it answers with it, or the peer has gone.
    bool serves()
    {
        QNetworkAccessManager network;
        bool served = false;
        // The wait ends for two different reasons, a good answer or a peer that has exited, so its
        // own result is not enough and served carries the outcome. Exiting early on a dead peer
        // spares ready() the full 60 seconds before it tries another port.
        waitUntil([&] {
            output_ += process_.readAll();
            if (process_.state() == QProcess::NotRunning)
                return true;
            QNetworkRequest request(QUrl(url() + QStringLiteral("/react")));
            // A transfer that stalls for 5 seconds is aborted, which is shorter than the 10
            // seconds allowed for the reply below, so one hanging request leaves time for further
            // tries within the outer limit.
            request.setTransferTimeout(5000);
            std::unique_ptr<QNetworkReply> reply(network.get(request));
            waitUntil([&] { return reply->isFinished(); }, 10000, 0);
            // An answer without an error is not enough, because another server may hold the port.
            // The body has to name the tarball that the package document links to.
            served = reply->isFinished() && reply->error() == QNetworkReply::NoError && reply->readAll().contains("react-1.0.0.tgz");
            return served;
        }, 60000, 0);
        output_ += process_.readAll();
        // A parallel test's registry holds the same packages and could have given the answer, so
        // it counts only while this object's own process is still running.
        return served && process_.state() == QProcess::Running;
    }
    // Waiting after the kill matters: process_ has to be back in the not-running state before
    // start() can use it again, and before it is destroyed.
    void stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.kill();
        process_.waitForFinished(5000);
    }

    QString folder_;
    quint16 port_ = 0;
    QProcess process_;
    QByteArray output_;
};

// Owns the servers and the temporary folder that every test deploys into. Objects declared in a
// test body, such as the manager and the npm registry, are destroyed before these members, so the
// servers and files outlast them.
struct DeployFixture : ::testing::Test {
    // The statuses and log lines are checked in the interface's default language, Chinese.
    const std::shared_ptr<void> chinese_ = test::chineseUntilDone();
    QTemporaryDir dir;
    LoopbackHttpServer conda;
    LoopbackHttpServer pypi;
    // The packed package manager. The conda server hands out these bytes and catalogue() hashes
    // the same bytes, so the default digest matches the download.
    QByteArray archive;
    QString npmCache;

    QString root() const { return dir.filePath(QStringLiteral("we")); }
    QString at(const QString& rel) const { return QDir(root()).filePath(rel); }

    void SetUp() override
    {
        // bzip2 is listed because tar calls it to write the .tar.bz2 archive below; the other
        // programs are run directly or wrapped by the scripts.
        TALLISK_REQUIRE_PEERS(test::missingNpmPeers({QStringLiteral("verdaccio")}) + test::missingPrograms({"python3", "npm", "npx", "git", "curl", "rg", "tar", "bzip2"}));
        const auto found = [](const char* name) { return QStandardPaths::findExecutable(QString::fromLatin1(name)); };
        const QString python = QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3") : found("python3");
        const QString uvPath = dir.filePath(QStringLiteral("stage/uv"));
        ASSERT_TRUE(writeScript(uvPath, kUv));
        QString mamba = QString::fromUtf8(kMicromamba);
        // The paths are filled in before packing, since the archive contains the finished script.
        // That script reads its arguments by position: after two leading words come "create
        // --prefix P --override-channels -c URL --yes", so the prefix is the third, the channel
        // the sixth, and the package specs start at the eighth. A change in the manager's argument
        // order has to be matched there.
        mamba.replace(QStringLiteral("@PYTHON@"), python).replace(QStringLiteral("@UV@"), uvPath).replace(QStringLiteral("@NODE@"), found("node"))
            .replace(QStringLiteral("@NPM@"), found("npm")).replace(QStringLiteral("@NPX@"), found("npx")).replace(QStringLiteral("@GIT@"), found("git"))
            .replace(QStringLiteral("@CURL@"), found("curl")).replace(QStringLiteral("@RG@"), found("rg"));
        ASSERT_TRUE(writeScript(dir.filePath(QStringLiteral("stage/bin/micromamba")), mamba.toUtf8()));
        const QString archivePath = dir.filePath(QStringLiteral("micromamba.tar.bz2"));
        ASSERT_TRUE(runToEnd(QStringLiteral("tar"), {QStringLiteral("cjf"), archivePath, QStringLiteral("-C"), dir.filePath(QStringLiteral("stage")), QStringLiteral("bin/micromamba")}));
        archive = readFileBytes(archivePath).value_or(QByteArray());
        ASSERT_FALSE(archive.isEmpty());
        // Three routes with separate uses: the archive is the package manager's download, the .zst
        // address is the probe named in the catalogue, and the plain repodata.json is what the
        // scripted package manager fetches with curl before it creates a prefix.
        conda.route(QStringLiteral("GET"), QStringLiteral("/conda/linux-64/micromamba-2.3.3-0.tar.bz2"), HttpReply::text(200, archive, "application/x-bzip2"));
        conda.route(QStringLiteral("GET"), QStringLiteral("/conda/noarch/repodata.json.zst"), HttpReply::text(200, "zst"));
        conda.route(QStringLiteral("GET"), QStringLiteral("/conda/noarch/repodata.json"), HttpReply::json(200, "{}"));

        // The package index: a simple page per project and the wheels it links.
        const QString wheels = dir.filePath(QStringLiteral("wheels"));
        const QString script = dir.filePath(QStringLiteral("make_wheels.py"));
        ASSERT_TRUE(writeFileAtomically(script, kWheels));
        ASSERT_TRUE(runToEnd(python, {script, wheels}));
        // Serves as the probe address of the pypi source in catalogue(), not as a project page to
        // install from.
        pypi.route(QStringLiteral("GET"), QStringLiteral("/simple/pip/"), HttpReply::text(200, "pip"));
        for (const QFileInfo& wheel : QDir(wheels).entryInfoList({QStringLiteral("*.whl")})) {
            const QByteArray bytes = readFileBytes(wheel.absoluteFilePath()).value_or(QByteArray());
            // Turns a wheel's file name into the normalised project name that pip asks for.
            // "python_docx-1.0.0-py3-none-any.whl" gives "python_docx" and then "python-docx";
            // "Pillow-1.0.0-..." gives "pillow". Without this the route would not match pip's
            // request.
            const QString project = wheel.fileName().section(QLatin1Char('-'), 0, 0).toLower().replace(QLatin1Char('_'), QLatin1Char('-'));
            pypi.route(QStringLiteral("GET"), QStringLiteral("/files/") + wheel.fileName(), HttpReply::text(200, bytes, "application/octet-stream"));
            // pip checks the downloaded wheel against the sha256 fragment, so it has to be
            // computed from the bytes served at /files/. The link starts with a slash and
            // therefore resolves against the server's root, not below /simple/.
            const QByteArray page = "<html><body><a href=\"/files/" + wheel.fileName().toUtf8() + "#sha256=" + deploySha(bytes).toLatin1() + "\">"
                                    + wheel.fileName().toUtf8() + "</a></body></html>";
            pypi.route(QStringLiteral("GET"), QStringLiteral("/simple/") + project + QLatin1Char('/'), HttpReply::text(200, page, "text/html"));
        }
        npmCache = dir.filePath(QStringLiteral("npm-cache"));
        // npm reads this variable as its cache setting and child processes inherit it. An empty
        // cache in the temporary folder keeps packages of the same name and version in the user's
        // own cache out of the run.
        qputenv("npm_config_cache", npmCache.toUtf8());
    }
    // The variable belongs to the whole test process, so it is removed before later tests could be
    // pointed at a deleted folder.
    void TearDown() override { qunsetenv("npm_config_cache"); }

    // Describes the sources for one test. npmRegistry may be an address where nothing answers if
    // the test ends before the npm step, condaPath selects which group of routes acts as the
    // channel, and an empty digest means the real digest of the archive.
    WorkEnvironmentCatalogue catalogue(const QString& npmRegistry, const QString& condaPath = QStringLiteral("/conda"), QString digest = {}) const
    {
        WorkEnvironmentCatalogue c;
        c.platform = QStringLiteral("linux-64");
        const QString channel = conda.url(condaPath).toString();
        // The unreachable source is listed first, so choosing conda-local shows that the speed
        // test decides and not the order. The cancelling test relies on this position when it
        // removes the first entry.
        c.sources[WorkEnvironmentSourceKind::conda] = {
            {QStringLiteral("conda-dead"), QStringLiteral("http://127.0.0.1:1/conda"), QStringLiteral("http://127.0.0.1:1/conda/noarch/repodata.json.zst"), false},
            {QStringLiteral("conda-local"), channel, channel + QStringLiteral("/noarch/repodata.json.zst"), false}};
        const QString index = pypi.url(QStringLiteral("/simple")).toString();
        c.sources[WorkEnvironmentSourceKind::pypi] = {{QStringLiteral("pypi-local"), index, index + QStringLiteral("/pip/"), false}};
        c.sources[WorkEnvironmentSourceKind::npm] = {{QStringLiteral("npm-local"), npmRegistry, npmRegistry + QStringLiteral("/react"), false}};
        // Fixed to /conda whatever condaPath says, so a test with a stalled channel still gets its
        // package manager and stalls only when that program contacts the channel.
        const QString file = conda.url(QStringLiteral("/conda/linux-64/micromamba-2.3.3-0.tar.bz2")).toString();
        c.micromamba = {QStringLiteral("micromamba-2.3.3-linux-64.tar.bz2"), digest.isEmpty() ? deploySha(archive) : digest,
                        {{QStringLiteral("micromamba-local"), file, file, false}}};
        return c;
    }

    // The script logs to ../micromamba-calls.log relative to its own folder, so the copy installed
    // in bin under the root writes the file read here. Before the first call the file does not
    // exist and the result is empty.
    QString calls() const { return QString::fromUtf8(readFileBytes(at("micromamba-calls.log")).value_or(QByteArray())); }
};

} // namespace

// Deploys twice into the same root. The first run has to install everything that can be installed
// here, and the second has to recognise it and install nothing.
TEST_F(DeployFixture, ADeploymentFromLocalMirrorsInstallsValidatesAndEnables)
{
    LocalNpmRegistry registry(dir.filePath(QStringLiteral("registry")));
    ASSERT_TRUE(registry.ready()) << registry.output().toStdString();
    WorkEnvironmentManager manager(root());
    manager.setCatalogue(catalogue(registry.url()));
    int notified = 0;
    manager.addListener([&] { ++notified; });
    runTask(awaitShared(manager.initialize()));

    Task<void> deployment = manager.deploy();
    // Checked before runTask, so deploy() must mark itself as running in the call itself and not
    // when its task is first awaited. The second call below depends on that mark.
    EXPECT_TRUE(manager.deploying());
    // A second deployment while one runs returns at once.
    Task<void> second = manager.deploy();
    EXPECT_TRUE(second.isDone());
    runTask(std::move(deployment), 300000, 0);

    const QString log = manager.logLines().join(QLatin1Char('\n'));
    EXPECT_EQ(manager.error(), std::nullopt) << log.toStdString();
    EXPECT_TRUE(manager.isEnabled());
    EXPECT_FALSE(manager.deploying());
    EXPECT_EQ(manager.status(), QStringLiteral("已部署"));
    EXPECT_EQ(manager.progress(), 1.0);
    EXPECT_TRUE(manager.completedAt());
    EXPECT_TRUE(manager.prompted());
    EXPECT_GT(notified, 0);
    EXPECT_TRUE(manager.logLines().contains(QStringLiteral("工作环境部署完成")));
    EXPECT_TRUE(log.contains(QStringLiteral("conda 源测速：conda-dead 不可用，conda-local "))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("→ 优先 conda-local")));
    EXPECT_TRUE(log.contains(QStringLiteral("此系统没有 Windows Installer，跳过 LibreOffice")));
    // The package manager came from the verified archive and was given the reachable channel.
    EXPECT_TRUE(calls().contains(QStringLiteral("create --prefix ") + at("tools") + QStringLiteral(" --override-channels -c ") + conda.url(QStringLiteral("/conda")).toString()
                                 + QStringLiteral(" --yes python=3.12 pip uv nodejs=22 git curl pandoc poppler qpdf ripgrep 7zip powershell gojq")))
        << calls().toStdString();
    EXPECT_TRUE(QFileInfo(at("downloads/micromamba-2.3.3-linux-64.tar.bz2")).isFile());
    EXPECT_TRUE(QFileInfo(at("scripts")).isDir());

    // Verified commands, from the environment's own folders.
    const QString* python = workEnvironmentLookup(manager.commands(), QStringLiteral("python"));
    // The tools prefix also contains a python command, so this pins which one wins: the
    // interpreter in the environment's python folder. The null check turns a failed lookup into a
    // failed comparison instead of a crash.
    EXPECT_EQ(python ? *python : QString(), at("python/bin/python"));
    // jq has to resolve although the scripted package manager lays out only a gojq command.
    for (const char* key : {"pip", "node", "npm", "npx", "uv", "git", "curl", "jq", "rg", "pandoc", "pdftoppm", "pdftotext", "qpdf", "7z", "pwsh", "micromamba"})
        EXPECT_TRUE(workEnvironmentLookup(manager.commands(), QString::fromLatin1(key))) << key;
    // LibreOffice is skipped on this system, so soffice alone stays missing, and the deployment
    // still counts as complete without an error.
    for (const WorkEnvironmentComponent& c : manager.components())
        EXPECT_EQ(c.state, c.spec.key == QLatin1String("soffice") ? WorkEnvironmentComponentState::missing : WorkEnvironmentComponentState::ready)
            << c.spec.key.toStdString();
    const Json inventory = parseJson(readFileBytes(at("inventory.json")).value_or(QByteArray()));
    // kWheels builds 14 distributions. The comparison is "at least" because the environment can
    // also list packages of its own, such as pip.
    EXPECT_EQ(inventory["python"]["packages"].size() >= 14, true);
    EXPECT_TRUE(inventory["npm"]["dependencies"].contains("sharp"));
    const Json state = parseJson(readFileBytes(at("state.json")).value_or(QByteArray()));
    // Compares the whole object, so a field added to or dropped from the saved state fails here
    // too.
    EXPECT_EQ(state, Json::parse(R"({"prompted":true,"enabled":true,"revision":1,"error":null,"errorText":null})"));

    // Enabled: every child process and bash command sees it.
    EXPECT_EQ(manager.overlay().value(QStringLiteral("VIRTUAL_ENV")), at("python"));
    EXPECT_TRUE(manager.shellPrelude().startsWith(QStringLiteral("export PATH='") + at("bin") + QLatin1Char(':')));
    EXPECT_EQ(manager.executableFor(), at("tools/bin/pwsh"));
    EXPECT_TRUE(manager.attachmentText()->contains(QStringLiteral("  - node: ") + at("tools/bin/node")));

    // Again: everything is present, so nothing is installed a second time.
    manager.acknowledgeCompletion();
    EXPECT_FALSE(manager.completedAt());
    // The log is only ever appended to, so cutting off its earlier length leaves just the second
    // run's calls. Version checks and listings may appear among them; a create or install may not.
    const QString before = calls();
    runTask(manager.deploy(), 300000, 0);
    EXPECT_EQ(manager.status(), QStringLiteral("已部署")) << manager.error().value_or(QString()).toStdString();
    const QString added = calls().mid(before.size());
    EXPECT_FALSE(added.contains(QStringLiteral("create")) || added.contains(QStringLiteral(" install "))) << added.toStdString();
    EXPECT_FALSE(manager.logLines().join('\n').contains(QStringLiteral("pypi 源测速")));
}

// Expects a digest that differs from the archive's. The deployment has to stop at the package
// manager's download, so the npm address, where nothing listens, does not matter.
TEST_F(DeployFixture, AWrongDigestFailsTheDeploymentAndKeepsItDisabled)
{
    WorkEnvironmentManager manager(root());
    manager.setCatalogue(catalogue(QStringLiteral("http://127.0.0.1:1"), QStringLiteral("/conda"), QString(64, QLatin1Char('0'))));
    runTask(manager.deploy(), 60000, 0);
    EXPECT_EQ(manager.status(), QStringLiteral("部署失败"));
    EXPECT_EQ(manager.error(), QStringLiteral("所有下载源均失败：下载校验失败：micromamba-2.3.3-linux-64.tar.bz2"));
    EXPECT_FALSE(manager.isEnabled());
    // Neither the program nor the partial download may remain, so bytes that failed the check can
    // be neither run nor picked up by a later attempt.
    EXPECT_FALSE(QFile::exists(at("bin/micromamba")));
    EXPECT_FALSE(QFile::exists(at("downloads/micromamba-2.3.3-linux-64.tar.bz2.part")));
    const Json state = parseJson(readFileBytes(at("state.json")).value_or(QByteArray()));
    // The English for an older version; the catalog text itself is worded where it is shown.
    EXPECT_EQ(state["error"], "Every download source failed: 下载校验失败：micromamba-2.3.3-linux-64.tar.bz2");
    // errorText keeps the template with its {error} marker unfilled, while error above holds the
    // filled sentence, in which the inner reason stays in the language it was raised in.
    EXPECT_EQ(state["errorText"]["source"], "Every download source failed: {error}");
    EXPECT_EQ(state["enabled"], false);
}

// Cancels while the package manager's curl is held on an open request, then checks the status, the
// components and the connection itself.
TEST_F(DeployFixture, CancellingDuringTheToolStepKillsTheInstallerAndMarksNothingFailed)
{
    // The channel never answers: the package manager waits in its download until it is stopped.
    HttpReply stuck = HttpReply::json(200, "{}");
    // The reply is held back at a named gate that this test does not open. waitingAt() on the same
    // name later tells when a request has arrived there.
    stuck.headerGate = QStringLiteral("never");
    conda.route(QStringLiteral("GET"), QStringLiteral("/slow/noarch/repodata.json"), stuck);
    // The probe address still answers at once, so the source passes the speed test and the
    // deployment gets as far as the tool step.
    conda.route(QStringLiteral("GET"), QStringLiteral("/slow/noarch/repodata.json.zst"), HttpReply::text(200, "zst"));
    WorkEnvironmentManager manager(root());
    WorkEnvironmentCatalogue c = catalogue(QStringLiteral("http://127.0.0.1:1"), QStringLiteral("/slow"));
    // Drops the unreachable entry and leaves the stalled channel as the sole conda source.
    c.sources[WorkEnvironmentSourceKind::conda].removeFirst();
    manager.setCatalogue(c);
    Task<void> deployment = manager.deploy();
    // Cancelling has to wait until curl is held at the gate. Earlier, the deployment could still
    // be in a previous step, and the check that a running installer is stopped would prove
    // nothing.
    ASSERT_TRUE(waitUntil([&] { return conda.waitingAt(QStringLiteral("never")) > 0; }, 60000));
    EXPECT_EQ(manager.status(), QStringLiteral("安装 Python、Node 和常用命令"));
    manager.cancel();
    runTask(std::move(deployment), 60000, 0);
    EXPECT_EQ(manager.status(), QStringLiteral("已取消"));
    EXPECT_EQ(manager.error(), QStringLiteral("部署已取消，可从设置继续补齐。"));
    EXPECT_FALSE(manager.isEnabled());
    // A cancelled step marks nothing failed: its components are simply still to do.
    for (const WorkEnvironmentComponent& comp : manager.components())
        EXPECT_EQ(comp.state, WorkEnvironmentComponentState::missing) << comp.spec.key.toStdString();
    // The installer's download went with it.
    EXPECT_TRUE(waitUntil([&] {
        // curl runs as a child of the package manager's script, so stopping the script alone could
        // leave curl connected. The wait succeeds once no request for the stalled file has an open
        // connection, which means the child ended as well.
        for (const auto& r : conda.requests())
            if (r.path == QLatin1String("/slow/noarch/repodata.json") && conda.connectionOpen(r.connection))
                return false;
        return true;
    }));
}
