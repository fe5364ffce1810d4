/*
 * Checks the registry, the skill listing and the load events on skills made in memory, without
 * touching skill files. The registry tests follow a skill from registration by origin, through the
 * filters for platform, turn and domain, to activation by touched paths, where a Node package
 * serves as the reference for pattern matching. The listing tests then check the budget, the exact
 * reminder text, the two ways of shrinking it, and that the shared injector lists a skill only
 * once until it is reset.
 */
#include "skills/skill_registry.h"

#include "tests/support/node_json.h"
#include "tests/support/required_peer.h"

#include <QtCore/QCryptographicHash>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// The edit runs after the defaults are set, so it can override the generated description. For
// example, skill("when", ...) is described as "when does things" unless the edit says otherwise.
PromptCommandPtr skill(const QString& name, LoadedFrom from, std::function<void(PromptCommand&)> edit = {})
{
    PromptCommand c;
    c.name = name;
    c.loadedFrom = from;
    c.description = name + " does things";
    if (edit)
        edit(c);
    return std::make_shared<const PromptCommand>(std::move(c));
}

// Keeps order and duplicates, so comparing the result also catches a wrong order or a name listed
// twice.
QStringList names(const QList<PromptCommandPtr>& skills)
{
    QStringList out;
    for (const auto& s : skills)
        out << s->name;
    return out;
}

// One default-made image reference is enough to make the turn count as having an image; its
// contents play no part.
MessagePtr userText(const QString& text, bool image = false)
{
    auto m = std::make_shared<UserMessage>(text);
    if (image)
        m->photoRefs = QList<ChatImageRef>{ChatImageRef{}};
    return m;
}

} // namespace

TEST(SkillRegistry, PrecedenceOriginsAndPlatforms)
{
    SkillRegistry r;
    r.registerPlugin(skill("same", LoadedFrom::plugin));
    r.registerBundled(skill("builtin", LoadedFrom::bundled));
    r.registerUser(skill("same", LoadedFrom::skills, [](PromptCommand& c) { c.content = "user"; }));
    r.registerUser(skill("mobile", LoadedFrom::skills, [](PromptCommand& c) { c.platforms = {"mobile"}; }));
    EXPECT_EQ(r.lookup("same")->content, "user");
    // The name same was registered by a plugin and by the user but appears once, with the user's
    // content. The built-in comes first although the plugin skill was registered before it.
    EXPECT_EQ(names(r.merged()), QStringList({"builtin", "same", "mobile"}));
    // The merged list keeps a skill meant for another platform, while all() and lookup() leave it
    // out.
    EXPECT_EQ(names(r.all()), QStringList({"builtin", "same"}));
    EXPECT_EQ(r.lookup("mobile"), nullptr);
    EXPECT_EQ(r.lookup("nope"), nullptr);

    try {
        r.registerBundled(skill("x", LoadedFrom::mcp));
        // FAIL returns from the test instead of throwing, so the handler below sees only the
        // registry's own exception, whose text must name the method, the wanted origin and the
        // given one.
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "registerBundled requires loadedFrom=bundled (got mcp)");
    }
    PromptCommand bare;
    // A command whose origin was never set is refused as well.
    EXPECT_THROW(r.registerUser(std::make_shared<PromptCommand>(bare)), std::invalid_argument);

    r.registerRemote(skill("mcp__s__p", LoadedFrom::mcp));
    EXPECT_TRUE(r.lookup("mcp__s__p"));
    r.clearRemote();
    EXPECT_FALSE(r.lookup("mcp__s__p"));
}

TEST(SkillRegistry, ActiveSkillsForTheModel)
{
    SkillRegistry r;
    // Both conditions must hold at once: the image turn in single mode passes, while the same turn
    // in multi mode fails on the second.
    r.registerBundled(skill("vision", LoadedFrom::bundled,
                            [](PromptCommand& c) { c.activationConditions = {"has_image", "model_mode=single"}; }));
    r.registerUser(skill("hidden", LoadedFrom::skills, [](PromptCommand& c) { c.isHidden = true; }));
    r.registerUser(skill("off", LoadedFrom::skills, [](PromptCommand& c) { c.disableModelInvocation = true; }));
    // The helper gives this skill a description too; what keeps it out is the missing
    // hasUserSpecifiedDescription flag. The user skill below lacks the flag as well and is still
    // offered, so the rule concerns plugins.
    r.registerPlugin(skill("plugin-undescribed", LoadedFrom::plugin));
    r.registerPlugin(skill("plugin-described", LoadedFrom::plugin, [](PromptCommand& c) { c.hasUserSpecifiedDescription = true; }));
    r.registerUser(skill("user-undescribed", LoadedFrom::skills));
    r.registerUser(skill("orchard", LoadedFrom::skills, [](PromptCommand& c) { c.domains = {"orchard"}; }));

    const TurnContext plain = TurnContext::from({userText("hi")}, CompositeMode::single);
    // Of seven skills two remain: vision lacks its image, hidden and off are withheld by their
    // flags, the first plugin skill lacks its own, and orchard isn't among the enabled domains.
    EXPECT_EQ(names(r.getActiveSkillsFor(plain, {"cooking"})), QStringList({"plugin-described", "user-undescribed"}));
    EXPECT_EQ(names(r.getActiveSkillsFor(plain, {"orchard"})).last(), "orchard");

    // The last real user message decides, not a later meta or tool-result message.
    auto meta = std::make_shared<UserMessage>("reminder");
    meta->isMeta = true;
    const TurnContext withImage = TurnContext::from({userText("look", true), meta}, CompositeMode::single);
    EXPECT_TRUE(withImage.hasImage);
    EXPECT_EQ(names(r.getActiveSkillsFor(withImage, {})).first(), "vision");
    EXPECT_FALSE(names(r.getActiveSkillsFor(TurnContext::from({userText("look", true)}, CompositeMode::multi), {}))
                     .contains("vision"));
}

TEST(SkillRegistry, ConditionalSkillActivatesOnTouch)
{
    // Declared before the registry, which refers to it, and reused by the second registry below.
    QSet<QString> activated;
    SkillRegistry r(activated);
    r.registerUser(skill("srcOnly", LoadedFrom::skills, [](PromptCommand& c) { c.paths = QStringList{"src"}; }));
    int calls = 0;
    r.dynamicSkillsListeners << [&] { ++calls; };
    // Registered but still dormant, so it isn't listed.
    EXPECT_TRUE(r.all().isEmpty());
    // The first path resolves to /work/outside/src/a.cpp, so it lies outside cwd although its text
    // begins with /work/p and contains src. The second is outside from the start.
    EXPECT_TRUE(r.activateConditionalSkillsForPaths({"/work/p/../outside/src/a.cpp", "/elsewhere/src/x"}, "/work/p").isEmpty());
    // Relative to cwd the paths are docs/a.md and src/deep/b.cpp; only the second lies under src.
    // The trailing slash on cwd must make no difference.
    EXPECT_EQ(r.activateConditionalSkillsForPaths({"/work/p/docs/a.md", "/work/p/src/deep/b.cpp"}, "/work/p/"),
              QStringList({"srcOnly"}));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(names(r.all()), QStringList({"srcOnly"}));
    // An already active skill isn't reported again, and the listener stays quiet, so its count
    // remains 1.
    EXPECT_TRUE(r.activateConditionalSkillsForPaths({"/work/p/src/c"}, "/work/p").isEmpty());
    EXPECT_EQ(calls, 1);

    // A registry built again for the conversation keeps the activation.
    SkillRegistry rebuilt(activated);
    // The name is already in the shared set, so registration makes the skill active at once, with
    // no path touched.
    rebuilt.registerUser(skill("srcOnly", LoadedFrom::skills, [](PromptCommand& c) { c.paths = QStringList{"src"}; }));
    EXPECT_EQ(names(rebuilt.all()), QStringList({"srcOnly"}));
}

// Activation by `paths` must select the same files as the ignore-file peer does.
TEST(SkillRegistry, PathActivationAgreesWithIgnorePeer)
{
    TALLISK_REQUIRE_PEERS(test::missingNpmPeers({"ignore"}));
    // The sets cover the main pattern forms: a bare name, a wildcard at any depth, a slash that
    // ties the pattern to the root, and several patterns together. For example, /build takes
    // build/out but not lib/build/x.
    const QList<QStringList> patternSets = {{"src"}, {"*.md"}, {"docs/*.md"}, {"src/**/*.ts"}, {"/build"}, {"a/x/*.md", "docs"}};
    const QStringList files = {"src/a.ts", "src/x/y/z.ts", "README.md", "docs/a.md", "docs/deep/b.md",
                               "build/out", "lib/build/x", "a/x/n.md", "a/y/n.md", "docs", "ünï/cödé.md"};
    // The 6 sets and 11 files go to Node as one input, so a single process answers all 66 pairs;
    // the answers keep the order of the input and are read back by index.
    Json input = Json::array();
    for (const QStringList& p : patternSets)
        input.push_back({{"patterns", p}, {"paths", files}});
    const Json peer = test::runNodeJson(R"(
        const ignore = require('ignore');
        const cases = JSON.parse(require('fs').readFileSync(0, 'utf8'));
        console.log(JSON.stringify(cases.map(c => { const ig = ignore().add(c.patterns); return c.paths.map(p => ig.ignores(p)); })));)",
                                        input);
    ASSERT_EQ(peer.size(), size_t(patternSets.size()));
    for (qsizetype i = 0; i < patternSets.size(); ++i)
        for (qsizetype j = 0; j < files.size(); ++j) {
            // Activation sticks, so each pair needs a registry of its own; a reused one would
            // report nothing after its first match.
            SkillRegistry r;
            r.registerUser(skill("s", LoadedFrom::skills, [&](PromptCommand& c) { c.paths = patternSets[i]; }));
            const bool ours = !r.activateConditionalSkillsForPaths({"/root/" + files[j]}, "/root").isEmpty();
            // The path matcher wants at least one folder for "/**/", on purpose.
            const bool departs = patternSets[i] == QStringList{"src/**/*.ts"} && files[j] == "src/a.ts";
            // Comparing with departs flips the expected answer for that one pair: the peer says
            // true, true != true is false, and so our side must not activate.
            EXPECT_EQ(ours, peer[size_t(i)][size_t(j)].get<bool>() != departs)
                << patternSets[i].join(",").toStdString() << " on " << files[j].toStdString();
        }
}

TEST(SkillListing, BudgetFollowsTheWindow)
{
    const auto budgetFor = [](std::optional<qint64> w) {
        return SkillListingInjector([w] { return w; }).budget();
    };
    // The budget is one twenty-fifth of the window: 200000 / 25 = 8000 and 1000000 / 25 = 40000.
    // With an unknown window or no provider it is 8000, as for 200000 tokens.
    EXPECT_EQ(budgetFor(200000), 8000);
    EXPECT_EQ(budgetFor(1000000), 40000);
    EXPECT_EQ(budgetFor(std::nullopt), 8000);
    EXPECT_EQ(SkillListingInjector().budget(), 8000);
}

TEST(SkillListing, InjectsOnceAndShrinksOverBudget)
{
    QSet<QString> sent;
    SkillListingInjector injector({}, &sent);
    const QList<PromptCommandPtr> skills = {
        skill("long", LoadedFrom::skills, [](PromptCommand& c) { c.description = QString(300, u'd'); }),
        skill("when", LoadedFrom::skills, [](PromptCommand& c) { c.whenToUse = "asked"; }),
    };
    const QList<MessagePtr> first = injector.buildInjection(skills);
    ASSERT_EQ(first.size(), 1);
    EXPECT_TRUE(first[0]->isMeta);
    // The 300-character description is cut to 250, of which 249 are text and the last is the
    // ellipsis. A whenToUse text is joined on after a dash.
    EXPECT_EQ(*first[0]->content(), "<system-reminder>\nThe following skills are available for use with the Skill tool:\n\n- long: "
                                        + QString(249, u'd') + QChar(0x2026) + "\n- when: when does things - asked\n</system-reminder>");
    // Both names are now in the sent set, so there is nothing new to tell; the reset makes the
    // same list due again.
    EXPECT_TRUE(injector.buildInjection(skills).isEmpty());
    injector.resetForReconnect();
    EXPECT_EQ(injector.buildInjection(skills).size(), 1);

    // 500 user skills cannot fit 8000 characters with descriptions: names only, built-ins whole.
    QList<PromptCommandPtr> many{skill("builtin", LoadedFrom::bundled)};
    // Names alone take about 5900 characters, which leaves some 2000 for 500 descriptions, or
    // about four each, too few to be of use.
    for (int i = 0; i < 500; ++i)
        many << skill(QStringLiteral("skill-%1").arg(i), LoadedFrom::skills);
    const QString text = SkillListingInjector().format(many);
    EXPECT_TRUE(text.startsWith("- builtin: builtin does things\n- skill-0\n- skill-1\n"));
    EXPECT_LE(text.size(), 8000);

    // Over budget with room to spare: descriptions are cut to the allowance.
    QList<PromptCommandPtr> some;
    // At 240 characters each description stays under the 250 limit for one entry, so an ellipsis
    // can come only from the budget. The 40 full entries need about 9900 characters; after the
    // names, roughly 190 remain for each description.
    for (int i = 0; i < 40; ++i)
        some << skill(QStringLiteral("s%1").arg(i), LoadedFrom::skills, [](PromptCommand& c) { c.description = QString(240, u'é'); });
    const QString cut = SkillListingInjector().format(some);
    EXPECT_LE(cut.size(), 8000);
    EXPECT_TRUE(cut.contains(QChar(0x2026)));
}

TEST(SkillListing, BuilderForTheTurnLoop)
{
    auto registry = std::make_shared<SkillRegistry>();
    registry->registerUser(skill("cook", LoadedFrom::skills, [](PromptCommand& c) { c.domains = {"cooking"}; }));
    auto injector = std::make_shared<SkillListingInjector>();
    QString askedPersona;
    const auto builder = makeSkillListingBuilder([registry] { return registry; }, injector,
                                                 [] { return CompositeMode::single; },
                                                 [&](const QString& persona) {
                                                     askedPersona = persona;
                                                     return QStringList{"cooking"};
                                                 });
    EXPECT_EQ(builder({userText("hi")}, std::nullopt).size(), 1);
    // A missing persona is looked up as general.
    EXPECT_EQ(askedPersona, "general");
    // Cooking is enabled for this persona too; the result is empty because the shared injector
    // already listed cook in the first call.
    EXPECT_TRUE(builder({userText("hi")}, QStringLiteral("chef")).isEmpty());
}

TEST(SkillRegistry, LoggedEventsHashNames)
{
    SkillRegistry r;
    r.registerUser(skill("review", LoadedFrom::skills));
    QList<Json> events;
    logSkillsLoaded(r, [&](const QString& name, const Json& props) {
        EXPECT_EQ(name, "vedoz_skill_loaded");
        events << props;
    });
    ASSERT_EQ(events.size(), 1);
    // The event carries the first 16 hex digits of the SHA-256 of the name, that is 8 bytes, in
    // place of the name itself.
    const QString digest = QCryptographicHash::hash("review", QCryptographicHash::Sha256).toHex().left(16);
    EXPECT_EQ(events[0], Json({{"skill_name", digest}, {"skill_source", "userSettings"},
                               {"skill_loaded_from", "skills"}, {"skill_budget", 8000}}));
}
