#pragma once

#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace tallisk {

// Where a hook configuration came from, in this order.
enum class HookSource { user, project, local, policy, plugin, session };
QString hookSourceText(HookSource source); // "HookSource.user" …

enum class HookType { command, http, prompt, agent };
// Every kind of hook with the "type" text that names it: the one list the reader knows.
const QList<std::pair<HookType, QString>>& hookTypeNames();

class HookConfig;
using HookConfigPtr = std::shared_ptr<const HookConfig>;

// One configured hook. Immutable once shared: a change is a new object, and the registry tells
// session hooks apart by object identity.
class HookConfig {
public:
    virtual ~HookConfig() = default;

    std::optional<QString> matcher;
    std::optional<QString> condition; // the "if" key: a permission rule
    std::optional<std::chrono::microseconds> timeout;
    std::optional<QString> statusMessage;
    bool once = false;
    bool async = false;       // command hooks only
    bool asyncRewake = false; // command hooks only
    std::optional<QString> pluginRoot; // never read from or written to JSON
    HookSource source = HookSource::user;

    virtual HookType type() const = 0;
    // The class name, for error texts.
    virtual QString typeName() const = 0;
    virtual Json toJson() const = 0;
    virtual std::shared_ptr<HookConfig> clone() const = 0;

    // Reads one hook object; throws HookFormatError for an unknown "type" and HookTypeError for
    // a missing required text or a key of the wrong JSON type.
    static HookConfigPtr fromJson(const Json& object);

protected:
    HookConfig() = default;
    HookConfig(const HookConfig&) = default;
    HookConfig& operator=(const HookConfig&) = default;
    void readShared(const Json& object);
    void writeShared(Json& out) const;
};

class CommandHookConfig final : public HookConfig {
public:
    QString command;
    std::optional<QString> shell; // bash when absent; "powershell"
    // The hook may put questions to the user: its standard input stays open after the input for
    // their answers. Otherwise it is closed after the input, so a hook reading to its end is not
    // left waiting for answers to questions it never asks.
    bool interactive = false;

    HookType type() const override { return HookType::command; }
    QString typeName() const override { return QStringLiteral("CommandHookConfig"); }
    Json toJson() const override;
    std::shared_ptr<HookConfig> clone() const override { return std::make_shared<CommandHookConfig>(*this); }
};

class HttpHookConfig final : public HookConfig {
public:
    QString url;
    std::optional<QList<std::pair<QString, QString>>> headers; // in configured order
    std::optional<QStringList> allowedEnvVars;

    HookType type() const override { return HookType::http; }
    QString typeName() const override { return QStringLiteral("HttpHookConfig"); }
    Json toJson() const override;
    std::shared_ptr<HookConfig> clone() const override { return std::make_shared<HttpHookConfig>(*this); }
};

class PromptHookConfig final : public HookConfig {
public:
    QString prompt;
    std::optional<QString> model;

    HookType type() const override { return HookType::prompt; }
    QString typeName() const override { return QStringLiteral("PromptHookConfig"); }
    Json toJson() const override;
    std::shared_ptr<HookConfig> clone() const override { return std::make_shared<PromptHookConfig>(*this); }
};

class AgentHookConfig final : public HookConfig {
public:
    QString prompt;
    std::optional<QString> model;

    HookType type() const override { return HookType::agent; }
    QString typeName() const override { return QStringLiteral("AgentHookConfig"); }
    Json toJson() const override;
    std::shared_ptr<HookConfig> clone() const override { return std::make_shared<AgentHookConfig>(*this); }
};

struct HookMatcherGroup {
    std::optional<QString> matcher;
    QList<HookConfigPtr> hooks;

    // Hooks without their own matcher take the group's.
    static HookMatcherGroup fromJson(const Json& object);
    Json toJson() const;
};

// A hooks configuration: wire name -> matcher groups, in the order of the document. Keys that
// are not wire names are kept; readers skip them.
struct HooksConfigEntry {
    QString eventName;
    QList<HookMatcherGroup> groups;
};
using HooksConfig = QList<HooksConfigEntry>;

// The "hooks" value of a settings document; throws like HookConfig::fromJson (and HookTypeError
// when the value or an event's list has the wrong shape).
HooksConfig hooksSettingsFromJson(const Json& value);
Json hooksSettingsToJson(const HooksConfig& config);
// The groups of one wire name, concatenated when a key repeats.
QList<HookMatcherGroup> hookGroupsFor(const HooksConfig& config, const QString& eventName);

// Null when absent or null; whole seconds (reals truncated); any other type gives none.
std::optional<std::chrono::microseconds> parseHookTimeoutSeconds(const Json& value);

// Two configs with the same key are the same hook: root, type, (shell,) command or prompt or
// url, condition, joined by NUL.
QString hookDedupKey(const HookConfig& config);

// A copy of the configuration with every config's source replaced.
HooksConfig tagHooksWithSource(const HooksConfig& hooks, HookSource source);
HookConfigPtr hookWithSource(const HookConfig& config, HookSource source);

} // namespace tallisk
