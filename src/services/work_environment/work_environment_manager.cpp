#include "services/work_environment/work_environment_manager.h"

#include "platform/standard_folders.h"
#include "utils/async/shared_task.h"
#include "utils/async/task_scope.h"
#include "utils/atomic_file.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/json_limits.h"
#include "utils/shell/shell_command_text.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

namespace tallisk {

namespace {
QString singleQuoted(QString value)
{
    return QLatin1Char('\'') + value.replace(QLatin1String("'"), QLatin1String("'\\''")) + QLatin1Char('\'');
}

const QString kNotDeployed = QStringLiteral("未部署");

QJsonObject readJsonObject(const QString& path)
{
    const std::optional<QByteArray> bytes = readFileBytes(path);
    if (!bytes)
        throw std::runtime_error("cannot read " + path.toStdString());
    // The application's one depth limit holds here too; Qt's own parser allows deeper input.
    QJsonParseError parseError{};
    const QJsonDocument doc = jsonNestsDeeperThan(*bytes, kMaxJsonDepth) ? QJsonDocument() : QJsonDocument::fromJson(*bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        throw std::runtime_error(path.toStdString() + " is not a JSON object");
    return doc.object();
}

bool isFileInside(const QString& root, const QString& path)
{
    const QString base = QDir::cleanPath(root) + QLatin1Char('/');
    const QFileInfo info(path);
    return QDir::cleanPath(info.absoluteFilePath()).startsWith(base) && info.isFile();
}
} // namespace

WorkEnvironmentManager::WorkEnvironmentManager(std::optional<QString> root) : root_(std::move(root)), status_(kNotDeployed) {}

WorkEnvironmentManager& WorkEnvironmentManager::instance()
{
    static WorkEnvironmentManager* manager = [] {
        auto* m = new WorkEnvironmentManager(std::nullopt);
        setWorkEnvironmentOverlaySource([m] { return m->overlay(); },
                                        [m] { spawnDetached(m->refreshInventory(), "work environment inventory"); });
        return m;
    }();
    return *manager;
}

SharedFuture<void> WorkEnvironmentManager::initialize()
{
    if (!initialization_)
        initialization_ = shareTask(load());
    return *initialization_;
}

Task<void> WorkEnvironmentManager::load()
{
    try {
        if (!root_)
            root_ = QDir(StandardFolders::applicationSupport()).filePath(QStringLiteral("qv_bin/work_environment"));
        const QDir root(*root_);
        const QString statePath = root.filePath(QStringLiteral("state.json"));
        if (QFileInfo::exists(statePath)) {
            const QJsonObject state = readJsonObject(statePath);
            const QJsonValue error = state.value(QLatin1String("error"));
            if (!error.isString() && !error.isNull() && !error.isUndefined())
                throw std::runtime_error("state.json: \"error\" is neither text nor null");
            prompted_ = state.value(QLatin1String("prompted")) == QJsonValue(true);
            enabled_ = state.value(QLatin1String("enabled")) == QJsonValue(true);
            error_ = error.isString() ? std::optional<QString>(error.toString()) : std::nullopt;
        }
        if (enabled_) {
            status_ = QStringLiteral("已部署");
            const QString inventoryPath = root.filePath(QStringLiteral("inventory.json"));
            if (QFileInfo::exists(inventoryPath)) {
                const QJsonObject inventory = readJsonObject(inventoryPath);
                const QJsonObject commands = inventory.value(QLatin1String("commands")).toObject();
                for (auto it = commands.begin(); it != commands.end(); ++it) {
                    // A path outside the folder is not ours to run.
                    if (it.value().isString() && isFileInside(*root_, it.value().toString()))
                        commands_[it.key()] = it.value().toString();
                }
                const QJsonObject versions = inventory.value(QLatin1String("versions")).toObject();
                for (auto it = versions.begin(); it != versions.end(); ++it)
                    versions_[it.key()] = it.value().toString();
            }
            spawnDetached(refreshInventory(), "work environment inventory");
        }
    } catch (const std::exception& e) {
        error_ = QStringLiteral("读取工作环境失败：") + QString::fromStdString(e.what());
        status_ = QStringLiteral("读取失败");
    }
    notify();
    co_return;
}

Task<void> WorkEnvironmentManager::markPrompted()
{
    co_await initialize();
    if (prompted_ || !root_)
        co_return;
    prompted_ = true;
    saveState();
}

void WorkEnvironmentManager::resetForTests()
{
    initialization_.reset();
    prompted_ = false;
    enabled_ = false;
    if (this == &instance())
        root_.reset();
}

Task<void> WorkEnvironmentManager::deploy()
{
    co_await initialize();
    if (!deployer_)
        throw Error(ErrorKind::generic, QStringLiteral("The work environment cannot be installed on this system"),
                    QStringLiteral("work_environment_unsupported"));
    std::function<Task<void>()> deployer = deployer_;
    co_await deployer();
}

void WorkEnvironmentManager::saveState()
{
    if (!root_)
        return;
    // Keys in a fixed order, as the file has always been written.
    QByteArray out = "{\n  \"prompted\": ";
    out += prompted_ ? "true" : "false";
    out += ",\n  \"enabled\": ";
    out += enabled_ ? "true" : "false";
    out += ",\n  \"revision\": 1,\n  \"error\": ";
    out += error_ ? QJsonDocument(QJsonArray{*error_}).toJson(QJsonDocument::Compact).mid(1).chopped(1) : QByteArray("null");
    out += "\n}";
    const AtomicWriteResult written = writeFileAtomically(QDir(*root_).filePath(QStringLiteral("state.json")), out,
                                                          AtomicWriteOptions{.createParents = true});
    if (!written)
        qWarning("work environment state not saved: %s", qPrintable(written.error));
}

void WorkEnvironmentManager::notify()
{
    const auto listeners = listeners_;
    for (const auto& listener : listeners)
        listener();
}

void WorkEnvironmentManager::setEnabled(bool enabled, QStringList folders, EnvironmentMap overlay)
{
    enabled_ = enabled;
    folders_ = std::move(folders);
    overlay_ = std::move(overlay);
}

QString WorkEnvironmentManager::shellPrelude() const
{
    if (!enabled_)
        return {};
    QStringList parts;
    QStringList posix;
    for (const QString& f : folders_)
        posix << posixQuote(windowsPathToPosixPath(f));
    // With no folders an empty entry would put the current folder on PATH.
    if (!posix.isEmpty())
        parts << QStringLiteral("export PATH=") + posix.join(QLatin1Char(':')) + QStringLiteral(":\"$PATH\"");
    for (const auto& [name, value] : overlay_.entries()) {
        if (name.compare(QLatin1String("PATH"), Qt::CaseInsensitive) == 0)
            continue;
        const QString assign = QStringLiteral("export ") + name + QLatin1Char('=') + singleQuoted(value);
        if (name == QLatin1String("VIRTUAL_ENV") || name == QLatin1String("CONDA_PREFIX"))
            parts << QStringLiteral("[ -n \"${") + name + QStringLiteral("}\" ] || ") + assign;
        else
            parts << assign;
    }
    parts << QStringLiteral("if [ -n \"$VIRTUAL_ENV\" ]; then export PATH=\"$VIRTUAL_ENV/Scripts:$PATH\"; fi");
    return parts.join(QStringLiteral("; "));
}

Task<void> WorkEnvironmentManager::refreshInventory()
{
    // Nothing is deployed yet, so there is nothing to rescan.
    co_return;
}

} // namespace tallisk
