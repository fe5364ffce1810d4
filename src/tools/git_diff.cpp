#include "tools/git_diff.h"

#include "utils/async/completer.h"
#include "utils/error.h"
#include "utils/git.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStringDecoder>
#include <QtCore/QTimer>

#include <memory>

namespace tallisk {

namespace {

constexpr int kGitTimeoutMs = 3000;
constexpr qsizetype kPatchCap = 30000;

// A diff is read, never acted on: no optional locks, no fsmonitor hook, no external diff
// driver or text conversion program that the repository's config could name.
Task<std::optional<QString>> git(QString folder, QStringList args)
{
    struct State {
        Completer<void> done;
        bool failed = false;
    };
    auto state = std::make_shared<State>();
    auto process = std::make_unique<QProcess>();
    QProcess* p = process.get();
    p->setWorkingDirectory(folder);
    QObject::connect(p, &QProcess::finished, p, [state] { state->done.complete(); });
    QObject::connect(p, &QProcess::errorOccurred, p, [state](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            state->failed = true;
            state->done.complete();
        }
    });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, p, [p, state] {
        state->failed = true;
        p->kill();
    });
    const QStringList full = QStringList{QStringLiteral("-c"), QStringLiteral("core.fsmonitor=false"),
                                         QStringLiteral("--no-optional-locks")}
                             + args;
    p->start(gitExecutable(), full);
    timer.start(kGitTimeoutMs);
    co_await state->done.future();
    timer.stop();
    if (state->failed || p->exitStatus() != QProcess::NormalExit || p->exitCode() != 0)
        co_return std::nullopt;
    auto decode = QStringDecoder(QStringDecoder::Utf8);
    co_return QString(decode(p->readAllStandardOutput()));
}

QString capPatch(const QString& patch)
{
    if (patch.size() <= kPatchCap)
        return patch;
    return patch.left(kPatchCap) + QStringLiteral("\n[patch truncated]");
}

std::optional<ToolUseDiff> syntheticDiff(const QString& relative, const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (bytes.contains('\0'))
        return std::nullopt;
    QStringList lines = QString::fromUtf8(bytes).split(u'\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    QString patch = QStringLiteral("@@ -0,0 +1,%1 @@\n").arg(lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i)
            patch += u'\n';
        patch += u'+' + lines[i];
    }
    return ToolUseDiff{relative, QStringLiteral("added"), int(lines.size()), 0, capPatch(patch)};
}

ToolUseDiff parseRawDiff(const QString& relative, const QString& output)
{
    const QStringList all = output.split(u'\n');
    QStringList kept;
    bool inHunks = false;
    int additions = 0;
    int deletions = 0;
    for (const QString& line : all) {
        if (!inHunks && line.startsWith(QStringLiteral("@@")))
            inHunks = true;
        if (!inHunks)
            continue;
        kept << line;
        if (line.startsWith(u'+') && !line.startsWith(QStringLiteral("+++")))
            ++additions;
        else if (line.startsWith(u'-') && !line.startsWith(QStringLiteral("---")))
            ++deletions;
    }
    QString patch = kept.join(u'\n');
    while (!patch.isEmpty() && patch.back().isSpace())
        patch.chop(1);
    return {relative, QStringLiteral("modified"), additions, deletions, capPatch(patch)};
}

Task<std::optional<ToolUseDiff>> fetch(QString path)
{
    const QString folder = QFileInfo(path).absolutePath();
    const QStringList topArgs{QStringLiteral("rev-parse"), QStringLiteral("--show-toplevel")};
    const auto top = co_await git(folder, topArgs);
    if (!top || top->trimmed().isEmpty())
        co_return std::nullopt;
    const QString root = top->trimmed();
    // git names the top folder with links resolved; so must the file.
    const QString real = QFileInfo(path).canonicalFilePath();
    const QString relative = QDir::fromNativeSeparators(QDir(root).relativeFilePath(real.isEmpty() ? path : real));
    const QStringList lsArgs{QStringLiteral("ls-files"), QStringLiteral("--error-unmatch"), QStringLiteral("--"),
                             relative};
    const auto tracked = co_await git(root, lsArgs);
    if (!tracked)
        co_return syntheticDiff(relative, path);
    const QStringList diffArgs{QStringLiteral("diff"),   QStringLiteral("--no-ext-diff"), QStringLiteral("--no-textconv"),
                               QStringLiteral("HEAD"),   QStringLiteral("--"),            relative};
    const auto raw = co_await git(root, diffArgs);
    if (!raw || raw->trimmed().isEmpty())
        co_return std::nullopt;
    co_return parseRawDiff(relative, *raw);
}

} // namespace

Task<std::optional<ToolUseDiff>> fetchSingleFileGitDiff(QString absolutePath)
{
    try {
        co_return co_await fetch(std::move(absolutePath));
    } catch (...) {
        if (isCancellation(std::current_exception()))
            throw;
        co_return std::nullopt;
    }
}

} // namespace tallisk
