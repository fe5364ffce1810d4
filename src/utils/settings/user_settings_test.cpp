/*
 * Checks the reading and writing of the settings document by feeding JSON text through fromJson
 * and comparing either the resulting struct or the JSON that toJson gives back. Several tests go
 * full circle, reading the written output again, so a key added to only one direction shows up as
 * a mismatch. The later tests set two ways of reading hooks against each other: the one used for a
 * stored document drops most misshapen parts, while the one for a change about to be saved refuses
 * them with a message. Those messages follow the interface language, so the last test switches it
 * midway and the order of its checks matters.
 */
#include "utils/settings/user_settings.h"

#include "tests/support/interface_language.h"
#include "utils/hooks/hook_errors.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

Json jsonOf(const char* text)
{
    return parseJson(QByteArray(text));
}

// Gives the keys in the order the object iterates them, so comparing the result with a literal
// list checks the writing order as well as which keys are present.
std::vector<std::string> keys(const Json& object)
{
    std::vector<std::string> out;
    for (const auto& item : object.items())
        out.push_back(item.key());
    return out;
}

TEST(UserSettingsTest, EmptyObjectGivesDefaultsAndWritesEveryKeyInOrder)
{
    const UserSettings s = UserSettings::fromJson(Json::object());
    EXPECT_EQ(s, UserSettings{});
    // The comparison with a default-constructed value would still pass if the default itself
    // changed, so the two persona ids are spelled out here.
    EXPECT_EQ(s.enabledPersonaIds, (QStringList{"general", "office"}));
    const Json out = s.toJson();
    EXPECT_EQ(keys(out), (std::vector<std::string>{
                             "version", "ai", "permissions", "use_auto_mode_during_plan", "projects", "ui", "chat",
                             "hooks", "disable_all_hooks", "enabled_persona_ids", "enabled_feature_ids",
                             "disabled_feature_ids", "episodes_enabled", "lsp_enabled", "custom_system_prompt",
                             "append_system_prompt", "editor_associations", "enabled_plugins", "plugin_configs",
                             "plugin_auto_update", "confirm_drag_and_drop", "instructions_disabled_files"}));
    EXPECT_TRUE(out["custom_system_prompt"].is_null());
    EXPECT_TRUE(out["ai"]["small_fast_model_id"].is_null());
    EXPECT_TRUE(out["ai"]["model_overrides"].is_null());
    EXPECT_TRUE(out["ui"]["editor_font_family"].is_null());
    // The exception to writing absent optional values as null: this key is left out altogether,
    // which is why the key list below has six names.
    EXPECT_FALSE(out["permissions"].contains("disableBypassPermissionsMode"));
    EXPECT_EQ(keys(out["permissions"]), (std::vector<std::string>{"defaultMode", "allow", "deny", "ask", "autoMode", "autoModeOptIn"}));
    EXPECT_EQ(keys(out["permissions"]["autoMode"]), (std::vector<std::string>{"allow", "soft_deny", "environment"}));
    // What is written reads back as the same document.
    EXPECT_EQ(UserSettings::fromJson(out), s);
}

TEST(UserSettingsTest, ReadingRules)
{
    // Null counts as an absent key and brings back the default personas, whereas an empty list is
    // a choice of its own and leaves none enabled.
    EXPECT_EQ(UserSettings::fromJson(jsonOf(R"j({"enabled_persona_ids":null})j")).enabledPersonaIds, (QStringList{"general", "office"}));
    EXPECT_TRUE(UserSettings::fromJson(jsonOf(R"j({"enabled_persona_ids":[]})j")).enabledPersonaIds.isEmpty());
    // Fractions are cut towards zero: 2.9 becomes 2, and in the next check -80.9 becomes -80,
    // where rounding down would give -81. That check also shows that a negative percentage is read
    // as it stands, not clamped to a range.
    EXPECT_EQ(UserSettings::fromJson(jsonOf(R"j({"version":2.9})j")).version, 2);
    EXPECT_EQ(UserSettings::fromJson(jsonOf(R"j({"ai":{"auto_compact_threshold_pct":-80.9}})j")).ai.autoCompactThresholdPct, -80);
    EXPECT_EQ(UserSettings::fromJson(jsonOf(R"j({"ai":{"model_overrides":{"temperature":1}}})j")).ai.modelOverrides->temperature, 1.0);
    // The trailing blank has to survive, so prompt text must not be trimmed on reading.
    EXPECT_EQ(UserSettings::fromJson(jsonOf(R"j({"custom_system_prompt":"你好 "})j")).customSystemPrompt, QStringLiteral("你好 "));

    // Each entry holds one misfit, at various depths, and the whole read must fail rather than
    // fall back to a default. A null project name fails just like a missing one. The autoMode
    // lists are strict, unlike the allow, deny and ask lists beside them, where a plain text in
    // place of a list merely gives no rules.
    const char* failing[] = {
        R"j({"lsp_enabled":"true"})j",
        R"j({"ai":3})j",
        R"j({"ui":{"editor_font_size":"14"}})j",
        R"j({"enabled_feature_ids":["a",1]})j",
        R"j({"enabled_plugins":{"p":"yes"}})j",
        R"j({"plugin_configs":{"p":[]}})j",
        R"j({"plugin_configs":{"p":{"mcp_servers":{"s":1}}}})j",
        R"j({"projects":[1]})j",
        R"j({"projects":[{"id":"a"}]})j",
        R"j({"projects":[{"id":"a","name":null}]})j",
        R"j({"permissions":{"disableBypassPermissionsMode":"yes"}})j",
        R"j({"permissions":{"disableBypassPermissionsMode":true}})j",
        R"j({"permissions":{"autoMode":{"soft_deny":"x"}}})j",
    };
    for (const char* text : failing)
        EXPECT_THROW(UserSettings::fromJson(jsonOf(text)), Error) << text;
}

// A newer client's keys survive this version's write, at the top and inside the known records;
// an entry removed from a map stays removed.
TEST(UserSettingsTest, UnknownKeysSurviveAChangeAndAWrite)
{
    // Unread keys are planted at four places: the top level, ui, permissions.autoMode and
    // ai.model_overrides. Each must come back under the same record it was read from.
    UserSettings s = UserSettings::fromJson(jsonOf(R"j({"future_flag":{"on":true},"ui":{"theme":"dark","future_ui":3},
        "permissions":{"allow":["Read"],"autoMode":{"allow":[],"future_rule":"x"}},
        "enabled_plugins":{"a":true,"b":false},"ai":{"model_overrides":{"enabled":true,"future_knob":0.5}}})j"));
    EXPECT_EQ(s.ui.theme, "dark");
    s.ui.theme = QStringLiteral("light");
    // Plugin ids are data, not unread keys. If "b" were also remembered in unknownKeys, the write
    // would bring the removed plugin back.
    s.enabledPlugins.erase("b");
    const Json out = s.toJson();
    EXPECT_EQ(out["future_flag"], jsonOf(R"j({"on":true})j"));
    EXPECT_EQ(out["ui"]["future_ui"], 3);
    EXPECT_EQ(out["ui"]["theme"], "light");
    EXPECT_EQ(out["permissions"]["autoMode"]["future_rule"], "x");
    EXPECT_EQ(out["ai"]["model_overrides"]["future_knob"], 0.5);
    EXPECT_EQ(out["enabled_plugins"], jsonOf(R"j({"a":true})j"));
    // What is written reads back as the same document, and a document differing only in an
    // unknown key is another document (a reload must not keep the older one).
    EXPECT_EQ(UserSettings::fromJson(out), s);
    EXPECT_FALSE(UserSettings::fromJson(jsonOf(R"j({"future_flag":1})j")) == UserSettings::fromJson(jsonOf(R"j({"future_flag":2})j")));
}

TEST(UserSettingsTest, PermissionListsAreLenientAndRoundTrip)
{
    EXPECT_TRUE(UserSettings::fromJson(jsonOf(R"j({"permissions":{"allow":"Bash"}})j")).permissions.allow.empty());
    const UserSettings s = UserSettings::fromJson(
        jsonOf(R"j({"permissions":{"allow":["Read","Bash(git status:*)",3],"deny":["Bash(*)"],"disableBypassPermissionsMode":"disable"}})j"));
    // Of the three elements the number 3 is skipped without an error, so the Bash rule sits at
    // index 1.
    ASSERT_EQ(s.permissions.allow.size(), 2u);
    EXPECT_EQ(s.permissions.allow[1], (PermissionRule{"Bash", std::string("git status:*")}));
    EXPECT_EQ(s.permissions.rules().allow, s.permissions.allow);
    const Json out = s.toJson()["permissions"];
    // "Bash(*)" comes back as plain "Bash": a rule covering everything is written in its short
    // form, so the text of a rule may change on a round trip although its meaning does not.
    EXPECT_EQ(out["deny"], jsonOf(R"j(["Bash"])j"));
    EXPECT_EQ(out["disableBypassPermissionsMode"], "disable");
    EXPECT_EQ(out["allow"], jsonOf(R"j(["Read","Bash(git status:*)"])j"));
}

TEST(UserSettingsTest, ProjectsAndLocalStates)
{
    const UserSettings s = UserSettings::fromJson(
        jsonOf(R"j({"projects":[{"id":"a","name":"A","kind":"SANDBOX"},{"id":"b","name":"B","kind":"sandbox","created_at":"t"},{"id":"c","name":"C","kind":7}]})j"));
    ASSERT_EQ(s.projects.size(), 3u);
    // The kind is matched with regard to case, and anything unrecognised, here "SANDBOX" and the
    // number 7, falls back to user instead of failing the document.
    EXPECT_EQ(s.projects[0].kind, ProjectKind::user);
    EXPECT_EQ(s.projects[1].kind, ProjectKind::sandbox);
    EXPECT_EQ(s.projects[2].kind, ProjectKind::user);
    EXPECT_EQ(s.toJson()["projects"][1], jsonOf(R"j({"id":"b","name":"B","kind":"sandbox","created_at":"t"})j"));

    const LocalProjectState local = LocalProjectState::fromJson(
        jsonOf(R"j({"root_path":"/p","additional_working_directories":["/q"],"meta":{"id":"a","name":"A"}})j"));
    EXPECT_EQ(LocalProjectState::fromJson(local.toJson()), local);
    // The meta record may be absent, but once present it must be an object.
    EXPECT_THROW(LocalProjectState::fromJson(jsonOf(R"j({"meta":"a"})j")), Error);
    const ResolvedProject project{*local.meta, local, QStringLiteral("read")};
    EXPECT_EQ(project.id(), "a");
    EXPECT_EQ(project.additionalWorkingDirectories(), QStringList{"/q"});
    // Only the exact role "read" makes a project read-only. A project without any role compares
    // unequal to it and so counts as writable too.
    EXPECT_TRUE(project.isReadOnlyShared());
    EXPECT_FALSE((ResolvedProject{*local.meta, local, QStringLiteral("write")}.isReadOnlyShared()));
}

TEST(UserSettingsTest, EqualityIgnoresMapKeyOrder)
{
    // The two documents differ in key order at three levels: the plugins, the plugin configs and
    // the options inside "p". The configs are held in a vector, whose own comparison would see p,q
    // and q,p as different, so the equality operator has to match them by key.
    const UserSettings a = UserSettings::fromJson(jsonOf(R"j({"enabled_plugins":{"x":true,"y":false},"plugin_configs":{"p":{"options":{"a":1,"b":[1]}},"q":{}}})j"));
    const UserSettings b = UserSettings::fromJson(jsonOf(R"j({"enabled_plugins":{"y":false,"x":true},"plugin_configs":{"q":{},"p":{"options":{"b":[1],"a":1}}}})j"));
    EXPECT_EQ(a, b);
    EXPECT_EQ(keys(a.toJson()["enabled_plugins"]), (std::vector<std::string>{"x", "y"}));
    EXPECT_NE(a, UserSettings::fromJson(jsonOf(R"j({"enabled_plugins":{"x":true}})j")));
    // Documents with hooks and overrides compare by value, so a reload of the same text is no change.
    const char* withHooks = R"j({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo"}]}]},"ai":{"model_overrides":{"enabled":true}}})j";
    EXPECT_EQ(UserSettings::fromJson(jsonOf(withHooks)), UserSettings::fromJson(jsonOf(withHooks)));
}

TEST(UserSettingsTest, OverridesWriteAllEightKeys)
{
    // The null frequency_penalty is read as absent and written as null again, so the output can be
    // compared with the whole input.
    const Json in = jsonOf(R"j({"enabled":true,"temperature":0.5,"top_p":0.9,"max_tokens":100,"frequency_penalty":null,"presence_penalty":0.1,"seed":7,"stop":["END"]})j");
    const ModelOverrides o = modelOverridesFromJson(in);
    EXPECT_EQ(o.topP, 0.9);
    EXPECT_EQ(o.stop, QStringList{"END"});
    EXPECT_EQ(modelOverridesToJson(o), in);
    EXPECT_EQ(keys(modelOverridesToJson(ModelOverrides{})).size(), 8u);
}

TEST(UserSettingsTest, LenientHooksReading)
{
    EXPECT_TRUE(UserSettings::fromJson(jsonOf(R"j({"hooks":[1]})j")).hooks.isEmpty());
    const UserSettings wrapped = UserSettings::fromJson(
        jsonOf(R"j({"hooks":{"enabled":true,"events":{"Stop":[{"hooks":[{"type":"command","command":"a"}]},5]}}})j"));
    // The wrapper's events are lifted to the top, and the stray 5 in the list is dropped, leaving
    // one group.
    ASSERT_EQ(wrapped.hooks.size(), 1);
    EXPECT_EQ(wrapped.hooks[0].eventName, "Stop");
    EXPECT_EQ(wrapped.hooks[0].groups.size(), 1);
    // Any key is kept; a value that is not a list is skipped.
    const HooksConfig odd = settingsHooksFromJson(jsonOf(R"j({"stop":[],"Stop":3})j"));
    ASSERT_EQ(odd.size(), 1);
    EXPECT_EQ(odd[0].eventName, "stop");
    // Leniency ends inside a group: an unknown hook type still fails the read.
    EXPECT_THROW(settingsHooksFromJson(jsonOf(R"j({"Stop":[{"hooks":[{"type":"nope"}]}]})j")), Error);
}

TEST(UserSettingsTest, StrictHooksCheckMessages)
{
    // Returns the refusal text, or an empty string when the hooks are accepted. Only
    // HookFormatError is caught, so an exception of another type fails the test.
    auto message = [](const char* text) -> QString {
        try {
            parseHooksStrict(jsonOf(text));
        } catch (const HookFormatError& e) {
            return e.message();
        }
        return {};
    };
    // The Chinese screen reads them as before; the English one reads no Chinese.
    auto chinese = test::chineseUntilDone();
    EXPECT_EQ(message("[]"), QStringLiteral("Hooks 必须是 JSON 对象，形如 {\"PreToolUse\": [{\"matcher\": \"Bash\", \"hooks\": [...]}]}"));
    EXPECT_TRUE(message(R"j({"enabled":true,"events":{"Stop":[]}})j").startsWith("Hooks 不再使用 {enabled, events} 包裹层"));
    const QString unknown = message(R"j({"pretooluse":[]})j");
    // Both ends of the listed event names are pinned, so adding an event before PreToolUse or
    // after FileChanged means changing these checks.
    EXPECT_TRUE(unknown.startsWith("未知的事件名 \"pretooluse\"（区分大小写）。可用：PreToolUse, PostToolUse, "));
    EXPECT_TRUE(unknown.endsWith("CwdChanged, FileChanged"));
    EXPECT_EQ(message(R"j({"Stop":{}})j"), QStringLiteral("Stop 的值必须是 matcher 数组，例如 [{\"matcher\": \"Bash\", \"hooks\": [...]}]"));
    // The number in brackets is the zero-based position in the event's list: the valid group is 0
    // and the stray 1 is at index 1.
    EXPECT_EQ(message(R"j({"Stop":[{"hooks":[{"type":"command","command":"a"}]},1]})j"),
              QStringLiteral("Stop[1] 必须是对象 {\"matcher\": ..., \"hooks\": [...]}"));
    EXPECT_EQ(message(R"j({"Stop":[{"hooks":[]}]})j"), QStringLiteral("Stop[0] 缺少非空的 hooks 数组"));
    EXPECT_TRUE(message(R"j({"Stop":[{"hooks":[{"type":"nope"}]}]})j").startsWith("Stop[0] 解析失败："));
    EXPECT_TRUE(message(R"j({"PreToolUse":[{"matcher":"Bash(","hooks":[{"type":"command","command":"a"}]}]})j")
                    .startsWith("PreToolUse[0]：匹配器 Bash( 不是有效的正则表达式"));
    // Ends the Chinese setting; the checks from here on expect English and must stay below this
    // line.
    chinese.reset();
    EXPECT_EQ(message(R"j({"Stop":{}})j"),
              QStringLiteral("The value of Stop must be an array of matchers, such as [{\"matcher\": \"Bash\", \"hooks\": [...]}]"));
    EXPECT_EQ(message(R"j({"Stop":[{"hooks":[]}]})j"), QStringLiteral("Stop[0] lacks a non-empty hooks array"));
    // The bad matcher sits on a single hook rather than on its group, and is checked as well; the
    // message still names the group's position, 1.
    EXPECT_TRUE(message(R"j({"PreToolUse":[{"hooks":[{"type":"command","command":"a"}]},{"hooks":[{"type":"command","command":"b","matcher":"[Bash"}]}]})j")
                    .startsWith("PreToolUse[1]: The matcher [Bash is not a valid regular expression"));
    EXPECT_TRUE(message(R"j({"PreToolUse":[{"matcher":"Edit | Write","hooks":[{"type":"command","command":"a"}]}]})j").isEmpty())
        << "blanks make a valid expression: it is shown, not refused";
    EXPECT_TRUE(message(R"j({"enabled":true,"events":{"Stop":[]}})j").startsWith("Hooks no longer use the {enabled, events} wrapper"));
    const HooksConfig ok = parseHooksStrict(jsonOf(R"j({"Stop":[],"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"a"}]}]})j"));
    ASSERT_EQ(ok.size(), 2);
    // An event with an empty list is accepted and kept with no groups, and the events stay in
    // document order, Stop first.
    EXPECT_TRUE(ok[0].groups.isEmpty());
    EXPECT_EQ(ok[1].groups[0].matcher, QStringLiteral("Bash"));
}

} // namespace
} // namespace tallisk
