#include "utils/shell/inspection_git.h"

#include "utils/error.h"
#include "utils/git.h"
#include "utils/shell/child_output.h"
#include "utils/shell/owned_process.h"
#include "utils/shell/shell_exec.h"

#include <QtCore/QProcess>

#include <memory>

namespace tallisk {

namespace {

// Settings whose value is a program (or where one is looked up), by the last part of their
// name; matched whatever the section, so "filter.<driver>.clean", "diff.<driver>.textconv",
// "gpg.<format>.program" and "credential.<url>.helper" are all caught.
const QStringList& programValuedNames()
{
    static const QStringList names{
        QStringLiteral("clean"),        QStringLiteral("smudge"),      QStringLiteral("process"),
        QStringLiteral("textconv"),     QStringLiteral("command"),     QStringLiteral("driver"),
        QStringLiteral("cmd"),          QStringLiteral("program"),     QStringLiteral("helper"),
        QStringLiteral("uploadpack"),   QStringLiteral("receivepack"), QStringLiteral("vcs"),
        QStringLiteral("sshcommand"),   QStringLiteral("gitproxy"),    QStringLiteral("askpass"),
        QStringLiteral("external"),     QStringLiteral("editor"),      QStringLiteral("difffilter"),
        QStringLiteral("proxycommand"), QStringLiteral("packobjectshook"), QStringLiteral("alternaterefscommand"),
        QStringLiteral("pager"),
    };
    return names;
}

// Switched off whether or not the configuration names them.
const QList<std::pair<QString, QString>>& fixedOverrides()
{
    static const QList<std::pair<QString, QString>> fixed{
        {QStringLiteral("core.fsmonitor"), QStringLiteral("false")},
        {QStringLiteral("core.hookspath"), QStringLiteral("/dev/null")},
        {QStringLiteral("core.pager"), QStringLiteral("cat")},
        {QStringLiteral("diff.external"), QString()},
        {QStringLiteral("core.sshcommand"), QString()},
        {QStringLiteral("core.gitproxy"), QString()},
        {QStringLiteral("protocol.allow"), QStringLiteral("never")},
        {QStringLiteral("log.showsignature"), QStringLiteral("false")},
        {QStringLiteral("diff.ignoresubmodules"), QStringLiteral("all")},
        {QStringLiteral("submodule.recurse"), QStringLiteral("false")},
        {QStringLiteral("status.submodulesummary"), QStringLiteral("false")},
    };
    return fixed;
}

QProcessEnvironment inspectionEnvironment(const QList<std::pair<QString, QString>>& overrides, bool literalPathspecs)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // What the application's own environment would add: another diff program, pager or transport.
    for (const char* name : {"GIT_EXTERNAL_DIFF", "GIT_SSH", "GIT_SSH_COMMAND", "GIT_ASKPASS", "SSH_ASKPASS", "GIT_PROXY_COMMAND",
                             "GIT_CONFIG_PARAMETERS", "GIT_EDITOR", "GIT_SEQUENCE_EDITOR"})
        env.remove(QString::fromLatin1(name));
    // An empty list allows no transport, whatever the repository's protocol settings say.
    env.insert(QStringLiteral("GIT_ALLOW_PROTOCOL"), QString());
    env.insert(QStringLiteral("GIT_NO_LAZY_FETCH"), QStringLiteral("1"));
    env.insert(QStringLiteral("GIT_TERMINAL_PROMPT"), QStringLiteral("0"));
    env.insert(QStringLiteral("GIT_PAGER"), QStringLiteral("cat"));
    env.insert(QStringLiteral("GIT_OPTIONAL_LOCKS"), QStringLiteral("0"));
    if (literalPathspecs)
        env.insert(QStringLiteral("GIT_LITERAL_PATHSPECS"), QStringLiteral("1"));
    // Given apart from the value, so that no name (a driver called "a=b") is read wrongly.
    env.insert(QStringLiteral("GIT_CONFIG_COUNT"), QString::number(overrides.size()));
    for (qsizetype i = 0; i < overrides.size(); ++i) {
        env.insert(QStringLiteral("GIT_CONFIG_KEY_%1").arg(i), overrides[i].first);
        env.insert(QStringLiteral("GIT_CONFIG_VALUE_%1").arg(i), overrides[i].second);
    }
    return env;
}

enum class ListingEnd { done, refused, cut };

Task<std::optional<QByteArray>> runOnce(const QString& folder, const QStringList& args, const QProcessEnvironment& env,
                                        const InspectionGitOptions& options, ListingEnd* how = nullptr)
{
    OwnedProcess owned = OwnedProcess::create();
    QProcess& process = *owned;
    process.setWorkingDirectory(folder);
    process.setProcessEnvironment(env);
    if (!options.input)
        process.setStandardInputFile(QProcess::nullDevice());
    process.setProgram(gitExecutable());
    QStringList all;
    all << QStringLiteral("--no-pager") << QStringLiteral("--no-optional-locks");
    process.setArguments(all + args);
    ChildOutput output(process, options.outputCapBytes, 64 << 10);
    const ProcessWait end = co_await runProcessToEnd(process, options.timeoutMs, options.input);
    output.drain();
    const bool cut = end != ProcessWait::finished || process.exitStatus() != QProcess::NormalExit || output.exceeded(QProcess::StandardOutput);
    if (how)
        *how = cut ? ListingEnd::cut : process.exitCode() != 0 ? ListingEnd::refused : ListingEnd::done;
    if (cut || process.exitCode() != 0)
        co_return std::nullopt;
    co_return output.takeStandardOutput();
}

QStringList noDriverPrograms()
{
    return {QStringLiteral("--no-ext-diff"), QStringLiteral("--no-textconv")};
}

} // namespace

QList<std::pair<QString, QString>> inspectionGitOverrides(const QByteArray& configuredNames)
{
    QList<std::pair<QString, QString>> out = fixedOverrides();
    for (const QByteArray& raw : configuredNames.split('\0')) {
        if (raw.isEmpty())
            continue;
        const QString name = QString::fromUtf8(raw);
        const qsizetype dot = name.lastIndexOf(u'.');
        if (dot < 0 || !programValuedNames().contains(name.mid(dot + 1).toLower()))
            continue;
        // A hook path or an fsmonitor is switched off above with a value that means "none".
        if (std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.first.compare(name, Qt::CaseInsensitive) == 0; }))
            continue;
        out.push_back({name, QString()});
    }
    return out;
}

Task<std::optional<QByteArray>> runInspectionGit(QString folder, QStringList gitOptions, QStringList command,
                                                 InspectionGitOptions options)
{
    // The listing itself reads files only; it runs under the fixed switches already.
    InspectionGitOptions listing;
    listing.timeoutMs = options.timeoutMs;
    listing.outputCapBytes = 1 << 20;
    const QProcessEnvironment fixedEnv = inspectionEnvironment(fixedOverrides(), false);
    QStringList list = gitOptions;
    list << QStringLiteral("config") << QStringLiteral("--list") << QStringLiteral("--name-only") << QStringLiteral("-z");
    auto listingEnd = std::make_unique<ListingEnd>(ListingEnd::done);
    const std::optional<QByteArray> names = co_await runOnce(folder, list, fixedEnv, listing, listingEnd.get());
    // Without the list, nothing says which settings to switch off: git is not run. Git that
    // refuses the repository would refuse the real command too; a listing past its limits says
    // nothing, and the caller must not read it as "no repository".
    if (!names && *listingEnd == ListingEnd::refused)
        co_return std::nullopt;
    if (!names)
        throw Error(ErrorKind::timeout, QStringLiteral("git's configuration could not be read within its limits"));
    // A driver's diff program or text conversion, switched off above, would fail the run: the
    // commands that show a diff are told to use neither.
    static const QStringList showsDiffs{QStringLiteral("diff"), QStringLiteral("log"), QStringLiteral("show"), QStringLiteral("whatchanged")};
    if (!command.isEmpty() && showsDiffs.contains(command.front()))
        command = command.mid(0, 1) + noDriverPrograms() + command.mid(1);
    co_return co_await runOnce(folder, gitOptions + command, inspectionEnvironment(inspectionGitOverrides(*names), options.literalPathspecs),
                               options);
}

} // namespace tallisk
