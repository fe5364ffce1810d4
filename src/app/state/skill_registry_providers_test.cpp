#include "app/state/skill_registry_providers.h"

#include "skills/skill_registry.h"
#include "tests/support/conversation_fixture.h"
#include "tests/support/skill_test_files.h"

using namespace tallisk;
using namespace tallisk::test;

namespace {

class SkillRegistryProvidersTest : public ConversationFixture {
protected:
    bool hasSkill(const QString& name)
    {
        const auto& v = container->read(skillRegistryProvider("c1")).value();
        return v.kind == AsyncValue<std::shared_ptr<SkillRegistry>>::Kind::data && v.value && (*v.value)->lookup(name);
    }
};

TEST_F(SkillRegistryProvidersTest, ANewSkillFileReachesTheConversation)
{
    const QString skills = FileToolsSandbox::skillsPath("u1");
    writeSkillFile(skills + "/first/SKILL.md", "---\nname: first\ndescription: One\n---\nFirst.\n");
    std::shared_ptr<SkillRegistry> registry = runTask(firstAsyncData(*container, skillRegistryProvider("c1")));
    EXPECT_TRUE(registry->lookup("first"));
    EXPECT_FALSE(registry->lookup("second"));

    writeSkillFile(skills + "/second/SKILL.md", "---\nname: second\ndescription: Two\n---\nSecond.\n");
    EXPECT_TRUE(waitUntil([&] { return hasSkill("second"); }, 10000));
}

} // namespace
