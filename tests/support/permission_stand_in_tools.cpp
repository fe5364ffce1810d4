#include "tests/support/permission_stand_in_tools.h"

#include "feature_flags.h"
#include "query/conversation_places.h"
#include "tools/file_tools_sandbox.h"
#include "utils/permissions/bundled_rules.h"
#include "utils/permissions/permission_engine.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>

namespace tallisk::test {

namespace {

class StandInTool : public AiTool {
public:
    StandInTool(QString name, bool readOnly, const char* pathKey) : name_(std::move(name)), readOnly_(readOnly), pathKey_(pathKey) {}
    QString name() const override { return name_; }
    QString description() const override { return name_; }
    Json parametersSchema() const override { return Json::object(); }
    bool readOnly() const override { return readOnly_; }
    bool isDestructive(const Json&) const override { return !readOnly_; }
    std::optional<QString> getPath(const Json& input) const override
    {
        if (!pathKey_)
            return std::nullopt;
        const auto it = input.find(pathKey_);
        if (it == input.end() || !it->is_string())
            return std::nullopt;
        return QString::fromStdString(it->get<std::string>());
    }
    std::optional<QString> toAutoClassifierInput(const Json& input) const override
    {
        if (readOnly_)
            return QString();
        return toJsonText(input);
    }
    Task<ToolOutcome> execute(Json) override { co_return ToolOutcome::fromData(Json{{"ok", false}}); }

private:
    QString name_;
    bool readOnly_;
    const char* pathKey_;
};

QStringList texts(const Json& c, const char* key)
{
    QStringList out;
    const auto it = c.find(key);
    if (it != c.end() && it->is_array())
        for (const Json& v : *it)
            if (v.is_string())
                out << QString::fromStdString(v.get<std::string>());
    return out;
}

std::vector<PermissionRule> rules(const Json& c, const char* key)
{
    std::vector<PermissionRule> out;
    for (const QString& t : texts(c, key))
        out.push_back(permissionRuleValueFromString(t.toStdString()));
    return out;
}

QString decisionWord(const PermissionDecision& d)
{
    if (std::holds_alternative<PermissionAllow>(d))
        return QStringLiteral("allow");
    if (std::holds_alternative<PermissionDeny>(d))
        return QStringLiteral("deny");
    return QStringLiteral("ask");
}

QString messageOf(const PermissionDecision& d)
{
    if (const auto* a = std::get_if<PermissionAskConfirm>(&d))
        return a->message;
    if (const auto* n = std::get_if<PermissionDeny>(&d))
        return n->message;
    return QString();
}

} // namespace

std::shared_ptr<ToolRegistry> standInToolRegistry()
{
    auto registry = std::make_shared<ToolRegistry>();
    registry->registerTool(std::make_shared<StandInTool>(QStringLiteral("Bash"), false, nullptr));
    registry->registerTool(std::make_shared<StandInTool>(QStringLiteral("Read"), true, "file_path"));
    registry->registerTool(std::make_shared<StandInTool>(QStringLiteral("Write"), false, "file_path"));
    registry->registerTool(std::make_shared<StandInTool>(QStringLiteral("Edit"), false, "file_path"));
    registry->registerTool(std::make_shared<StandInTool>(QStringLiteral("Glob"), true, "path"));
    registry->registerTool(std::make_shared<StandInTool>(QStringLiteral("Grep"), true, "path"));
    registry->registerTool(std::make_shared<StandInTool>(QStringLiteral("WebFetch"), true, nullptr));
    registry->registerTool(std::make_shared<StandInTool>(QStringLiteral("Agent"), false, nullptr));
    registry->registerTool(std::make_shared<StandInTool>(QStringLiteral("Skill"), false, nullptr));
    return registry;
}

QvPermissionContext standInPermissionContext(const Json& c)
{
    const QString cwd = jsonString(c, "cwd");
    const QString home = jsonString(c, "home");
    if (!home.isEmpty())
        qputenv("HOME", home.toUtf8());
    QvPermissionContext x;
    // Settings' and hooks' "default" as well as the mode's own name.
    const QString modeName = jsonString(c, "mode", QStringLiteral("default"));
    const auto mode = modeName == QLatin1String("default") ? std::optional<PermissionMode>(PermissionMode::defaultMode)
                                                           : permissionModeFromValueName(modeName);
    if (!mode)
        throw std::invalid_argument("unknown mode: " + jsonString(c, "mode").toStdString());
    x.mode = *mode;
    x.workingDirectory = cwd;
    x.workingDirectories = WorkingDirSet(conversationWorkingDirectories(QString(), std::nullopt, cwd, {}, {}));
    x.rules.bundled = bundledDefaultRules();
    x.rules.anchor = cwd.toStdString();
    x.rules.user.allow = rules(c, "allow");
    x.rules.user.deny = rules(c, "deny");
    x.rules.user.ask = rules(c, "ask");
    x.isBypassPermissionsModeAvailable = true;
    for (const QString& t : texts(c, "alwaysAllowTools"))
        x.alwaysAllowTools.insert(t);
    x.shouldAvoidPermissionPrompts = jsonBool(c, "headless");
    x.ownKeptPlaces = texts(c, "ownKeptPlaces");
    return x;
}

Json decidePermissionCase(const Json& c)
{
    // The developer program decides as a desktop build with bypass mode released would.
    setFeatureFlagLocalOverride(QStringLiteral("bypass_permissions_mode"), true);
    const QvPermissionContext x = standInPermissionContext(c);
    const PermissionEngine engine(standInToolRegistry());
    const auto inputIt = c.find("input");
    const QString argumentText =
        inputIt == c.end() ? QString() : inputIt->is_string() ? QString::fromStdString(inputIt->get<std::string>()) : toJsonText(*inputIt);
    Task<PermissionOutcome> task = engine.decide(x, argumentText, jsonString(c, "tool"));
    while (!task.isDone())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    const PermissionOutcome o = task.result();
    Json out = Json::object();
    if (c.contains("id"))
        out["id"] = c["id"];
    out["decision"] = decisionWord(o.decision).toStdString();
    out["reason"] = o.logReason.toStdString();
    out["message"] = messageOf(o.decision).toStdString();
    return out;
}

PermissionProject::PermissionProject()
    : home(QDir(root.path()).filePath(QStringLiteral("home"))),
      cwd(QDir(home).filePath(QStringLiteral("proj"))),
      savedHome(qgetenv("HOME"))
{
    QDir().mkpath(cwd);
    qputenv("HOME", home.toUtf8());
}

PermissionProject::~PermissionProject() { qputenv("HOME", savedHome); }

std::vector<std::string> optionSpellings(const std::string& program, const std::string& option, const std::string& value)
{
    // less's "+cmd": the value is the rest of the word.
    if (option == "+")
        return {program + " +" + value, program + " '+'" + value};
    if (option.starts_with("--")) {
        const std::string name = option.substr(2);
        std::vector<std::string> out{program + " " + option + " " + value, program + " " + option + "=" + value,
                                     program + " '" + option + "' " + value,
                                     program + " --" + name.substr(0, 1) + "\"\"" + name.substr(1) + "=" + value};
        if (name.size() > 2)
            out.push_back(program + " --" + name.substr(0, name.size() - 1) + " " + value);
        return out;
    }
    if (option.size() == 2)
        return {program + " " + option + " " + value, program + " " + option + value, program + " '" + option + "' " + value,
                program + " \\" + option + " " + value};
    return {program + " " + option + " " + value, program + " '" + option + "' " + value};
}

std::string ownPlacesReadDecision(const QString& userId, const QString& projectId, const QString& reader, const QString& path)
{
    Json places = Json::array();
    for (const QString& place : conversationOwnPlaces(userId, projectId, reader))
        places.push_back(place.toStdString());
    const Json c = {{"allow", Json::array()}, {"deny", Json::array()}, {"ask", Json::array()},
                    {"cwd", FileToolsSandbox::projectDirPathSync(userId, projectId).toStdString()},
                    {"ownKeptPlaces", places}, {"tool", "Read"}, {"input", Json{{"file_path", path.toStdString()}}}};
    return decidePermissionCase(c).value("decision", "");
}

} // namespace tallisk::test
