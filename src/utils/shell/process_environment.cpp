/*
 * Builds the environment for child processes from layers, where a later layer replaces variables
 * of the same name: parent, overlay, explicit variables. Before the explicit ones are merged,
 * buildProcessEnvironment() rebuilds PATH and NODE_PATH so that the user's active environments and
 * the managed bash folders come first. The installed overlay and the managed bash path come from
 * callbacks kept in one process-wide record, so they count only once their services have installed
 * them; a missing one is skipped.
 */
#include "utils/shell/process_environment.h"

#include "utils/files/path_style.h"

#include <QtCore/QDir>
#include <QtCore/QObject>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

#include <QtCore/QSet>

namespace tallisk {

namespace {
ProcessEnvironmentSources& sources()
{
    static ProcessEnvironmentSources s;
    return s;
}

QString folderOf(const QString& path)
{
    return pathDirname(path, hostPathStyle());
}
} // namespace

EnvironmentMap::EnvironmentMap(bool caseInsensitiveNames) : caseInsensitive_(caseInsensitiveNames) {}

EnvironmentMap::EnvironmentMap(std::initializer_list<Entry> entries, bool caseInsensitiveNames)
    : caseInsensitive_(caseInsensitiveNames)
{
    for (const Entry& e : entries)
        merge(e.first, e.second);
}

bool EnvironmentMap::defaultCaseInsensitive()
{
#ifdef Q_OS_WIN
    return true;
#else
    return false;
#endif
}

EnvironmentMap EnvironmentMap::fromProcessEnvironment(const QProcessEnvironment& env, bool caseInsensitiveNames)
{
    EnvironmentMap map(caseInsensitiveNames);
    // Appended without merge(), so names that differ in case both survive here; joinedValues()
    // depends on that.
    for (const QString& name : env.keys())
        map.entries_.append({name, env.value(name)});
    return map;
}

EnvironmentMap EnvironmentMap::system()
{
    return fromProcessEnvironment(QProcessEnvironment::systemEnvironment());
}

bool EnvironmentMap::sameName(const QString& a, const QString& b) const
{
    return a.compare(b, caseInsensitive_ ? Qt::CaseInsensitive : Qt::CaseSensitive) == 0;
}

void EnvironmentMap::merge(const QString& name, const QString& value)
{
    // The variable moves to the end of the list, which matters because operator== compares the
    // order too.
    remove(name);
    entries_.append({name, value});
}

// Names are compared by this map's own case rule, not by that of the other map.
void EnvironmentMap::merge(const EnvironmentMap& other)
{
    for (const Entry& e : other.entries_)
        merge(e.first, e.second);
}

void EnvironmentMap::remove(const QString& name)
{
    entries_.removeIf([&](const Entry& e) { return sameName(e.first, name); });
}

std::optional<QString> EnvironmentMap::value(const QString& name) const
{
    for (const Entry& e : entries_)
        if (sameName(e.first, name))
            return e.second;
    return std::nullopt;
}

QString EnvironmentMap::joinedValues(const QString& name) const
{
    QString out;
    for (const Entry& e : entries_)
        if (sameName(e.first, name))
            out += e.second;
    return out;
}

QProcessEnvironment EnvironmentMap::toProcessEnvironment() const
{
    QProcessEnvironment env;
    for (const Entry& e : entries_)
        env.insert(e.first, e.second);
    return env;
}

void setWorkEnvironmentOverlaySource(std::function<EnvironmentMap()> overlay, std::function<void()> refreshInventory)
{
    sources().workEnvironmentOverlay = std::move(overlay);
    sources().refreshWorkEnvironmentInventory = std::move(refreshInventory);
}

void setManagedBashPathSource(std::function<std::optional<QString>()> bashPath)
{
    sources().managedBashPath = std::move(bashPath);
}

const ProcessEnvironmentSources& processEnvironmentSources()
{
    return sources();
}

QChar defaultPathListSeparator()
{
    return QDir::listSeparator();
}

QString mergeWorkEnvironmentPath(const QStringList& folders, const QString& pathValue, PathStyle style)
{
    const QChar separator = style == PathStyle::windows ? QLatin1Char(';') : QLatin1Char(':');
    QStringList out;
    QSet<QString> seen;
    auto add = [&](const QString& entry) {
        if (entry.isEmpty())
            return;
        // The key serves the comparison alone; the first spelling is what goes into the result.
        // Under Windows rules C:/B and c:\b share the key c:\b, so whichever comes first stays.
        const QString key = style == PathStyle::windows ? QString(entry).replace(QLatin1Char('/'), QLatin1Char('\\')).toLower() : entry;
        if (seen.contains(key))
            return;
        seen.insert(key);
        out.append(entry);
    };
    for (const QString& f : folders)
        add(f);
    for (const QString& e : pathValue.split(separator))
        add(e);
    return out.join(separator);
}

QStringList managedWindowsBashBinPaths(const std::optional<EnvironmentMap>& environment,
                                       const std::optional<QString>& selectedShellPath)
{
    const EnvironmentMap env = environment ? *environment : EnvironmentMap::system();
    QStringList folders;
    const QString configured = env.value(QStringLiteral("QV_GIT_BASH_PATH")).value_or(QString());
    if (!configured.isEmpty())
        folders.append(folderOf(configured));
    if (selectedShellPath && !selectedShellPath->isEmpty())
        folders.append(folderOf(*selectedShellPath));
    if (sources().managedBashPath) {
        const std::optional<QString> minGit = sources().managedBashPath();
        if (minGit && !minGit->isEmpty())
            folders.append(folderOf(*minGit));
    }
    return folders;
}

EnvironmentMap buildProcessEnvironment(const ProcessEnvironmentOptions& options)
{
    const EnvironmentMap parent = options.parentEnvironment ? *options.parentEnvironment : EnvironmentMap::system();
    // An overlay given by the caller, even an empty one, keeps the installed source from being
    // asked; passing an empty map is thus the way to have none.
    EnvironmentMap overlay(parent.caseInsensitiveNames());
    if (options.overlay)
        overlay = *options.overlay;
    else if (sources().workEnvironmentOverlay)
        overlay = sources().workEnvironmentOverlay();

    EnvironmentMap result(parent.caseInsensitiveNames());
    result.merge(parent);
    // The overlay's PATH replaces the parent's whole, so it has to carry the parent's entries
    // itself if they are to remain.
    result.merge(overlay);

    // Without an overlay the parent's PATH is left untouched, so the managed bash folders are not
    // added either.
    if (!overlay.isEmpty()) {
        const QString pathName = QStringLiteral("PATH");
        const QChar sep = defaultPathListSeparator();
        // Looked up in the parent, so a QV_GIT_BASH_PATH set by the overlay or the explicit
        // variables does not count here.
        const QStringList managed = managedWindowsBashBinPaths(parent);
        if (!managed.isEmpty())
            result.merge(pathName, mergeWorkEnvironmentPath(managed, result.value(pathName).value_or(QString())));

        // Names fold their case under Windows rules only: on Linux "virtual_env" is another variable.
        auto inherited = [&](const QString& name) -> std::optional<QString> {
            const std::optional<QString> v = parent.value(name);
            return v && !v->isEmpty() ? v : std::nullopt;
        };
        const bool windowsRules = parent.caseInsensitiveNames();
        // The parent's entries go first: /home/a/node in the parent and /env/node in the overlay
        // give both, in that order.
        if (const auto nodePath = inherited(QStringLiteral("NODE_PATH")))
            result.merge(QStringLiteral("NODE_PATH"),
                         mergeWorkEnvironmentPath(nodePath->split(sep),
                                                  result.value(QStringLiteral("NODE_PATH")).value_or(QString())));
        // Collected with the virtual environment before conda and merged after the managed
        // folders, so PATH ends up as virtual environment, conda, managed bash folders, then the
        // overlay's entries. An entry found again later in the list is dropped there, so the
        // user's folder moves ahead without appearing twice.
        QStringList leading;
        if (const auto venv = inherited(QStringLiteral("VIRTUAL_ENV"))) {
            // The parent's value is put back over the overlay's, so the variable agrees with the
            // folder that leads PATH.
            result.merge(QStringLiteral("VIRTUAL_ENV"), *venv);
            // A virtual environment keeps its programs in Scripts on Windows, in bin elsewhere.
            leading.append(joinPath(*venv, windowsRules ? QStringLiteral("Scripts") : QStringLiteral("bin"), hostPathStyle()));
        }
        if (const auto conda = inherited(QStringLiteral("CONDA_PREFIX"))) {
            result.merge(QStringLiteral("CONDA_PREFIX"), *conda);
            // A Windows environment keeps programs in its root and four folders; elsewhere in bin.
            if (windowsRules)
                for (const char* sub : {"", "Library/mingw-w64/bin", "Library/usr/bin", "Library/bin", "Scripts", "bin"})
                    leading.append(*sub ? joinPath(*conda, QLatin1String(sub), hostPathStyle()) : *conda);
            else
                leading.append(joinPath(*conda, QStringLiteral("bin"), hostPathStyle()));
        }
        if (!leading.isEmpty())
            result.merge(pathName, mergeWorkEnvironmentPath(leading, result.value(pathName).value_or(QString())));
    }

    // Merged last and whole: an explicit PATH does not get the folders put in front above.
    if (options.explicitEnvironment)
        result.merge(*options.explicitEnvironment);
    return result;
}

void refreshWorkEnvironmentAfterProcess(QProcess* process)
{
    if (!process)
        return;
    // The process is also the context object, so the connection ends with it.
    // OwnedProcess::reset() cuts it as well: a process let go before it finished triggers no
    // rescan.
    QObject::connect(process, &QProcess::finished, process, [] {
        // Read when the process ends, so a source installed after this call still counts.
        const auto& refresh = sources().refreshWorkEnvironmentInventory;
        if (!refresh)
            return;
        // An exception must not travel out of a slot through Qt's signal delivery.
        try {
            refresh();
        } catch (...) {
            // A failed rescan only leaves the inventory as it was.
        }
    });
}

bool isPowerShellToolEnabled()
{
    const QString v = qEnvironmentVariable("QV_USE_POWERSHELL_TOOL");
    return v == QLatin1String("1") || v == QLatin1String("true");
}

std::optional<QString> shellPrefixFromEnvironment()
{
    const QString v = qEnvironmentVariable("DOVIVO_CODE_SHELL_PREFIX");
    if (v.isEmpty())
        return std::nullopt;
    return v;
}

} // namespace tallisk
