/*
 * Checks the closure walk against catalogs held in memory, and demotion and reverse dependents
 * against plugin folders written to a temporary directory. The closure tests run the coroutine to
 * its end with runTask and compare whole results, so the order of the closure is checked as well
 * as its members. The folder tests build their list through the fixture's add, and the order of
 * those calls matters, because it decides which demotion pass catches which plugin and the order
 * of the errors.
 */
#include "plugin_system/plugin_dependencies.h"
#include "plugin_system/plugin_loader_core.h"

#include "tests/support/async_test.h"
#include "tests/support/skill_test_files.h"
#include "utils/async/timeout.h"

#include <QtCore/QHash>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// A catalog of identifier -> dependency references; the lookup answers after a turn of the
// event loop, as a catalog read does.
DependencyLookup catalogLookup(QHash<QString, QStringList> catalog, QStringList* asked = nullptr)
{
    // The lambda is itself a coroutine, so its captures live in the lambda object and not in the
    // coroutine frame; that object must outlive the task. resolveDependencyClosure takes the
    // lookup by value and awaits each call, which keeps it alive. asked is a bare pointer, so the
    // caller's list must live as long too.
    return [catalog, asked](QString id) -> Task<std::optional<QStringList>> {
        co_await sleepFor(0);
        if (asked)
            *asked << id;
        // A missing key has to be told apart from a plugin with an empty list, and value() alone
        // would return an empty list for both.
        if (!catalog.contains(id))
            co_return std::nullopt;
        co_return catalog.value(id);
    };
}

TEST(PluginDependencyClosureTest, WalksDependenciesFirstAndStopsAtTheFirstProblem)
{
    // Bare names take their holder's marketplace: the "z" of y@other is z@other, and the "cyd" of
    // cyc@m is cyd@m.
    const QHash<QString, QStringList> catalog = {
        {"a@m", {"b", "c"}},          {"b@m", {"c"}},        {"c@m", {}},
        {"d@m", {"b", "c@m"}},        {"x@m", {"y@other"}},  {"y@other", {"z"}},
        {"z@other", {}},              {"cyc@m", {"cyd"}},    {"cyd@m", {"cyc@m"}},
        {"gap@m", {"c", "nowhere"}},  {"in@inline", {"c"}},
    };
    // The expected closures follow the order in which walks finish. For d@m with b@m enabled, b is
    // skipped along with its own need for c, yet c@m still comes in because d names it directly.
    const struct {
        const char* name;
        QString root;
        QSet<QString> enabled;
        QSet<QString> allowed;
        DependencyResolution expected;
    } cases[] = {
        {"closure", "a@m", {}, {}, DependencyResolutionOk{{"c@m", "b@m", "a@m"}}},
        {"enabled ones are not walked", "d@m", {"b@m"}, {}, DependencyResolutionOk{{"c@m", "d@m"}}},
        {"the root always comes", "a@m", {"a@m", "b@m", "c@m"}, {}, DependencyResolutionOk{{"a@m"}}},
        {"cross marketplace refused", "x@m", {}, {}, DependencyCrossMarketplaceError{"y@other", "x@m"}},
        {"cross marketplace allowed", "x@m", {}, {"other"}, DependencyResolutionOk{{"z@other", "y@other", "x@m"}}},
        {"cycle", "cyc@m", {}, {}, DependencyCycleError{{"cyc@m", "cyd@m", "cyc@m"}}},
        {"not found", "gap@m", {}, {}, DependencyNotFoundError{"nowhere@m", "gap@m"}},
        {"unknown root", "ghost@m", {}, {}, DependencyNotFoundError{"ghost@m", "ghost@m"}},
        // A bare name of an "inline" plugin stays bare, which is another marketplace than none.
        {"inline stays bare", "in@inline", {}, {}, DependencyCrossMarketplaceError{"c", "in@inline"}},
    };
    // The comparison goes through the variant, so it checks the kind of result first and then
    // every field of it.
    for (const auto& c : cases)
        EXPECT_EQ(runTask(resolveDependencyClosure(c.root, catalogLookup(catalog), c.enabled, c.allowed)), c.expected) << c.name;
}

TEST(PluginDependencyClosureTest, ASharedDependencyIsLookedUpOnce)
{
    QStringList asked;
    const auto lookup = catalogLookup({{"a@m", {"b", "c"}}, {"b@m", {"d"}}, {"c@m", {"d"}}, {"d@m", {}}}, &asked);
    EXPECT_EQ(runTask(resolveDependencyClosure("a@m", lookup, {}, {})),
              DependencyResolution(DependencyResolutionOk{{"d@m", "b@m", "c@m", "a@m"}}));
    // Lookups happen on the way down and closure entries on the way up, hence a, b, d, c here
    // against d, b, c, a above. d is asked for under b and not again under c.
    EXPECT_EQ(asked, (QStringList{"a@m", "b@m", "d@m", "c@m"}));
}

// A catalog comes from outside: a very long chain must not exhaust the stack.
TEST(PluginDependencyClosureTest, AVeryLongChainResolves)
{
    constexpr int kLength = 50000;
    // Answers at once, without a turn of the event loop, and makes up each reference from the id,
    // so no catalog of this size has to be built.
    DependencyLookup lookup = [](QString id) -> Task<std::optional<QStringList>> {
        // p7@m has the name p7, which gives 7, and the answer is then p8; the walk qualifies it to
        // p8@m.
        const int n = parsePluginIdentifier(id).name.mid(1).toInt();
        // The last plugin is p49999, where n + 1 equals kLength and the list is empty.
        co_return n + 1 < kLength ? QStringList{QStringLiteral("p%1").arg(n + 1)} : QStringList{};
    };
    const DependencyResolution r = runTask(resolveDependencyClosure("p0@m", lookup, {}, {}), 30000);
    const auto* ok = std::get_if<DependencyResolutionOk>(&r);
    // Must be an ASSERT: ok is null for any error result, and the lines below dereference it.
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->closure.size(), kLength);
    EXPECT_EQ(ok->closure.first(), QStringLiteral("p%1@m").arg(kLength - 1));
    EXPECT_EQ(ok->closure.last(), "p0@m");
}

TEST(PluginDependencyClosureTest, InstallerTextsAndCountSuffix)
{
    EXPECT_EQ(dependencyResolutionMessage(DependencyCrossMarketplaceError{"y@other", "x@m"}),
              QString("Dependency \"y@other\" (required by x@m) is in a different marketplace, which is not in the allowlist \u2014 "
                      "cross-marketplace dependencies are blocked by default. Install it manually first."));
    // The marketplace asked about is that of the dependency, tools, not that of the plugin
    // requiring it, m.
    EXPECT_EQ(dependencyResolutionMessage(DependencyNotFoundError{"nowhere@tools", "gap@m"}),
              QString("Dependency \"nowhere@tools\" (required by gap@m) not found. Is the \"tools\" marketplace added?"));
    EXPECT_EQ(dependencyResolutionMessage(DependencyCycleError{{"a@m", "b@m", "a@m"}}),
              QString("Dependency cycle: a@m \u2192 b@m \u2192 a@m"));
    // Success has no text, so a caller can tell it from a failure by the missing value.
    EXPECT_EQ(dependencyResolutionMessage(DependencyResolutionOk{{"a@m"}}), std::nullopt);
}

// Plugins read from real folders, as the plugin manager reads them, then checked.
class PluginDemotionTest : public ::testing::Test {
protected:
    // Each test gets a new fixture, so it starts with an empty folder and an empty list; the
    // folder is deleted with the fixture.
    QTemporaryDir dir;
    QList<LoadedPlugin> plugins;

    // name: the manifest's name; empty for the identifier's.
    void add(const QString& id, bool enabled, const Json& dependencies, QString name = {})
    {
        // replace() changes the string in place, so it works on a copy and id keeps its "@" for
        // the calls below.
        const QString root = dir.path() + "/" + QString(id).replace('@', '_');
        if (name.isEmpty())
            name = parsePluginIdentifier(id).name;
        writeSkillFile(root + "/.dovivo-plugin/plugin.json", toJsonBytes({{"name", name}, {"dependencies", dependencies}}));
        plugins << createPluginFromPath(root, id, enabled, parsePluginIdentifier(id).name).plugin;
    }

    static QStringList texts(const PluginErrors& errors)
    {
        // Joining source and message lets one list comparison check which plugins failed, in what
        // order and with what wording.
        QStringList out;
        for (const PluginError& e : errors)
            out << e.source + ": " + pluginErrorMessage(e);
        return out;
    }
};

TEST_F(PluginDemotionTest, DemotesInPassesUntilNothingChanges)
{
    add("a@m", true, Json::array({"b"}));
    // The version range does not survive loading: the error expected below names c@m.
    add("b@m", true, Json::array({"c@^1.0"}));
    add("c@m", false, Json::array());
    // Both references fail, but only zz@m is reported, since checking stops at the first.
    add("d@m", true, Json::array({"zz@m", "c"}));
    add("e@m", false, Json::array({"gone"})); // disabled: never checked
    // Listed after a@m, so it falls in the same pass as a; listed before it, f would need a third
    // pass.
    add("f@m", true, Json::array({"a@m"}));
    const DependencyDemotion d = verifyAndDemote(plugins);
    EXPECT_EQ(d.demoted, (QSet<QString>{"a@m", "b@m", "d@m", "f@m"}));
    // b and d in the first pass (d only for its first failing reference), a and f in the second.
    EXPECT_EQ(texts(d.errors),
              (QStringList{"b@m: Dependency \"c@m\" is disabled \u2014 enable it or remove the dependency",
                           "d@m: Dependency \"zz@m\" is not found in any configured marketplace",
                           "a@m: Dependency \"b@m\" is disabled \u2014 enable it or remove the dependency",
                           "f@m: Dependency \"a@m\" is disabled \u2014 enable it or remove the dependency"}));
    EXPECT_EQ(d.errors[0].plugin, "b");
    EXPECT_EQ(d.errors[0].dependency, "c@m");
}

TEST_F(PluginDemotionTest, BareReferencesOfInlinePluginsMatchAnyMarketplace)
{
    add("user@inline", true, Json::array({"tool"}));
    // Listed before the plugin it needs, so the first pass still finds one enabled "shown" and
    // keeps it.
    add("late@inline", true, Json::array({"shown"}));
    // Its manifest calls it otherwise; the name that counts is the identifier's.
    add("shown@m1", true, Json::array({"missing"}), "shown-display");
    // In a different marketplace from user@inline, yet it satisfies that plugin's bare "tool" by
    // name.
    add("tool@x", true, Json::array());
    const DependencyDemotion d = verifyAndDemote(plugins);
    // shown@m1 goes first; then nothing enabled is named shown any more, so late@inline follows.
    EXPECT_EQ(d.demoted, (QSet<QString>{"shown@m1", "late@inline"}));
    EXPECT_EQ(texts(d.errors),
              (QStringList{"shown@m1: Dependency \"missing@m1\" is not found in any configured marketplace",
                           "late@inline: Dependency \"shown\" is disabled \u2014 enable it or remove the dependency"}));
}

TEST_F(PluginDemotionTest, ReverseDependentsAreTheEnabledPluginsThatNeedIt)
{
    add("a@m", true, Json::array({"b"}));
    add("c@m", true, Json::array({"b@m"}));
    // Stays bare, so it matches b@m by name.
    add("d@inline", true, Json::array({"b"}));
    add("e@m", false, Json::array({"b"}));
    add("f@n", true, Json::array({"b"})); // means b@n
    // Names itself, and is left out because a plugin is not its own dependent.
    add("b@m", true, Json::array({"b"}));
    // The result holds plugin names without the marketplace, in list order.
    EXPECT_EQ(findReverseDependents("b@m", plugins), (QStringList{"a", "c", "d"}));
    EXPECT_TRUE(findReverseDependents("zz@m", plugins).isEmpty());
}

} // namespace
