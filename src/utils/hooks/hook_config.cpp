/*
 * Turns the hooks part of a settings document into immutable hook objects and back into JSON.
 * Reading walks from event name to matcher group to hook; each group hands its matcher down before
 * HookConfig::fromJson picks the subclass by "type". An exception from any level abandons the
 * whole read, so no partly filled configuration is returned. Writing takes the same path through
 * the toJson methods, with the common keys handled by readShared and writeShared. The remaining
 * functions work on the finished objects: they look up groups, build a key for spotting
 * duplicates, and make copies with another source.
 */
#include "utils/hooks/hook_config.h"

#include "utils/hooks/hook_errors.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace tallisk {

namespace {
QString keyText(const char* key)
{
    return QString::fromLatin1(key);
}

// Absent and null read as none; anything but text fails.
std::optional<QString> optText(const Json& o, const char* key)
{
    const auto it = o.find(key);
    if (it == o.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw HookTypeError(QStringLiteral("\"%1\" must be a string").arg(keyText(key)));
    return QString::fromStdString(it->get<std::string>());
}

QString requiredText(const Json& o, const char* key)
{
    if (auto v = optText(o, key))
        return *v;
    throw HookTypeError(QStringLiteral("\"%1\" is required and must be a string").arg(keyText(key)));
}

// Absent and null read as false. Nothing is coerced: the text "yes" or the number 1 throws instead
// of counting as true.
bool optBool(const Json& o, const char* key)
{
    const auto it = o.find(key);
    if (it == o.end() || it->is_null())
        return false;
    if (!it->is_boolean())
        throw HookTypeError(QStringLiteral("\"%1\" must be a boolean").arg(keyText(key)));
    return it->get<bool>();
}

// Text is taken without its quotes; any other value is turned into its JSON text instead of being
// refused.
QString valueText(const Json& v)
{
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : toJsonText(v);
}

// An unset option writes no key at all, not a null.
void putOpt(Json& out, const char* key, const std::optional<QString>& v)
{
    if (v)
        out[key] = *v;
}
} // namespace

QString hookSourceText(HookSource source)
{
    // Indexed by the enumerator's value, so the order must match HookSource: policy is 3 and picks
    // "policy". A source added to the enum needs its name here too, or the index runs past the
    // end.
    static const char* names[] = {"user", "project", "local", "policy", "plugin", "session"};
    return QStringLiteral("HookSource.") + QString::fromLatin1(names[int(source)]);
}

std::optional<std::chrono::microseconds> parseHookTimeoutSeconds(const Json& value)
{
    // The runners count in int milliseconds: a longer limit is the longest they can wait, never
    // one that wraps round to a time-out at once or to none.
    constexpr qint64 kLongest = INT_MAX / 1000;
    // Must come before the signed test, because is_number_integer() is also true for unsigned
    // numbers. Read as qint64, 18446744073709551615 would turn into -1 instead of being cut to
    // 2147483.
    if (value.is_number_unsigned())
        return std::chrono::seconds(std::min<quint64>(value.get<quint64>(), quint64(kLongest)));
    // Negative numbers arrive here and stay negative, down to -2147483.
    if (value.is_number_integer())
        return std::chrono::seconds(std::clamp<qint64>(value.get<qint64>(), -kLongest, kLongest));
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // NaN would pass through clamp unchanged, and neither it nor an infinity has a count of
        // seconds.
        if (!std::isfinite(d))
            return std::nullopt;
        // Truncation goes towards zero: 2.9 gives 2 and -3.5 gives -3. The clamp has to precede
        // the cast, since converting a double beyond the range of qint64 is undefined; 1e300
        // becomes 2147483.
        return std::chrono::seconds(qint64(std::clamp(std::trunc(d), double(-kLongest), double(kLongest))));
    }
    return std::nullopt;
}

// The async flags are fields of the base class but are not read here: fromJson reads them for
// command hooks alone, so on another kind the keys are ignored without an error.
void HookConfig::readShared(const Json& o)
{
    matcher = optText(o, "matcher");
    condition = optText(o, "if");
    // Unlike the keys around it, a timeout of the wrong type does not throw; "30" in quotes simply
    // leaves the hook without one.
    if (const auto it = o.find("timeout"); it != o.end())
        timeout = parseHookTimeoutSeconds(*it);
    statusMessage = optText(o, "statusMessage");
    once = optBool(o, "once");
}

// Flags are written only when true, since an absent flag reads back as false. The source is not
// written, so a hook that is read again starts as HookSource::user.
void HookConfig::writeShared(Json& out) const
{
    putOpt(out, "matcher", matcher);
    putOpt(out, "if", condition);
    // Tests for presence, not value, so a limit of 0 is written. The division drops any part below
    // a whole second.
    if (timeout)
        out["timeout"] = qint64(timeout->count() / 1000000);
    putOpt(out, "statusMessage", statusMessage);
    if (once)
        out["once"] = true;
    if (async)
        out["async"] = true;
    if (asyncRewake)
        out["asyncRewake"] = true;
}

const QList<std::pair<HookType, QString>>& hookTypeNames()
{
    static const QList<std::pair<HookType, QString>> names{
        {HookType::command, QStringLiteral("command")},
        {HookType::http, QStringLiteral("http")},
        {HookType::prompt, QStringLiteral("prompt")},
        {HookType::agent, QStringLiteral("agent")},
    };
    return names;
}

HookConfigPtr HookConfig::fromJson(const Json& o)
{
    if (!o.is_object())
        throw HookTypeError(QStringLiteral("a hook must be a JSON object"));
    const auto typeIt = o.find("type");
    // Kept as text for the error message: a missing type is reported as "null", a non-text one by
    // its JSON text.
    const QString type = typeIt == o.end() ? QStringLiteral("null") : valueText(*typeIt);
    std::optional<HookType> kind;
    for (const auto& [k, name] : hookTypeNames())
        if (typeIt != o.end() && typeIt->is_string() && type == name)
            kind = k;
    if (!kind)
        throw HookFormatError(QStringLiteral("Unknown hook type: ") + type);
    if (*kind == HookType::command) {
        auto c = std::make_shared<CommandHookConfig>();
        c->command = requiredText(o, "command");
        c->shell = optText(o, "shell");
        c->readShared(o);
        c->async = optBool(o, "async");
        c->asyncRewake = optBool(o, "asyncRewake");
        c->interactive = optBool(o, "interactive");
        return c;
    }
    if (*kind == HookType::http) {
        auto c = std::make_shared<HttpHookConfig>();
        c->url = requiredText(o, "url");
        // Null counts as absent, but an empty object gives a set, empty list, which toJson writes
        // back as an empty object.
        if (const auto it = o.find("headers"); it != o.end() && !it->is_null()) {
            if (!it->is_object())
                throw HookTypeError(QStringLiteral("\"headers\" must be an object"));
            QList<std::pair<QString, QString>> headers;
            for (auto h = it->begin(); h != it->end(); ++h)
                headers.append({QString::fromStdString(h.key()), valueText(h.value())});
            c->headers = std::move(headers);
        }
        if (const auto it = o.find("allowedEnvVars"); it != o.end() && !it->is_null()) {
            if (!it->is_array())
                throw HookTypeError(QStringLiteral("\"allowedEnvVars\" must be a list"));
            QStringList names;
            for (const Json& n : *it)
                names << valueText(n);
            c->allowedEnvVars = std::move(names);
        }
        c->readShared(o);
        return c;
    }
    // Only prompt and agent hooks get this far, and the else below relies on it: a new HookType
    // without its own branch above would be built as an agent hook.
    const QString prompt = requiredText(o, "prompt");
    const std::optional<QString> model = optText(o, "model");
    std::shared_ptr<HookConfig> out;
    if (*kind == HookType::prompt) {
        auto c = std::make_shared<PromptHookConfig>();
        c->prompt = prompt;
        c->model = model;
        out = c;
    } else {
        auto c = std::make_shared<AgentHookConfig>();
        c->prompt = prompt;
        c->model = model;
        out = c;
    }
    out->readShared(o);
    return out;
}

Json CommandHookConfig::toJson() const
{
    // A braced list of pairs that each start with a string becomes a JSON object, not an array.
    Json out{{"type", "command"}, {"command", command}};
    putOpt(out, "shell", shell);
    if (interactive)
        out["interactive"] = true;
    writeShared(out);
    return out;
}

Json HttpHookConfig::toJson() const
{
    Json out{{"type", "http"}, {"url", url}};
    if (headers) {
        // Starts as an object so that an empty list writes {} and not null. If a name occurs twice
        // in the list, the later value wins.
        Json h = Json::object();
        for (const auto& [name, value] : *headers)
            h[name.toStdString()] = value;
        out["headers"] = std::move(h);
    }
    if (allowedEnvVars)
        out["allowedEnvVars"] = *allowedEnvVars;
    writeShared(out);
    return out;
}

Json PromptHookConfig::toJson() const
{
    Json out{{"type", "prompt"}, {"prompt", prompt}};
    putOpt(out, "model", model);
    writeShared(out);
    return out;
}

Json AgentHookConfig::toJson() const
{
    Json out{{"type", "agent"}, {"prompt", prompt}};
    putOpt(out, "model", model);
    writeShared(out);
    return out;
}

// A group whose "hooks" is absent or null is valid and has no hooks.
HookMatcherGroup HookMatcherGroup::fromJson(const Json& o)
{
    if (!o.is_object())
        throw HookTypeError(QStringLiteral("a matcher group must be a JSON object"));
    HookMatcherGroup group;
    group.matcher = optText(o, "matcher");
    const auto hooks = o.find("hooks");
    if (hooks == o.end() || hooks->is_null())
        return group;
    if (!hooks->is_array())
        throw HookTypeError(QStringLiteral("\"hooks\" must be a list"));
    for (const Json& hook : *hooks) {
        // Checked before the copy is indexed by key: that would turn a null into an object, and on
        // a list or number would raise the JSON library's own error instead of HookTypeError.
        if (!hook.is_object())
            throw HookTypeError(QStringLiteral("a hook must be a JSON object"));
        // The input is const, so the group's matcher goes into a copy, where HookConfig::fromJson
        // reads it as the hook's own. A matcher already set on the hook wins.
        Json copy = hook;
        if (group.matcher && (!copy.contains("matcher") || copy["matcher"].is_null()))
            copy["matcher"] = *group.matcher;
        group.hooks.append(HookConfig::fromJson(copy));
    }
    return group;
}

// An inherited matcher is written on the group and again on the hook. Reading that back gives the
// same hooks.
Json HookMatcherGroup::toJson() const
{
    Json out = Json::object();
    putOpt(out, "matcher", matcher);
    Json list = Json::array();
    for (const HookConfigPtr& h : hooks)
        list.push_back(h->toJson());
    out["hooks"] = std::move(list);
    return out;
}

HooksConfig hooksSettingsFromJson(const Json& value)
{
    HooksConfig out;
    if (value.is_null())
        return out;
    if (!value.is_object())
        throw HookTypeError(QStringLiteral("\"hooks\" must be an object"));
    for (auto it = value.begin(); it != value.end(); ++it) {
        // Null is accepted for the whole value but not for a single event's list.
        if (!it.value().is_array())
            throw HookTypeError(QStringLiteral("the hooks of \"%1\" must be a list").arg(QString::fromStdString(it.key())));
        HooksConfigEntry entry{QString::fromStdString(it.key()), {}};
        for (const Json& group : it.value())
            entry.groups.append(HookMatcherGroup::fromJson(group));
        out.append(std::move(entry));
    }
    return out;
}

Json hooksSettingsToJson(const HooksConfig& config)
{
    Json out = Json::object();
    for (const HooksConfigEntry& e : config) {
        // Indexing a new name creates a null, which becomes an array; a name seen before keeps its
        // array. Two "Stop" entries therefore end up in one list, the second's groups after the
        // first's.
        Json& list = out[e.eventName.toStdString()];
        if (!list.is_array())
            list = Json::array();
        for (const HookMatcherGroup& g : e.groups)
            list.push_back(g.toJson());
    }
    return out;
}

// The groups are copied, but their pointers still lead to the same hook objects, so comparing by
// identity keeps working. An unknown name gives an empty list.
QList<HookMatcherGroup> hookGroupsFor(const HooksConfig& config, const QString& eventName)
{
    QList<HookMatcherGroup> out;
    for (const HooksConfigEntry& e : config) {
        if (e.eventName == eventName)
            out += e.groups;
    }
    return out;
}

// Matcher, timeout, status message, flags, model and headers are left out, so hooks that differ
// only in these share a key.
QString hookDedupKey(const HookConfig& config)
{
    const QChar nul(u'\0');
    // A missing root still adds an empty part, as a missing condition does at the end, so that
    // every part keeps its position.
    QStringList parts{config.pluginRoot.value_or(QString())};
    switch (config.type()) {
    case HookType::command: {
        const auto& c = static_cast<const CommandHookConfig&>(config);
        // The default shell is filled in, so leaving it out and writing "bash" give the same key.
        parts << QStringLiteral("command") << c.shell.value_or(QStringLiteral("bash")) << c.command;
        break;
    }
    case HookType::prompt:
        parts << QStringLiteral("prompt") << static_cast<const PromptHookConfig&>(config).prompt;
        break;
    case HookType::agent:
        parts << QStringLiteral("agent") << static_cast<const AgentHookConfig&>(config).prompt;
        break;
    case HookType::http:
        parts << QStringLiteral("http") << static_cast<const HttpHookConfig&>(config).url;
        break;
    }
    parts << config.condition.value_or(QString());
    return parts.join(nul);
}

HookConfigPtr hookWithSource(const HookConfig& config, HookSource source)
{
    // clone() is virtual and copies the whole subclass; the source is set while the copy is still
    // mutable, before it is returned as a pointer to const.
    std::shared_ptr<HookConfig> copy = config.clone();
    copy->source = source;
    return copy;
}

// Each hook in the result is a new object, so its pointer never equals the one in the input, which
// stays unchanged.
HooksConfig tagHooksWithSource(const HooksConfig& hooks, HookSource source)
{
    HooksConfig out;
    for (const HooksConfigEntry& e : hooks) {
        HooksConfigEntry tagged{e.eventName, {}};
        for (const HookMatcherGroup& g : e.groups) {
            HookMatcherGroup copy{g.matcher, {}};
            for (const HookConfigPtr& h : g.hooks)
                copy.hooks.append(hookWithSource(*h, source));
            tagged.groups.append(std::move(copy));
        }
        out.append(std::move(tagged));
    }
    return out;
}

} // namespace tallisk
