/*
 * Converts plugin manifests, marketplace entries and the records inside them between JSON and
 * typed values, and decides which plugin names and dependency references are accepted. Reading
 * runs from the outside in: the name is checked first, then the body shared by manifests and
 * entries is read, which hands authors, channels and options to their own readers. A value of the
 * wrong kind throws and no partial result is returned, except that a dependency reference which
 * does not match is dropped. Writing goes the same way back and leaves out what is absent.
 * Component fields such as hooks, commands and mcpServers pass through as raw JSON, not checked
 * here.
 */
#include "plugin_system/plugin_manifest.h"

#include "plugin_system/plugin_json.h"
#include "utils/failures.h"
#include "utils/js_regexp.h"

#include <algorithm>
#include <cmath>

namespace tallisk {

namespace {

using PluginJson::optString;
using PluginJson::putOpt;
using PluginJson::requiredString;

// Expects a string: on another type the JSON library throws its own error, without the key that
// wrongType would name, so callers test is_string first.
QString qs(const Json& v) { return QString::fromStdString(v.get<std::string>()); }

QString typeName(const Json& v)
{
    return QString::fromUtf8(v.type_name());
}

// Being noreturn, it lets callers go straight on to use the value after the check. A text given
// for "min" reads: "min" must be a number, not string.
[[noreturn]] void wrongType(const char* key, const char* expected, const Json& v)
{
    throw JsonTypeError(QStringLiteral("\"%1\" must be %2, not %3").arg(QLatin1String(key), QLatin1String(expected), typeName(v)));
}

// A missing key and an explicit null look the same to callers, and so does a value that is not an
// object, since find then returns end(). The reference points into the object or to the shared
// static null, so it must not outlive the object; do not pass a temporary and keep the result.
const Json& member(const Json& object, const char* key)
{
    static const Json null;
    const auto it = object.find(key);
    return it == object.end() ? null : *it;
}

// Three outcomes: nothing for missing or null, the value for a boolean, and an exception for the
// rest. The text "true" and the number 1 are not converted.
std::optional<bool> optBool(const Json& object, const char* key)
{
    const Json& v = member(object, key);
    if (v.is_null())
        return std::nullopt;
    if (!v.is_boolean())
        wrongType(key, "a boolean", v);
    return v.get<bool>();
}

// Integers are accepted and widened to double, so 3 is held as 3.0; numberJson turns it back when
// writing.
std::optional<double> optNumber(const Json& object, const char* key)
{
    const Json& v = member(object, key);
    if (v.is_null())
        return std::nullopt;
    if (!v.is_number())
        wrongType(key, "a number", v);
    return v.get<double>();
}

// An empty list gives an empty QStringList and not nullopt, so "none given" and "given as empty"
// stay apart. One element that is not a string rejects the whole list.
std::optional<QStringList> optStringList(const Json& object, const char* key)
{
    const Json& v = member(object, key);
    if (v.is_null())
        return std::nullopt;
    if (!v.is_array())
        wrongType(key, "a list", v);
    QStringList out;
    for (const Json& e : v) {
        if (!e.is_string())
            wrongType(key, "a list of strings", e);
        out << qs(e);
    }
    return out;
}

// A bound is written as an integer when it is one, so 1 reads back as 1, not 1.0. Only inside
// the 64-bit range: converting a larger double to an integer is undefined.
Json numberJson(double v)
{
    // 5.0 is written as 5 and 2.5 as 2.5. The limit lies just under 2^63, about 9.223e18, so the
    // conversion to qint64 stays in range for both signs.
    if (std::abs(v) < 9.2e18 && v == std::trunc(v))
        return Json(qint64(v));
    return Json(v);
}

// The patterns are ECMAScript's: "$" ends the text (no trailing newline). Their letters are
// spelt out in both cases instead of folding: ECMAScript's case-insensitive [a-z] takes ASCII
// letters only, while a Unicode folding would let the Kelvin sign pass for a "k".
bool matchesWhole(const JsRegExp& re, const QString& text)
{
    // The match covers the whole text only because the patterns below carry their own "^" and "$";
    // a pattern without them must not be passed here.
    return re.matchFrom(text, 0).has_value();
}

const JsRegExp& optionKeyPattern()
{
    // Compiled on first use and kept for the process. "api_key" and "_x1" match; "1st", "a-b" and
    // an empty key do not.
    static const JsRegExp re = JsRegExp::compile(QStringLiteral("^[A-Za-z_]\\w*$"));
    return re;
}

const JsRegExp& dependencyPattern()
{
    static const JsRegExp re =
        JsRegExp::compile(QStringLiteral("^[a-zA-Z0-9][-a-zA-Z0-9._]*(@[a-zA-Z0-9][-a-zA-Z0-9._]*)?(@\\^[^@]*)?$"));
    return re;
}

const JsRegExp& dependencyNamePattern()
{
    // The same form as the name and marketplace parts of dependencyPattern. Change the two
    // together, or the text and object forms of a dependency will accept different names.
    static const JsRegExp re = JsRegExp::compile(QStringLiteral("^[a-zA-Z0-9][-a-zA-Z0-9._]*$"));
    return re;
}

QString requireNonEmptyName(const Json& object)
{
    // Missing, null, not a string and empty all give the same error; other faults of a name are
    // reported by validatePluginName.
    const Json& v = member(object, "name");
    if (!v.is_string() || v.get<std::string>().empty())
        throw FormatError(QStringLiteral("Plugin name cannot be empty"));
    const QString name = qs(v);
    validatePluginName(name);
    return name;
}

} // namespace

PluginAuthor PluginAuthor::fromJson(const Json& value)
{
    // The text is taken whole as the name; an email inside it is not split off.
    if (value.is_string())
        return PluginAuthor{qs(value), std::nullopt, std::nullopt};
    if (!value.is_object())
        throw FormatError(QStringLiteral("author must be an object or string"));
    const Json& name = member(value, "name");
    if (!name.is_string() || name.get<std::string>().empty())
        throw FormatError(QStringLiteral("Author name cannot be empty"));
    return PluginAuthor{qs(name), optString(value, "email"), optString(value, "url")};
}

// Writes an object even when the author was read from plain text, so "Team" comes back as an
// object holding just that name.
Json PluginAuthor::toJson() const
{
    Json out = Json::object();
    out["name"] = name;
    putOpt(out, "email", email);
    putOpt(out, "url", url);
    return out;
}

// These names are both written and recognised: PluginUserConfigOption::fromJson finds a type by
// comparing with them. A new type needs its case here and its place in the list there.
QString pluginUserConfigTypeName(PluginUserConfigType type)
{
    switch (type) {
    case PluginUserConfigType::string:
        return QStringLiteral("string");
    case PluginUserConfigType::number:
        return QStringLiteral("number");
    case PluginUserConfigType::boolean:
        return QStringLiteral("boolean");
    case PluginUserConfigType::directory:
        return QStringLiteral("directory");
    case PluginUserConfigType::file:
        return QStringLiteral("file");
    }
    // Reached only for a value that is none of the enumerators.
    return {};
}

PluginUserConfigOption PluginUserConfigOption::fromJson(const Json& object)
{
    PluginUserConfigOption o;
    const Json& type = member(object, "type");
    // Kept apart from o.type, which cannot itself say that no type matched.
    bool known = false;
    if (type.is_string()) {
        // Comparing with the names that toJson writes keeps reading and writing in step. Case
        // counts, so "String" is unknown.
        for (PluginUserConfigType t : {PluginUserConfigType::string, PluginUserConfigType::number, PluginUserConfigType::boolean,
                                       PluginUserConfigType::directory, PluginUserConfigType::file})
            if (pluginUserConfigTypeName(t) == qs(type)) {
                o.type = t;
                known = true;
            }
    }
    // A missing type ends here too and is reported as null, because a value that is not text is
    // shown in its JSON form.
    if (!known)
        throw FormatError(QStringLiteral("Unknown userConfig type: ")
                          + (type.is_string() ? qs(type) : QString::fromStdString(type.dump())));
    const Json& title = member(object, "title");
    if (!title.is_string() || title.get<std::string>().empty())
        throw FormatError(QStringLiteral("userConfig option \"title\" is required"));
    o.title = qs(title);
    const Json& description = member(object, "description");
    if (!description.is_string() || description.get<std::string>().empty())
        throw FormatError(QStringLiteral("userConfig option \"description\" is required"));
    o.description = qs(description);
    // The flags and bounds stay optional and are not filled with defaults, so a reader can tell
    // false from not given.
    o.required = optBool(object, "required");
    // Kept as raw JSON of whatever kind; it is not compared here with the type or the bounds. Null
    // stands for no default.
    o.defaultValue = member(object, "default");
    o.multiple = optBool(object, "multiple");
    o.sensitive = optBool(object, "sensitive");
    o.min = optNumber(object, "min");
    o.max = optNumber(object, "max");
    return o;
}

Json PluginUserConfigOption::toJson() const
{
    Json out = Json::object();
    out["type"] = pluginUserConfigTypeName(type);
    out["title"] = title;
    out["description"] = description;
    // Tests whether the flag was given, not its value: an explicit false is written as false.
    if (required)
        out["required"] = *required;
    if (!defaultValue.is_null())
        out["default"] = defaultValue;
    if (multiple)
        out["multiple"] = *multiple;
    if (sensitive)
        out["sensitive"] = *sensitive;
    if (min)
        out["min"] = numberJson(*min);
    if (max)
        out["max"] = numberJson(*max);
    return out;
}

// A missing or null map gives nullopt, while an empty object gives an empty map. Keys are checked
// before their options are read, and the first bad entry throws for the whole map.
std::optional<PluginUserConfigMap> parseUserConfigMap(const Json& value)
{
    if (value.is_null())
        return std::nullopt;
    if (!value.is_object())
        throw FormatError(QStringLiteral("userConfig must be an object"));
    PluginUserConfigMap out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const QString key = QString::fromStdString(it.key());
        if (!matchesWhole(optionKeyPattern(), key))
            throw FormatError(QStringLiteral("Option key \"%1\" must be a valid identifier (letters, digits, underscore; no leading digit)").arg(key));
        if (!it.value().is_object())
            wrongType("userConfig option", "an object", it.value());
        // Stored as a list of pairs in the order in which the JSON object is iterated.
        out.append({key, PluginUserConfigOption::fromJson(it.value())});
    }
    return out;
}

Json userConfigMapToJson(const PluginUserConfigMap& map)
{
    // Started as an object so that an empty map is written as {} and not as null.
    Json out = Json::object();
    for (const auto& [key, option] : map)
        out[key.toStdString()] = option.toJson();
    return out;
}

// Searches in sequence and compares by exact case. The pointer refers into the map, so it holds
// only while the map lives unchanged; null means there is no such option.
const PluginUserConfigOption* findUserConfigOption(const PluginUserConfigMap& map, const QString& key)
{
    for (const auto& entry : map)
        if (entry.first == key)
            return &entry.second;
    return nullptr;
}

PluginManifestChannel PluginManifestChannel::fromJson(const Json& object)
{
    const Json& server = member(object, "server");
    if (!server.is_string() || server.get<std::string>().empty())
        throw FormatError(QStringLiteral("channel \"server\" must be a non-empty string"));
    // The channel's own userConfig follows the same rules as the one of the manifest, and stays
    // absent when not given.
    return PluginManifestChannel{qs(server), optString(object, "displayName"), parseUserConfigMap(member(object, "userConfig"))};
}

Json PluginManifestChannel::toJson() const
{
    Json out = Json::object();
    out["server"] = server;
    putOpt(out, "displayName", displayName);
    // Tests presence, so an empty map read from {} is written as {} again.
    if (userConfig)
        out["userConfig"] = userConfigMapToJson(*userConfig);
    return out;
}

CommandMetadata CommandMetadata::fromJson(const Json& object)
{
    CommandMetadata m;
    m.source = optString(object, "source");
    m.content = optString(object, "content");
    // One comparison covers both failures: the two are equal when both are given and when neither
    // is. {"source": "./a.md"} passes, {} and an object with both fields throw.
    if (m.source.has_value() == m.content.has_value())
        throw FormatError(QStringLiteral("Command must have either \"source\" (file path) or \"content\" (inline markdown), but not both"));
    m.description = optString(object, "description");
    m.argumentHint = optString(object, "argumentHint");
    m.model = optString(object, "model");
    m.allowedTools = optStringList(object, "allowedTools");
    return m;
}

Json CommandMetadata::toJson() const
{
    Json out = Json::object();
    putOpt(out, "source", source);
    putOpt(out, "content", content);
    putOpt(out, "description", description);
    putOpt(out, "argumentHint", argumentHint);
    putOpt(out, "model", model);
    // An empty list is still written, since it was given; a missing one is not.
    if (allowedTools)
        out["allowedTools"] = *allowedTools;
    return out;
}

PluginManifestBody PluginManifestBody::fromJson(const Json& object)
{
    // The fields are read in sequence and the first bad one throws, so a manifest with several
    // faults reports one at a time.
    PluginManifestBody b;
    b.version = optString(object, "version");
    b.description = optString(object, "description");
    b.descriptionZh = optString(object, "description-zh");
    // A null author counts as missing. The check is needed because PluginAuthor::fromJson refuses
    // null.
    if (const Json& author = member(object, "author"); !author.is_null())
        b.author = PluginAuthor::fromJson(author);
    b.homepage = optString(object, "homepage");
    b.repository = optString(object, "repository");
    b.license = optString(object, "license");
    if (const Json& keywords = member(object, "keywords"); !keywords.is_null()) {
        if (!keywords.is_array())
            wrongType("keywords", "a list", keywords);
        // One keyword that is not text rejects the whole manifest, unlike a dependency below.
        for (const Json& k : keywords) {
            if (!k.is_string())
                wrongType("keywords", "a list of strings", k);
            b.keywords << qs(k);
        }
    }
    if (const Json& deps = member(object, "dependencies"); !deps.is_null()) {
        if (!deps.is_array())
            wrongType("dependencies", "a list", deps);
        // References that do not match are left out without an error, and constraints are cut off.
        // ["fmt@^1.2", "bad name", {"name": "lint", "marketplace": "acme"}] becomes ["fmt",
        // "lint@acme"].
        for (const Json& d : deps)
            if (std::optional<QString> ref = normalizeDependencyRef(d))
                b.dependencies << *ref;
    }
    // These are copied as they are and stay null when absent; code that uses them has to check
    // their shape.
    b.hooks = member(object, "hooks");
    b.commands = member(object, "commands");
    b.agents = member(object, "agents");
    b.skills = member(object, "skills");
    b.outputStyles = member(object, "outputStyles");
    if (const Json& channels = member(object, "channels"); !channels.is_null()) {
        if (!channels.is_array())
            wrongType("channels", "a list", channels);
        QList<PluginManifestChannel> list;
        for (const Json& c : channels) {
            if (!c.is_object())
                wrongType("channels", "a list of objects", c);
            list << PluginManifestChannel::fromJson(c);
        }
        // Set even for an empty list, so a given [] stays distinct from no channels at all.
        b.channels = std::move(list);
    }
    b.mcpServers = member(object, "mcpServers");
    b.lspServers = member(object, "lspServers");
    if (const Json& settings = member(object, "settings"); !settings.is_null()) {
        if (!settings.is_object())
            wrongType("settings", "an object", settings);
        b.settings = settings;
    }
    b.userConfig = parseUserConfigMap(member(object, "userConfig"));
    return b;
}

// Adds to the object the caller has started and does not clear it: the manifest and the
// marketplace entry put their own keys in first.
void PluginManifestBody::writeJson(Json& out) const
{
    putOpt(out, "version", version);
    putOpt(out, "description", description);
    putOpt(out, "description-zh", descriptionZh);
    if (author)
        out["author"] = author->toJson();
    putOpt(out, "homepage", homepage);
    putOpt(out, "repository", repository);
    putOpt(out, "license", license);
    // Keywords and dependencies have no "not given" state, so an empty list is left out and reads
    // back as empty.
    if (!keywords.isEmpty())
        out["keywords"] = keywords;
    // The references are written as normalised, without the constraints the source may have had.
    if (!dependencies.isEmpty())
        out["dependencies"] = dependencies;
    // The first pair is spelt out because the element type of the list is deduced from it; the
    // braces after it then convert to that type. Pointers avoid copying the JSON values into the
    // list.
    for (const auto& [key, value] : {std::pair{"hooks", &hooks}, {"commands", &commands}, {"agents", &agents},
                                     {"skills", &skills}, {"outputStyles", &outputStyles}})
        if (!value->is_null())
            out[key] = *value;
    if (channels) {
        Json list = Json::array();
        for (const PluginManifestChannel& c : *channels)
            list.push_back(c.toJson());
        out["channels"] = std::move(list);
    }
    if (!mcpServers.is_null())
        out["mcpServers"] = mcpServers;
    if (!lspServers.is_null())
        out["lspServers"] = lspServers;
    if (settings)
        out["settings"] = *settings;
    if (userConfig)
        out["userConfig"] = userConfigMapToJson(*userConfig);
}

PluginManifest PluginManifest::fromJson(const Json& object)
{
    // Read before the body, so a bad name is reported ahead of other faults.
    const QString name = requireNonEmptyName(object);
    PluginManifest m;
    // Assigns the base part alone; the name is not part of the body and is set separately below.
    static_cast<PluginManifestBody&>(m) = PluginManifestBody::fromJson(object);
    m.name = name;
    return m;
}

Json PluginManifest::toJson() const
{
    Json out = Json::object();
    out["name"] = name;
    writeJson(out);
    return out;
}

PluginSource pluginSourceFromJson(const Json& value)
{
    if (value.is_string()) {
        const QString path = qs(value);
        // "./plugins/fmt" passes this check; "plugins/fmt", "/fmt" and "../fmt" do not.
        if (!path.startsWith(QLatin1String("./")))
            throw FormatError(QStringLiteral("Relative plugin path must start with \"./\""));
        return LocalPluginSource{path};
    }
    if (!value.is_object())
        throw FormatError(QStringLiteral("Plugin source must be a path or object"));
    // Inside the object form, "source" names the kind, as in {"source": "npm", "package": "x"}.
    const Json& kind = member(value, "source");
    // A kind that is not text gives an empty string, which matches none of the kinds, so it falls
    // through to the throw at the end.
    const QString k = kind.is_string() ? qs(kind) : QString();
    if (k == u"npm")
        return NpmPluginSource{requiredString(value, "package"), optString(value, "version"), optString(value, "registry")};
    if (k == u"pip")
        return PipPluginSource{requiredString(value, "package"), optString(value, "version"), optString(value, "registry")};
    if (k == u"url")
        return UrlPluginSource{requiredString(value, "url"), optString(value, "ref"), optString(value, "sha")};
    if (k == u"github")
        return GithubPluginSource{requiredString(value, "repo"), optString(value, "ref"), optString(value, "sha")};
    if (k == u"git-subdir")
        return GitSubdirPluginSource{requiredString(value, "url"), requiredString(value, "path"), optString(value, "ref"),
                                     optString(value, "sha")};
    throw FormatError(QStringLiteral("Unknown plugin source: ") + (kind.is_string() ? k : QString::fromStdString(kind.dump())));
}

Json pluginSourceToJson(const PluginSource& source)
{
    // The type of the alternative picks the branch at compile time, so a branch may use fields
    // that the others lack. The last else stands for git-subdir: an alternative added to the
    // variant needs its own branch, or it would be written under that kind or fail to compile.
    return std::visit(
        [](const auto& s) -> Json {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, LocalPluginSource>) {
                // A local source goes back to the bare string that pluginSourceFromJson reads.
                return Json(s.source);
            } else {
                Json out = Json::object();
                // npm and pip share the same fields, so one branch writes both and only the kind
                // differs.
                if constexpr (std::is_same_v<T, NpmPluginSource> || std::is_same_v<T, PipPluginSource>) {
                    out["source"] = std::is_same_v<T, NpmPluginSource> ? "npm" : "pip";
                    out["package"] = s.package;
                    putOpt(out, "version", s.version);
                    putOpt(out, "registry", s.registry);
                } else if constexpr (std::is_same_v<T, UrlPluginSource>) {
                    out["source"] = "url";
                    out["url"] = s.url;
                    putOpt(out, "ref", s.ref);
                    putOpt(out, "sha", s.sha);
                } else if constexpr (std::is_same_v<T, GithubPluginSource>) {
                    out["source"] = "github";
                    out["repo"] = s.repo;
                    putOpt(out, "ref", s.ref);
                    putOpt(out, "sha", s.sha);
                } else {
                    out["source"] = "git-subdir";
                    out["url"] = s.url;
                    out["path"] = s.path;
                    putOpt(out, "ref", s.ref);
                    putOpt(out, "sha", s.sha);
                }
                return out;
            }
        },
        source);
}

PluginMarketplaceEntry PluginMarketplaceEntry::fromJson(const Json& object)
{
    PluginMarketplaceEntry e;
    e.name = requireNonEmptyName(object);
    e.source = pluginSourceFromJson(member(object, "source"));
    e.category = optString(object, "category");
    e.tags = optStringList(object, "tags");
    // An entry that does not say is strict. toJson writes the value in each case, so a missing
    // "strict" comes back as an explicit true.
    e.strict = optBool(object, "strict").value_or(true);
    // Replaces the base part only, so the entry's own fields set above keep their values.
    static_cast<PluginManifestBody&>(e) = PluginManifestBody::fromJson(object);
    return e;
}

Json PluginMarketplaceEntry::toJson() const
{
    Json out = Json::object();
    out["name"] = name;
    out["source"] = pluginSourceToJson(source);
    putOpt(out, "category", category);
    if (tags)
        out["tags"] = *tags;
    out["strict"] = strict;
    writeJson(out);
    return out;
}

namespace {
// Whether a code point of a name draws as something of its own.
bool readsAsVisible(char32_t code)
{
    const QChar::Category category = QChar::category(code);
    // Surrogate category means half a pair standing alone, since the caller has already joined the
    // complete pairs.
    if (code == 0 || category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Other_Surrogate
        || category == QChar::Separator_Space || category == QChar::Separator_Line || category == QChar::Separator_Paragraph)
        return false;
    // Default-ignorable code points (drawn as nothing whatever their category) and the braille
    // blank, which draws as a space.
    static const std::pair<char32_t, char32_t> invisible[] = {
        {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C}, {0x115F, 0x1160}, {0x17B4, 0x17B5}, {0x180B, 0x180F}, {0x200B, 0x200F},
        {0x202A, 0x202E}, {0x2060, 0x206F}, {0x2800, 0x2800}, {0x3164, 0x3164}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0},
        {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}};
    // Both ends of a range count, which is why a single code point is listed twice. The table is
    // needed beside the categories: U+3164, for one, is classed as a letter and yet draws blank.
    return std::none_of(std::begin(invisible), std::end(invisible), [code](const auto& r) { return code >= r.first && code <= r.second; });
}
} // namespace

// Throws on the first rule broken and returns nothing on success; the name is not changed. The
// simple tests come first, so that common mistakes get a plain message before the checks on code
// points and folded text.
void validatePluginName(const QString& name)
{
    if (name.isEmpty())
        throw FormatError(QStringLiteral("Plugin name cannot be empty"));
    // The plain space has its own message with a hint; spaces of other kinds are caught by the
    // loop over code points.
    if (name.contains(u' '))
        throw FormatError(QStringLiteral("Plugin name cannot contain spaces. Use kebab-case (e.g., \"my-plugin\")"));
    // The name is half of name@marketplace and names folders: nothing in it may split either.
    for (const QChar c : name)
        if (c == u'@' || c == u'/' || c == u'\\' || c == u':')
            throw FormatError(QStringLiteral("Plugin name cannot contain \"@\", \"/\", \"\\\" or \":\""));
    // As a folder name these would mean the folder itself or its parent. Just the two whole names
    // are refused, so "a.b" and "v1..2" pass.
    if (name == u"." || name == u"..")
        throw FormatError(QStringLiteral("Plugin name cannot be \".\" or \"..\""));
    // Shown beside its marketplace, a name must read as what it is: no control, bidi or
    // zero-width characters, no spaces of other kinds, nothing that draws as nothing (fillers,
    // joiners, variation selectors, tags), and nothing that folds to a separator ("＠" reads
    // like "@"). Judged per code point: outside the basic plane a unit is only half a character.
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar unit = name.at(i);
        char32_t code = unit.unicode();
        // A complete pair is joined into one code point and ++i steps over its second half: D83D
        // DE00 is judged once, as U+1F600. Half a pair keeps its own value and is refused by its
        // category.
        if (unit.isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate())
            code = QChar::surrogateToUcs4(unit, name.at(++i));
        // The character is named by its number, as it might not show in the message; padding makes
        // a tab read U+0009.
        if (!readsAsVisible(code))
            throw FormatError(QStringLiteral("Plugin name cannot contain control, formatting or invisible characters (U+%1)")
                                  .arg(QString::number(uint(code), 16).toUpper().rightJustified(4, u'0')));
    }
    // Look-alikes that no normalisation folds: division and fraction slashes, set minus, ratio,
    // the modifier-letter colon.
    static const char16_t lookAlikes[] = {0x2215, 0x2044, 0x29F8, 0x2216, 0x29F9, 0x2236, 0xA789, 0x0589, 0x05C3};
    // Compatibility folding turns fullwidth and similar forms into the plain character, so the
    // separators are tested again on the folded copy. The look-alikes in the table survive folding
    // and have to be listed.
    const QString folded = name.normalized(QString::NormalizationForm_KC);
    for (const QChar c : folded)
        if (c == u'@' || c == u'/' || c == u'\\' || c == u':' || std::find(std::begin(lookAlikes), std::end(lookAlikes), c.unicode()) != std::end(lookAlikes))
            throw FormatError(QStringLiteral("Plugin name cannot contain characters that look like \"@\", \"/\", \"\\\" or \":\""));
}

std::optional<QString> normalizeDependencyRef(const Json& value)
{
    if (value.is_string()) {
        QString ref = qs(value);
        if (!matchesWhole(dependencyPattern(), ref))
            return std::nullopt;
        // Names and marketplaces hold no "^", so a constraint starts at the first "@^".
        if (const qsizetype constraint = ref.indexOf(QLatin1String("@^")); constraint >= 0)
            ref.truncate(constraint);
        // "fmt@acme@^1.2" has become "fmt@acme" here, and "fmt@^1.2" plain "fmt".
        return ref;
    }
    if (value.is_object()) {
        const Json& name = member(value, "name");
        // The name pattern has no "@", so neither a marketplace nor a constraint can be packed
        // into this field.
        if (!name.is_string() || !matchesWhole(dependencyNamePattern(), qs(name)))
            return std::nullopt;
        const Json& marketplace = member(value, "marketplace");
        // Without a marketplace the bare name is returned, just as for the text "fmt".
        if (marketplace.is_null())
            return qs(name);
        if (marketplace.is_string() && matchesWhole(dependencyNamePattern(), qs(marketplace)))
            return qs(name) + u'@' + qs(marketplace);
        // A marketplace that does not fit rejects the whole reference. Falling back to the bare
        // name could point to a plugin of another marketplace.
        return std::nullopt;
    }
    return std::nullopt;
}

// Splits without validating, so it also takes ids whose parts are empty or not valid names.
ParsedPluginIdentifier parsePluginIdentifier(const QString& identifier)
{
    // "fmt" has no marketplace at all, whereas "fmt@" has an empty one: nullopt and an empty
    // string are different answers.
    if (!identifier.contains(u'@'))
        return ParsedPluginIdentifier{identifier, std::nullopt};
    // Parts after the second are dropped: "a@b@c" gives "a" and "b".
    const QStringList parts = identifier.split(u'@');
    return ParsedPluginIdentifier{parts.value(0), parts.value(1)};
}

QString localizedPluginDescription(const std::optional<QString>& description, const std::optional<QString>& descriptionZh,
                                   bool preferChinese)
{
    // An empty Chinese text counts as missing, so the general description is used instead.
    if (preferChinese && descriptionZh && !descriptionZh->isEmpty())
        return *descriptionZh;
    // With neither text usable the result is an empty string. A Chinese text is not used as a
    // substitute when Chinese is not preferred.
    return description.value_or(QString());
}

} // namespace tallisk
