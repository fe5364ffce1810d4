/*
 * Pins down the arithmetic of usage parsing, rough counts and the compaction threshold with fixed
 * numbers. The threshold test changes a process-wide environment variable, so it clears it before
 * the first check and again at the end.
 */
#include "services/compact/token_estimation.h"

#include "models/ai_model.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tallisk;

TEST(UsageSnapshot, ReadsBothUsageForms)
{
    // The cases cover cached tokens in either place, a map with keys of both forms, null and
    // fractional counts, and input that yields no snapshot. In the mixed case input_tokens 3 wins
    // over prompt_tokens 99.
    struct Case {
        const char* raw;
        std::optional<UsageSnapshot> want;
    } cases[] = {
        {R"({"prompt_tokens":1200,"completion_tokens":300,"prompt_tokens_details":{"cached_tokens":1000}})", UsageSnapshot{200, 300, 0, 1000, 0}},
        {R"({"prompt_tokens":1200,"prompt_cache_hit_tokens":700})", UsageSnapshot{500, 0, 0, 700, 0}},
        {R"({"input_tokens":10,"cache_read_input_tokens":5000,"server_tool_use":{"web_search_requests":2}})", UsageSnapshot{10, 0, 0, 5000, 2}},
        {R"({"input_tokens":3,"prompt_tokens":99,"output_tokens":null})", UsageSnapshot{3, 0, 0, 0, 0}},
        {R"({"input_tokens":7.9,"cache_creation_input_tokens":4})", UsageSnapshot{7, 0, 4, 0, 0}},
        {"{}", std::nullopt},
        {"[]", std::nullopt},
        {"\"usage\"", std::nullopt},
        {"null", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(UsageSnapshot::fromRawUsage(parseJson(QByteArray(c.raw))), c.want);
    }
    // Stands outside the table because a text value throws instead of returning a result to
    // compare.
    EXPECT_THROW(UsageSnapshot::fromRawUsage(parseJson(QByteArray(R"({"input_tokens":"ten"})"))), std::invalid_argument);
}

TEST(TokenEstimator, RoughCounts)
{
    TokenEstimator e;
    // The lengths sit around the rounding points: 1 / 4 falls to 0, 2 / 4 rises to 1, 5 / 4 falls
    // to 1 and 6 / 4 rises to 2.
    EXPECT_EQ(e.roughTokenCountForString(QString()), 0);
    EXPECT_EQ(e.roughTokenCountForString(QStringLiteral("a")), 0);
    EXPECT_EQ(e.roughTokenCountForString(QStringLiteral("ab")), 1);
    EXPECT_EQ(e.roughTokenCountForString(QStringLiteral("abcde")), 1);
    EXPECT_EQ(e.roughTokenCountForString(QStringLiteral("abcdef")), 2);
    // UTF-16 code units: an emoji counts two.
    EXPECT_EQ(e.roughTokenCountForString(QString::fromUtf8("🌱🌱")), 1);

    UserMessage withImages(QStringLiteral("look"));
    ChatImageRef a;
    a.sourceUrl = QStringLiteral("file:///a.png");
    ChatImageRef b = a;
    b.index = 1;
    b.thumbnailB64 = QString(4000, u'A');
    withImages.photoRefs = QList<ChatImageRef>{a, b};
    // Taking the base from the serialized message keeps the check independent of the exact JSON
    // layout.
    const qint64 json = e.roughTokenCountForString(QString::fromUtf8(toJsonBytes(withImages.toJson())));
    // Two images add 2000 each, and only the second has a thumbnail, whose 4000 characters take
    // off 1000.
    EXPECT_EQ(e.roughTokenCountForEntry(withImages), json + 4000 - 1000);
    const auto shared = std::make_shared<const UserMessage>(withImages);
    EXPECT_EQ(e.roughTokenCountForMany({shared, shared}), 2 * (json + 3000));
}

TEST(AutoCompactor, ThresholdFromModelOrEnvironment)
{
    AutoCompactor c;
    AiModel m;
    unsetenv("QV_AUTOCOMPACT_THRESHOLD_TOKENS");
    m.contextWindow = 200000;
    m.maxOutputTokens = 64000;
    EXPECT_EQ(c.autoCompactThreshold(m), 167000);
    m.maxOutputTokens = 8000;
    EXPECT_EQ(c.autoCompactThreshold(m), 179000);
    m.contextWindow = 32000;
    m.maxOutputTokens = 32000;
    EXPECT_EQ(c.autoCompactThreshold(m), 16000); // half the window, not -1000
    // 48000 - 4000 - 13000 = 31000 lies above half the window, 24000, so the floor does not apply.
    m.contextWindow = 48000;
    m.maxOutputTokens = 4000;
    EXPECT_EQ(c.autoCompactThreshold(m), 31000);
    m.contextWindow = 32000;
    m.maxOutputTokens = 32000;
    for (const char* ignored : {"0", "-5", "abc", ""}) {
        setenv("QV_AUTOCOMPACT_THRESHOLD_TOKENS", ignored, 1);
        EXPECT_EQ(c.autoCompactThreshold(m), 16000) << ignored;
    }
    // 50000 is larger than the 32000 window, which shows that the override is not clamped.
    setenv("QV_AUTOCOMPACT_THRESHOLD_TOKENS", "50000", 1);
    EXPECT_EQ(c.autoCompactThreshold(m), 50000);
    unsetenv("QV_AUTOCOMPACT_THRESHOLD_TOKENS");
}
