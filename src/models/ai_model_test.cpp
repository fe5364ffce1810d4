/*
 * Checks the database spellings of the model enums, the JSON round trip of a sub-model, how single
 * and multi models find their sub-models, and how tuning parameters are read. The sub-model parsed
 * first becomes the child of both models built later.
 */
#include "models/ai_model.h"

#include <gtest/gtest.h>

using namespace tallisk;

TEST(AiModel, SubModelsAndModes)
{
    EXPECT_EQ(protocolFromDbValue(QStringLiteral("rarudarud")), AiModelProtocol::rarudarud);
    EXPECT_EQ(protocolFromDbValue(QStringLiteral("grpc")), AiModelProtocol::openaiCompat);
    // Unlike a protocol, an unknown mode has no fallback and throws.
    EXPECT_THROW(compositeModeFromDbValue(QStringLiteral("dual")), std::invalid_argument);

    const AiSubModel s = AiSubModel::fromJson(parseJson(QByteArray(R"({"protocol":"rarudarud","base_url":"https://x","model":"m"})")));
    EXPECT_TRUE(s.apiKey.isEmpty());
    EXPECT_EQ(s.inputPricePerMtok, 0);
    EXPECT_EQ(AiSubModel::fromJson(s.toJson()), s);
    // Comparing the text pins what the round trip cannot: the key order, and absent prices written
    // as 0.0.
    EXPECT_EQ(toJsonText(s.toJson()), QStringLiteral(R"({"protocol":"rarudarud","base_url":"https://x","model":"m","api_key":"",)"
                                                     R"("input_price_per_mtok":0.0,"output_price_per_mtok":0.0,"cache_read_price_per_mtok":0.0,"cache_write_price_per_mtok":0.0})"));
    // The missing base_url is what throws; "x" alone would fall back to the OpenAI-compatible
    // protocol.
    EXPECT_THROW(AiSubModel::fromJson(parseJson(QByteArray(R"({"protocol":"x","model":"m"})"))), std::invalid_argument);

    AiModel multi;
    multi.id = QStringLiteral("custom:r1");
    multi.mode = CompositeMode::multi;
    multi.children = {{QStringLiteral("chat_tools"), s}};
    EXPECT_EQ(multi.chat(), s);
    try {
        multi.vision();
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Composite model custom:r1 is missing required vision sub (vision).");
    }
    AiModel single = multi;
    single.mode = CompositeMode::single;
    single.children = {{QStringLiteral("chat"), s}};
    // Comparing addresses shows that vision() returns the chat child itself, not an equal copy.
    EXPECT_EQ(&single.vision(), &single.chat());

    const ModelTuningParams p = ModelTuningParams::fromJson(parseJson(QByteArray(R"({"temperature":1,"default_max_tokens":4000.7,"stop":["a"]})")));
    EXPECT_EQ(p.temperature, 1.0);
    // The fraction is cut off, not rounded: 4000.7 gives 4000, where rounding would give 4001.
    EXPECT_EQ(p.defaultMaxTokens, 4000);
    EXPECT_EQ(p.stop, QStringList({"a"}));
    EXPECT_THROW(ModelTuningParams::fromJson(parseJson(QByteArray(R"({"supports_streaming":"yes"})"))), std::invalid_argument);
}
