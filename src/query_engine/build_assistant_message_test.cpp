/*
 * Checks the content blocks built from whole replies by comparing their serialized JSON, so block
 * order and field order count as well.
 */
#include "query_engine/build_assistant_message.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// The message leaves out the key when it has no blocks, which "none" makes visible.
QByteArray blocksOf(const LlmResponse& r)
{
    Json j = buildAssistantMessage(r)->toJson();
    return j.contains("content_blocks") ? toJsonBytes(j["content_blocks"]) : QByteArray("none");
}

TEST(AssistantAssembly, BlocksFromAReply)
{
    LlmResponse full;
    full.reasoningContent = "think";
    full.content = "answer";
    // Four kinds of argument text: an object is kept, an array and broken JSON are wrapped under
    // "_raw", and empty text becomes an empty object.
    full.toolCalls = {{"c1", "Read", R"({"file_path":"a"})"}, {"c2", "Bash", "[1,2]"}, {"c3", "Grep", "{oops"}, {"c4", "Glob", ""}};
    EXPECT_EQ(blocksOf(full),
              R"([{"type":"thinking","thinking":"think"},{"type":"text","text":"answer"},)"
              R"({"type":"tool_use","tool_call_id":"c1","tool_name":"Read","arguments":{"file_path":"a"}},)"
              R"({"type":"tool_use","tool_call_id":"c2","tool_name":"Bash","arguments":{"_raw":"[1,2]"}},)"
              R"({"type":"tool_use","tool_call_id":"c3","tool_name":"Grep","arguments":{"_raw":"{oops"}},)"
              R"({"type":"tool_use","tool_call_id":"c4","tool_name":"Glob","arguments":{}}])");

    LlmResponse toolsOnly;
    // Set but empty reasoning must give no thinking block.
    toolsOnly.reasoningContent = "";
    toolsOnly.toolCalls = {{"c1", "Read", "{}"}};
    EXPECT_EQ(blocksOf(toolsOnly), R"([{"type":"tool_use","tool_call_id":"c1","tool_name":"Read","arguments":{}}])");

    EXPECT_EQ(blocksOf(LlmResponse{}), "none");

    const auto withPersona = buildAssistantMessage(full, QString("dev"));
    EXPECT_EQ(withPersona->personaId, QString("dev"));
    // A textual UUID without braces has 36 characters, and each built message gets its own.
    EXPECT_EQ(withPersona->uuid.size(), 36);
    EXPECT_NE(withPersona->uuid, buildAssistantMessage(full)->uuid);
}

} // namespace
