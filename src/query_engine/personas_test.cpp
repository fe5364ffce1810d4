/*
 * Checks the built-in personas through their public interface and the last-used store against an
 * in-memory preference store. The registry and the last-used store are process-wide, so the tests
 * that use them set up their state first: one registers the built-ins, the other passes its own
 * preferences to ensureInitialized(). The section test needs neither, since the accessors build
 * personas directly.
 */
#include "query_engine/personas.h"
#include "platform/account_stores.h"

#include "platform/preference_store.h"
#include "tests/support/async_test.h"

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Counts the writes that reach the file.
class CountingPreferenceStore final : public PreferenceStore {
public:
    int writes = 0;
    bool contains(const QString& key) const override { return values_.contains(key); }
    void remove(const QString& key) override { values_.remove(key); }

protected:
    std::optional<QVariant> value(const QString& key) const override
    {
        // An absent key must differ from a stored empty value, so it gives nullopt.
        if (!values_.contains(key))
            return std::nullopt;
        return values_.value(key);
    }
    void setValue(const QString& key, const QVariant& value) override
    {
        // Counts a repeated value too, so a count of 0 shows that write() itself skipped the save.
        ++writes;
        values_.insert(key, value);
    }

private:
    QHash<QString, QVariant> values_;
};

QStringList ids(const QList<PersonaPtr>& personas)
{
    QStringList out;
    for (const PersonaPtr& p : personas)
        out.append(p->id());
    return out;
}

TEST(Personas, RegistryOrderDomainsAndReplacement)
{
    PersonaRegistry::registerBuiltIns();
    EXPECT_EQ(ids(PersonaRegistry::all()), QStringList({"general", "pomology", "cooking", "dev", "office"}));
    EXPECT_EQ(PersonaRegistry::get("nope"), nullptr);

    // The personas' own lists for cooking and orchard lack "general"; the expected lists show that
    // it is added once in front.
    const QList<std::pair<PersonaPtr, QStringList>> domains = {
        {generalPersona(), {"general"}},
        {devPersona(), {"general", "workbench"}},
        {officePersona(), {"general", "workbench"}},
        {cookingPersona(), {"general", "cooking"}},
        {pomologyPersona(), {"general", "orchard"}},
    };
    for (const auto& [persona, expected] : domains)
        EXPECT_EQ(persona->effectiveDomainIds(), expected) << persona->id().toStdString();

    EXPECT_TRUE(generalPersona()->alwaysEnabled());
    EXPECT_FALSE(officePersona()->alwaysEnabled());
    EXPECT_TRUE(devPersona()->showsDevEnvironment());
    EXPECT_FALSE(cookingPersona()->showsDevEnvironment());
    EXPECT_EQ(pomologyPersona()->displayNameSource(), "Fruit Tree Expert");

    // A second persona under an existing id takes its place, not the end of the list.
    PersonaRegistry::registerPersona(devPersona());
    // general stands first and dev fourth, so appending either would change the order checked
    // next.
    PersonaRegistry::registerPersona(generalPersona());
    EXPECT_EQ(ids(PersonaRegistry::all()), QStringList({"general", "pomology", "cooking", "dev", "office"}));
}

TEST(Personas, StaticSectionsShareTheCommonTexts)
{
    // Drops the introduction, which is checked separately below, and keeps the first line of each
    // remaining section.
    const auto headings = [](const PersonaPtr& p) {
        QStringList out;
        for (const QString& s : p->staticSections().mid(1))
            out.append(s.section(u'\n', 0, 0));
        return out;
    };
    EXPECT_EQ(headings(generalPersona()),
              QStringList({"# System", "# Doing tasks", "# Executing actions with care", "# Using your tools",
                           "# Tone and style", "# Communicating with the user", "# State staleness"}));
    EXPECT_EQ(headings(pomologyPersona()),
              QStringList({"# System", "# Doing tasks", "# Memory exclusions for orchard data",
                           "# Executing actions with care", "# Using your tools", "# Tone and style",
                           "# Communicating with the user", "# Skills", "# State staleness"}));
    // Only the introduction and "Doing tasks" differ between general and dev.
    const QStringList g = generalPersona()->staticSections(), d = devPersona()->staticSections();
    // Stops the test on unequal sizes, since the loop indexes both lists by g's length.
    ASSERT_EQ(g.size(), d.size());
    // Index 0 is the introduction and 2 the "Doing tasks" section: at 1 the texts must be equal,
    // at 2 they must differ.
    for (int i = 0; i < g.size(); ++i)
        EXPECT_EQ(g[i] == d[i], i != 0 && i != 2) << i;
    EXPECT_TRUE(d[0].contains("software engineering tasks"));
    EXPECT_TRUE(d[0].contains("CTF challenges"));
    EXPECT_FALSE(g[0].contains("CTF challenges"));
}

TEST(Personas, LastUsedStoreRemembersPerUserAndProject)
{
    CountingPreferenceStore prefs;
    // Seeded straight into the store, so the first read cannot come from memory.
    prefs.setString(LastUsedPersonaStore::key("u1", "p1"), "cooking");
    prefs.writes = 0;
    runTask(LastUsedPersonaStore::ensureInitialized(&prefs));

    EXPECT_EQ(accountOfStoreKey(LastUsedPersonaStore::key("u1", "p1")), "u1");
    EXPECT_EQ(LastUsedPersonaStore::read("u1", "p1"), "cooking");
    EXPECT_EQ(LastUsedPersonaStore::read("u2", "p1"), std::nullopt);
    // An earlier version's key, with the id spliced in, is taken over by its account.
    prefs.setString("last_used_chat_persona_id:u1:p3", "travel");
    EXPECT_EQ(LastUsedPersonaStore::read("u1", "p3"), "travel");
    EXPECT_FALSE(prefs.contains("last_used_chat_persona_id:u1:p3"));
    // Restarts the count so that the seeding above is left out.
    prefs.writes = 0;
    EXPECT_EQ(LastUsedPersonaStore::read("u1", "p2"), std::nullopt);

    runTask(LastUsedPersonaStore::write("u1", "p1", "cooking"));
    EXPECT_EQ(prefs.writes, 0); // already stored

    runTask(LastUsedPersonaStore::write("u1", "p2", "dev"));
    runTask(LastUsedPersonaStore::write("u2", "p1", "office"));
    // One save for each of the two new picks.
    EXPECT_EQ(prefs.writes, 2);
    EXPECT_EQ(LastUsedPersonaStore::read("u1", "p1"), "cooking");
    EXPECT_EQ(LastUsedPersonaStore::read("u1", "p2"), "dev");
    EXPECT_EQ(LastUsedPersonaStore::read("u2", "p1"), "office");
    EXPECT_EQ(LastUsedPersonaStore::read("u2", "p2"), std::nullopt);
    // Reads the preferences directly, since read() would answer from memory and not prove the
    // save.
    EXPECT_EQ(prefs.getString(accountStoreKey("u2", "last_used_chat_persona_id:p1")), "office");
}

} // namespace
