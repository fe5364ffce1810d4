/*
 * Checks when buildEpisodeExtractor returns an extractor and when it returns null. One helper
 * writes the two switches through the settings controller, another runs the coroutine to its end,
 * and the test goes through a signed-out scope and then a signed-in one.
 */
#include "plugins/shared/episode_extraction.h"

#include "app/state/settings_providers.h"
#include "app/state/sync/sync_providers.h"
#include "services/settings_sync/user_settings_controller.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "utils/state/state_container.h"

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

class EpisodeExtractionTest : public test::SignedInScopeFixture {
protected:
    void SetUp() override
    {
        // Assigned before the base set-up runs, so that the value is in place during it.
        email = QStringLiteral("extraction@example.test");
        SignedInScopeFixture::SetUp();
    }

    static void setEpisodes(StateContainer& c, bool on, bool featureEnabled)
    {
        c.read(userSettingsControllerProvider)->update([=](const UserSettings& s) -> std::optional<UserSettings> {
            UserSettings next = s;
            next.episodesEnabled = on;
            // Removing first keeps the id from piling up: turning the feature on twice leaves one
            // entry, and turning it off leaves none.
            next.enabledFeatureIds.removeAll(QStringLiteral("general_episodes"));
            if (featureEnabled)
                next.enabledFeatureIds << QStringLiteral("general_episodes");
            return next;
        });
    }

    static std::shared_ptr<EpisodeExtractor> build(StateContainer& c)
    {
        return runTask(buildEpisodeExtractor(c, QStringLiteral("conv-1"), ResolvedProject{}, [] { return std::optional<QString>(); }, {}), 15000);
    }
};

TEST_F(EpisodeExtractionTest, BuiltOnlyWithTheSettingTheFeatureAndASignedInDatabase)
{
    {
        AuthScope scope(scopeOptions());
        // Both switches are on here, so a null result cannot be put down to the settings.
        setEpisodes(scope.container(), true, true);
        EXPECT_EQ(build(scope.container()), nullptr) << "signed out: no local database";
    }
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    struct Case {
        bool on, featureEnabled, built;
    };
    // The first two cases each lack one switch and expect null; the third has both and expects an
    // extractor. The container is reused, so each pass overwrites the switches of the one before.
    for (const Case& k : {Case{true, false, false}, Case{false, true, false}, Case{true, true, true}}) {
        setEpisodes(c, k.on, k.featureEnabled);
        std::shared_ptr<EpisodeExtractor> ex = build(c);
        EXPECT_EQ(ex != nullptr, k.built) << k.on << k.featureEnabled;
        // No auxiliary model is set up here, so a run ends without a call.
        if (ex)
            EXPECT_NO_THROW(runTask(ex->extract({std::make_shared<UserMessage>(QStringLiteral("I walked the dog"))}), 15000));
    }
}

} // namespace
