/*
 * Checks the persona rules against the conversation fixture's container and user "u1": how the
 * default is chosen, how pinned and unpinned conversations react to a selection, and how personas
 * map to domain ids. The tests change the enabled list through enable() and compare what the
 * providers then return.
 */
#include "app/state/persona_providers.h"

#include "tests/support/conversation_fixture.h"

using namespace tallisk;
using namespace tallisk::test;

namespace {

class PersonaProvidersTest : public ConversationFixture {
protected:
    // The list is replaced before the tick moves, so whatever rebuilds on the tick finds the new
    // one.
    void enable(QStringList ids)
    {
        settings.enabledPersonaIds = std::move(ids);
        settingsTick.set(settingsTick.value() + 1);
    }
};

TEST_F(PersonaProvidersTest, TheDefaultPersonaFollowsTheEnabledOnesAndTheLastChoice)
{
    runTask(LastUsedPersonaStore::ensureInitialized());
    struct Case {
        QStringList enabled;
        std::optional<QString> remembered;
        QString expected;
    };
    // In order: office as the fallback, the first enabled persona when the remembered one is
    // disabled, general for an empty list, and a remembered persona that is enabled and so beats
    // office.
    const QList<Case> cases{
        {{"general", "office"}, std::nullopt, "office"},
        {{"cooking"}, QString("office"), "cooking"},
        {{}, std::nullopt, "general"},
        {{"general", "dev", "office"}, QString("dev"), "dev"},
    };
    for (const Case& k : cases) {
        runTask(LastUsedPersonaStore::ensureInitialized());
        if (k.remembered)
            runTask(LastUsedPersonaStore::write("u1", "default-sandbox", *k.remembered));
        // Comes after the write because the default does not track the remembered persona; the
        // settings change makes it look again.
        enable(k.enabled);
        EXPECT_EQ(container->read(activePersonaIdProvider), k.expected) << k.enabled.join(",").toStdString();
    }
}

TEST_F(PersonaProvidersTest, ASelectionPinsItsConversationAndMovesTheUnpinnedOnes)
{
    runTask(LastUsedPersonaStore::ensureInitialized());
    enable({"general", "dev", "office"});
    auto pinned = container->read(dodedovChatSessionActivePersonaIdProvider("c1"));
    auto following = container->read(dodedovChatSessionActivePersonaIdProvider("c2"));
    auto draft = container->read(dodedovChatSessionActivePersonaIdProvider(""));
    // Office is already the default here, so this changes no value; what counts is the pin it
    // leaves.
    pinned->select("office");
    draft->select("general");
    EXPECT_TRUE(draft->userSelected());
    // The draft conversation is not remembered; the created one is.
    EXPECT_EQ(LastUsedPersonaStore::read("u1", "default-sandbox"), "office");

    // Makes dev the last choice and thereby the new default, which c1 must not follow.
    following->select("dev");
    // The default moved; the pinned conversation keeps its persona, also when read anew.
    EXPECT_EQ(container->read(dodedovChatSessionActivePersonaIdProvider("c1"))->value(), "office");
    EXPECT_EQ(container->read(activePersonaIdProvider), "dev");
    // Nothing asked for c3 before, so its controller is built now and starts from the moved
    // default.
    auto later = container->read(dodedovChatSessionActivePersonaIdProvider("c3"));
    EXPECT_EQ(later->value(), "dev");

    // Fetched again so that the checks run on the controller the container holds now.
    pinned = container->read(dodedovChatSessionActivePersonaIdProvider("c1"));
    pinned->resetToDefault();
    EXPECT_FALSE(pinned->userSelected());
    EXPECT_EQ(pinned->value(), "dev");
    // c2 was pinned by its own selection above; without the pin the new controller starts
    // unselected.
    forgetSessionPersona(*container, "c2");
    EXPECT_FALSE(container->read(dodedovChatSessionActivePersonaIdProvider("c2"))->userSelected());
}

TEST(PersonaDomains, UnknownPersonasGetTheGeneralDomainAndSharedDomainsAreListedOnce)
{
    PersonaRegistry::registerBuiltIns();
    EXPECT_EQ(domainIdsForPersona("nobody"), QStringList{"general"});
    EXPECT_EQ(domainIdsForPersona("dev"), (QStringList{"general", "workbench"}));
    // The general persona always counts; dev and office share the workbench.
    const QStringList domains = enabledPersonaDomainIds({"dev", "office"});
    // Dev alone already yields both domains, so office adds nothing.
    EXPECT_EQ(domains, (QStringList{"general", "workbench"}));
    EXPECT_TRUE(enabledPersonaDomainIds({}).contains("general"));
}

} // namespace
