#pragma once

// The signed-in user's settings document and the project records declared beside it. The
// project, local and managed layers use the same JSON shape.

#include "services/api/model_params.h"
#include "utils/error.h"
#include "utils/hooks/hook_config.h"
#include "utils/json.h"
#include "utils/outside_text.h"
#include "utils/permissions/permission_rule.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace tallisk {

// The settings layers, lowest precedence first.
enum class SettingSource { userSettings, projectSettings, localSettings, policySettings };

// A value of the wrong JSON type in a settings document; nothing of the document is kept.
class SettingsTypeError : public Error {
public:
    explicit SettingsTypeError(const QString& message) : Error(ErrorKind::parse, message, QStringLiteral("type")) {}
};

ModelOverrides modelOverridesFromJson(const Json& object);
// All eight keys, absent ones as null.
Json modelOverridesToJson(const ModelOverrides& overrides);

struct AiSettings {
    std::optional<QString> smallFastModelId;
    qint64 autoCompactThresholdPct = 80;
    std::optional<QString> language;
    bool promptSuggestionEnabled = true;
    QStringList enabledModelIds;
    std::optional<ModelOverrides> modelOverrides;
    bool operator==(const AiSettings&) const = default;
    static AiSettings fromJson(const Json& object);
    Json toJson() const;
};

// Texts for the auto-mode classifier.
struct AutoModeSettings {
    QStringList allow;
    QStringList softDeny;
    QStringList environment;
    bool operator==(const AutoModeSettings&) const = default;
    static AutoModeSettings fromJson(const Json& object);
    Json toJson() const;
};

enum class BypassPermissionsModeDisabled { disable };

struct PermissionsSettings {
    QString defaultMode = QStringLiteral("default");
    std::optional<BypassPermissionsModeDisabled> disableBypassPermissionsMode;
    std::vector<PermissionRule> allow;
    std::vector<PermissionRule> deny;
    std::vector<PermissionRule> ask;
    AutoModeSettings autoMode;
    bool autoModeOptIn = false;
    bool operator==(const PermissionsSettings&) const = default;
    PermissionRuleSet rules() const { return {allow, deny, ask}; }
    // Rule lists are read leniently: not an array gives none, non-text elements are skipped.
    static PermissionsSettings fromJson(const Json& object);
    Json toJson() const;
};

struct UiSettings {
    QString theme = QStringLiteral("system");
    std::optional<QString> language;
    qint64 imageCacheMaxEntries = 200;
    QString editorTheme = QStringLiteral("system");
    std::optional<QString> editorFontFamily;
    qint64 editorFontSize = 14;
    bool editorFontLigatures = false;
    bool editorEnablePreview = true;
    bool breadcrumbsEnabled = true;
    QString breadcrumbsFilePath = QStringLiteral("on");
    bool breadcrumbsIcons = true;
    bool breadcrumbsShowEditorType = true;
    QString browserSearchEngine = QStringLiteral("bing");
    bool browserAutoReloadOnFileChange = true;
    bool operator==(const UiSettings&) const = default;
    static UiSettings fromJson(const Json& object);
    Json toJson() const;
};

struct ChatSettings {
    QStringList skillsDisabled;
    bool operator==(const ChatSettings&) const = default;
    static ChatSettings fromJson(const Json& object);
    Json toJson() const;
};

struct PluginConfig {
    Json options = Json::object();    // option name -> any JSON value
    Json mcpServers = Json::object(); // server name -> object
    bool operator==(const PluginConfig& other) const;
    static PluginConfig fromJson(const Json& object);
    Json toJson() const;
};

enum class ProjectKind { sandbox, user };

struct ProjectMeta {
    QString id;
    QString name;
    ProjectKind kind = ProjectKind::user;
    std::optional<QString> createdAt;
    bool operator==(const ProjectMeta&) const = default;
    // Throws SettingsTypeError without a text id or name.
    static ProjectMeta fromJson(const Json& object);
    Json toJson() const;
};

// This machine's state of one project.
struct LocalProjectState {
    std::optional<QString> rootPath;
    QStringList additionalWorkingDirectories;
    std::optional<QString> lastUsedAt;
    std::optional<QString> remoteId;
    std::optional<QString> lastSyncedAt;
    std::optional<ProjectMeta> meta;
    std::optional<QString> instructionsBase;
    bool operator==(const LocalProjectState&) const = default;
    static LocalProjectState fromJson(const Json& object);
    Json toJson() const;
};

// A project as the app uses it.
struct ResolvedProject {
    ProjectMeta meta;
    LocalProjectState local;
    std::optional<QString> sharedRole;
    bool operator==(const ResolvedProject&) const = default;
    const QString& id() const { return meta.id; }
    // Chosen by whoever made the project, on any device.
    OutsideText name() const { return OutsideText(meta.name); }
    const QStringList& additionalWorkingDirectories() const { return local.additionalWorkingDirectories; }
    bool isReadOnlyShared() const { return sharedRole == QStringLiteral("read"); }
};

struct UserSettings {
    qint64 version = 1;
    AiSettings ai;
    PermissionsSettings permissions;
    bool useAutoModeDuringPlan = true;
    std::vector<ProjectMeta> projects;
    UiSettings ui;
    ChatSettings chat;
    HooksConfig hooks;
    bool disableAllHooks = false;
    QStringList enabledPersonaIds{QStringLiteral("general"), QStringLiteral("office")};
    QStringList enabledFeatureIds;
    QStringList disabledFeatureIds;
    bool episodesEnabled = true;
    bool lspEnabled = false;
    std::optional<QString> customSystemPrompt;
    std::optional<QString> appendSystemPrompt;
    Json editorAssociations = Json::object(); // text -> text
    Json enabledPlugins = Json::object();     // plugin id -> boolean
    std::vector<std::pair<QString, PluginConfig>> pluginConfigs;
    bool pluginAutoUpdate = true;
    bool confirmDragAndDrop = true;
    QStringList instructionsDisabledFiles;
    // Keys this version does not read (a newer client's), as they were read, so that a write
    // gives them back; those of a known record ("ui", "ai", ...) sit under the record's key.
    Json unknownKeys = Json::object();

    // Maps compare regardless of key order; hook groups by their JSON form.
    bool operator==(const UserSettings& other) const;
    // Throws SettingsTypeError (or a hook format error) for a value of the wrong type; unknown
    // keys are kept in unknownKeys.
    static UserSettings fromJson(const Json& object);
    // Every key in document order, absent optional values as null, then the unknown keys.
    Json toJson() const;
};

// The "hooks" member of a stored layer: never fails on the shape, unwraps the older
// {enabled, events} form; only a malformed group inside a list fails.
HooksConfig settingsHooksFromJson(const Json& value);
// The check of a hooks change before it is saved; throws HookFormatError with the text users read.
HooksConfig parseHooksStrict(const Json& value);

// Equality of JSON values with object keys compared regardless of order.
bool jsonEqualIgnoringKeyOrder(const Json& a, const Json& b);

} // namespace tallisk
