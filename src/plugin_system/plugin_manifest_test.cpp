/*
 * Checks how plugin manifests, marketplace entries, sources, dependency references and identifiers
 * are parsed from JSON and written back. Most tests build a small JSON value inline, pass it to a
 * fromJson or parse function, and compare the result, the exact error text or the exception type.
 * Round trips feed toJson output back in, or compare it with the input, so reader and writer have
 * to change together. The tests share no state and can run in any order. Two kinds of failure are
 * kept apart: FormatError for a broken rule and JsonTypeError for a value of the wrong JSON type.
 */
#include "plugin_system/plugin_manifest.h"

#include "utils/failures.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace tallisk;

namespace {

// Turns the outcome of a parse into a string, so that accepted and refused manifests fit in one
// table. Success gives the marker "<no format error>", which the name table uses as its expected
// value for valid names. A JsonTypeError is not turned into a string here, so a row that raises
// one doesn't yield a message to compare.
QString formatMessage(const Json& manifest)
{
    try {
        PluginManifest::fromJson(manifest);
    } catch (const FormatError& e) {
        return e.message();
    }
    return QStringLiteral("<no format error>");
}

TEST(PluginManifestTest, RefusesBadManifestsWithTheirMessages)
{
    // A complete, valid declaration, so the "1key" row can fail on its key alone.
    const Json option = {{"type", "string"}, {"title", "T"}, {"description", "D"}};
    // Some rows pin which rule wins when several are broken. The option with an empty title also
    // lacks a description, yet the title is reported. A name of 7 gets the empty-name message
    // instead of a type error, and a missing option type is reported as "null". Type names are
    // case-sensitive: "String" is refused.
    const struct {
        Json manifest;
        QString message;
    } cases[] = {
        {Json::object(), "Plugin name cannot be empty"},
        {{{"name", ""}}, "Plugin name cannot be empty"},
        {{{"name", "my plugin"}}, "Plugin name cannot contain spaces. Use kebab-case (e.g., \"my-plugin\")"},
        {{{"name", "p"}, {"author", 3}}, "author must be an object or string"},
        {{{"name", "p"}, {"author", {{"email", "a@b"}}}}, "Author name cannot be empty"},
        {{{"name", "p"}, {"userConfig", {{"1key", option}}}},
         "Option key \"1key\" must be a valid identifier (letters, digits, underscore; no leading digit)"},
        {{{"name", "p"}, {"userConfig", {{"k", {{"type", "color"}, {"title", "T"}, {"description", "D"}}}}}}, "Unknown userConfig type: color"},
        {{{"name", "p"}, {"userConfig", {{"k", {{"type", "string"}, {"title", ""}}}}}}, "userConfig option \"title\" is required"},
        {{{"name", "p"}, {"userConfig", 5}}, "userConfig must be an object"},
        {{{"name", "p"}, {"channels", Json::array({{{"server", ""}}})}}, "channel \"server\" must be a non-empty string"},
        {{{"name", "p"}, {"userConfig", {{"k", {{"title", "T"}, {"description", "D"}}}}}}, "Unknown userConfig type: null"},
        {{{"name", "p"}, {"userConfig", {{"k", {{"type", "String"}, {"title", "T"}, {"description", "D"}}}}}}, "Unknown userConfig type: String"},
        {{{"name", "p"}, {"userConfig", {{"k", {{"type", "file"}, {"title", "T"}}}}}}, "userConfig option \"description\" is required"},
        {{{"name", 7}}, "Plugin name cannot be empty"},
        {{{"name", "tab-name"}, {"author", {{"name", ""}}}}, "Author name cannot be empty"},
    };
    // The ASCII separators and their Unicode look-alikes have separate messages: "acme/formatter"
    // expects this one, while the same name with U+2215 for the slash expects the next.
    const QString separators = "Plugin name cannot contain \"@\", \"/\", \"\\\" or \":\"";
    const QString lookAlike = "Plugin name cannot contain characters that look like \"@\", \"/\", \"\\\" or \":\"";
    // A name is half of name@marketplace and one folder of the cache: nothing in it may split
    // either, or it lands in another plugin's folder.
    const struct {
        // A std::string, not a char pointer, because one row holds a NUL: "nul\0name" is 3 + 1 + 4
        // = 8 bytes, and without the explicit length it would end after "nul".
        std::string name;
        QString message;
    } names[] = {
        {"formatter@acme", separators},
        {"acme/formatter", separators},
        {"..\\formatter", separators},
        {"c:formatter", separators},
        {".", "Plugin name cannot be \".\" or \"..\""},
        {"..", "Plugin name cannot be \".\" or \"..\""},
        {"formatter.v2_beta", "<no format error>"},
        {"formatter\uFF20acme", lookAlike},
        {"formatter\uFE6Bacme", lookAlike},
        {"acme\u2215formatter", lookAlike},
        {"c\uFF1Aformatter", lookAlike},
        {"tab\tname", "Plugin name cannot contain control, formatting or invisible characters (U+0009)"},
        {"new\nline", "Plugin name cannot contain control, formatting or invisible characters (U+000A)"},
        {std::string("nul\0name", 8), "Plugin name cannot contain control, formatting or invisible characters (U+0000)"},
        {"formatter\u202Eemca", "Plugin name cannot contain control, formatting or invisible characters (U+202E)"},
        {"format\u200Bter", "Plugin name cannot contain control, formatting or invisible characters (U+200B)"},
        {"no\u00A0break", "Plugin name cannot contain control, formatting or invisible characters (U+00A0)"},
        {"\u683C\u5F0F\u5316-tool", "<no format error>"},
        // Drawn as nothing, whether outside the basic plane or not.
        {"formatter\U000E0061", "Plugin name cannot contain control, formatting or invisible characters (U+E0061)"},
        {"formatter\U000E0001", "Plugin name cannot contain control, formatting or invisible characters (U+E0001)"},
        {"formatter\U0001D173", "Plugin name cannot contain control, formatting or invisible characters (U+1D173)"},
        {"formatter\U0000034F", "Plugin name cannot contain control, formatting or invisible characters (U+034F)"},
        {"formatter\U0000FE0F", "Plugin name cannot contain control, formatting or invisible characters (U+FE0F)"},
        {"formatter\U00003164", "Plugin name cannot contain control, formatting or invisible characters (U+3164)"},
        {"formatter\U00002800", "Plugin name cannot contain control, formatting or invisible characters (U+2800)"},
        {"formatter\U0000115F", "Plugin name cannot contain control, formatting or invisible characters (U+115F)"},
        {"\U0001D49Ccript-tool", "<no format error>"},
    };
    for (const auto& n : names)
        EXPECT_EQ(formatMessage({{"name", n.name}}), n.message) << n.name;
    for (const auto& c : cases)
        EXPECT_EQ(formatMessage(c.manifest), c.message) << c.manifest.dump();
    // A wrong JSON type is not a format error: the caller treats it as any failed load.
    EXPECT_THROW(PluginManifest::fromJson({{"name", "p"}, {"version", 2}}), JsonTypeError);
    // Unlike "userConfig" or "author", whose wrong types give a FormatError with its own message,
    // a string for "settings" surfaces as a JsonTypeError.
    EXPECT_THROW(PluginManifest::fromJson({{"name", "p"}, {"settings", "x"}}), JsonTypeError);
}

TEST(PluginManifestTest, ReadsAndWritesBackItsKeys)
{
    // Absent keys have to stay absent on writing: the empty keywords list must not come out as an
    // empty array.
    const PluginManifest bare = PluginManifest::fromJson({{"name", "p"}});
    EXPECT_TRUE(bare.keywords.isEmpty());
    EXPECT_FALSE(bare.author);
    EXPECT_EQ(bare.toJson(), Json({{"name", "p"}}));

    const PluginManifest m = PluginManifest::fromJson(
        {{"name", "p"},
         {"author", "Ann"},
         {"dependencies", Json::array({"a", "b@m", "c@^1.0", "d@m@^2", "with space", {{"name", "e"}},
                                       {{"name", "f"}, {"marketplace", "m"}}, {{"name", "g"}, {"marketplace", 3}}, 7})},
         {"userConfig", {{"count", {{"type", "number"}, {"title", "Count"}, {"description", "How many"}, {"min", 1}}}}}});
    // Nine entries go in and six come out. "c@^1.0" loses its constraint and becomes "c", and the
    // object with name "f" and marketplace "m" becomes "f@m". The name with a space, the object
    // whose marketplace is 3 and the bare 7 are dropped without failing the manifest.
    EXPECT_EQ(m.dependencies, (QStringList{"a", "b@m", "c", "d@m", "e", "f@m"}));
    EXPECT_EQ(m.author->name, "Ann");
    const Json out = m.toJson();
    // The author was read from a plain string but is written in the object form.
    EXPECT_EQ(out["author"], Json({{"name", "Ann"}}));
    EXPECT_EQ(out["userConfig"]["count"]["min"], Json(1));
    // Reading the output again must change nothing, so normalised references such as "d@m" have to
    // pass through normalisation unaltered.
    EXPECT_EQ(PluginManifest::fromJson(out), m);

    // Keys come out in the manifest's order whatever order they were read in.
    const PluginManifest full = PluginManifest::fromJson(
        {{"userConfig", {{"k", {{"type", "boolean"}, {"title", "T"}, {"description", "D"}, {"default", false}}}}},
         {"settings", {{"agent", {{"x", 1}}}}},
         {"hooks", "h.json"},
         {"keywords", Json::array({"k"})},
         {"description-zh", "中"},
         {"name", "p"},
         {"version", "1"}});
    const Json written = full.toJson();
    // Keys are collected into a vector so that their sequence is compared too. In the input
    // "userConfig" comes first and "name" sixth; in the output "name" leads and "userConfig" is
    // last.
    std::vector<std::string> keys;
    for (const auto& item : written.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "description-zh", "keywords", "hooks", "settings", "userConfig"}));
    // A default of false is a real value and must not be dropped as if it were absent.
    EXPECT_EQ(written["userConfig"]["k"]["default"], Json(false));
}

// The reference rules are ECMAScript patterns: "$" ends the text, and case folding is simple.
TEST(PluginManifestTest, DependencyReferencesFollowThePatternExactly)
{
    // "Formatter@Tools@^2.0" loses "@^2.0" and keeps its letter case, whereas "a@^1@x" is refused
    // because text follows the constraint. In the object form a null marketplace counts as absent,
    // a bad one rejects the whole reference, and "version" does not reach the result.
    const struct {
        Json ref;
        std::optional<QString> normalized;
    } cases[] = {
        {"Formatter@Tools@^2.0", QString("Formatter@Tools")},
        {"a.b_c-d", QString("a.b_c-d")},
        {"a@^1@x", std::nullopt},
        {"a\n", std::nullopt},
        {"a@m\n", std::nullopt},
        {"\u212aelvin", std::nullopt}, // the Kelvin sign is no "k"
        {"\u017fkill", std::nullopt},  // nor is the long s an "s"
        {"-a", std::nullopt},
        {"", std::nullopt},
        {{{"name", "a\n"}}, std::nullopt},
        {{{"name", "a"}, {"marketplace", Json()}}, QString("a")},
        {{{"name", "a"}, {"marketplace", "m\n"}}, std::nullopt},
        {{{"name", "a"}, {"version", "^1"}}, QString("a")},
        {Json::array({"a"}), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalizeDependencyRef(c.ref), c.normalized) << c.ref.dump();

    // Option keys follow the same end-of-text rule: a trailing newline makes the key invalid. Here
    // that throws, where a bad dependency reference just gives no value.
    EXPECT_THROW(parseUserConfigMap(Json{{"key\n", {{"type", "string"}, {"title", "T"}, {"description", "D"}}}}), FormatError);
}

TEST(PluginManifestTest, NumberBoundsOutsideTheIntegerRangeStayNumbers)
{
    // -1e300 is far beyond any 64-bit integer and 2.5 has a fraction, so a writer that turned
    // bounds into integers without checking would lose either one.
    const PluginUserConfigOption o =
        PluginUserConfigOption::fromJson({{"type", "number"}, {"title", "T"}, {"description", "D"}, {"min", -1e300}, {"max", 2.5}});
    const Json out = o.toJson();
    EXPECT_EQ(out["min"], Json(-1e300));
    EXPECT_EQ(out["max"], Json(2.5));
    EXPECT_EQ(PluginUserConfigOption::fromJson(out), o);
}

TEST(PluginManifestTest, CommandMetadataNeedsExactlyOneOfSourceAndContent)
{
    // Both keys together and neither key are each refused.
    EXPECT_THROW(CommandMetadata::fromJson({{"source", "a.md"}, {"content", "x"}}), FormatError);
    EXPECT_THROW(CommandMetadata::fromJson({{"description", "d"}}), FormatError);
    const CommandMetadata m = CommandMetadata::fromJson({{"content", "Hi"}, {"allowedTools", Json::array({"Bash"})}});
    EXPECT_EQ(m.toJson(), Json({{"content", "Hi"}, {"allowedTools", Json::array({"Bash"})}}));
}

TEST(PluginManifestTest, MarketplaceEntriesAndSources)
{
    const PluginMarketplaceEntry e = PluginMarketplaceEntry::fromJson({{"name", "p"}, {"source", "./plugins/p"}});
    // "strict" is missing from the input, reads as true and is then written out explicitly, unlike
    // absent optional keys, which are left out.
    EXPECT_TRUE(e.strict);
    EXPECT_EQ(e.toJson(), Json({{"name", "p"}, {"source", "./plugins/p"}, {"strict", true}}));
    // A local path without the leading "./" is refused.
    EXPECT_THROW(PluginMarketplaceEntry::fromJson({{"name", "p"}, {"source", "plugins/p"}}), FormatError);
    // An unknown kind is a format error, while a known kind lacking its required "package" is a
    // type error.
    EXPECT_THROW(pluginSourceFromJson(Json{{"source", "ftp"}}), FormatError);
    EXPECT_THROW(pluginSourceFromJson(Json{{"source", "npm"}}), JsonTypeError);
    const Json github = {{"source", "github"}, {"repo", "o/n"}, {"ref", "main"}};
    EXPECT_EQ(pluginSourceToJson(pluginSourceFromJson(github)), github);
}

TEST(PluginManifestTest, IdentifiersAndDescriptions)
{
    // Text after the second "@" is discarded, so "a@b@c" gives "a" and "b". A trailing "@" yields
    // an empty marketplace, which is distinct from having none.
    EXPECT_EQ(parsePluginIdentifier("a@b@c"), (ParsedPluginIdentifier{"a", QString("b")}));
    EXPECT_EQ(parsePluginIdentifier("tools"), (ParsedPluginIdentifier{"tools", std::nullopt}));
    EXPECT_EQ(parsePluginIdentifier("a@"), (ParsedPluginIdentifier{"a", QString("")}));
    // An empty Chinese description counts as missing, so the other text is used even when Chinese
    // is preferred. With neither present the result is an empty string.
    EXPECT_EQ(localizedPluginDescription(QString("en"), QString(""), true), "en");
    EXPECT_EQ(localizedPluginDescription(QString("en"), QString("中文"), true), "中文");
    EXPECT_EQ(localizedPluginDescription(std::nullopt, std::nullopt, true), "");
}

} // namespace
