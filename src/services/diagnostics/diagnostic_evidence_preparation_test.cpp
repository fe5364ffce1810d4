/*
 * Feeds small JSON values to the preparation walk and checks what comes out: which texts are
 * replaced, which media is dropped, how the budgets cut and which reasons are reported. Most cases
 * go through a helper that makes a new walk per call, so budgets and omissions start afresh. The
 * credential case also changes the process-wide list and clears it before and after, so that other
 * cases do not see its entries. The last case is a table of payloads with the observations
 * expected from each.
 */
#include "services/diagnostics/diagnostic_evidence_preparation.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// By default the walk gets an empty credential list, so the result does not depend on what is
// registered in the process.
Json prepare(const Json& v, QStringList* omissions = nullptr, QStringList credentials = {})
{
    EvidencePreparation p(std::move(credentials));
    Json out = p.clean(v);
    if (omissions)
        *omissions = p.omissions();
    return out;
}

// Wraps a text in the given number of lists: nested(2) is [["leaf"]], with the text at depth 2.
Json nested(int levels)
{
    Json v = "leaf";
    for (int i = 0; i < levels; ++i)
        v = Json::array({v});
    return v;
}

} // namespace

TEST(EvidencePreparationTest, SecretKeysOutsideSchemasButNotPropertyNamesInside)
{
    // The first api_key is a field, so its whole map is replaced. Under properties the same word
    // names a parameter: its type must survive, and just the default value is redacted.
    const Json in = {
        {"api_key", {{"nested", "x"}}},
        {"tools",
         {{{"name", "fetch"},
           {"input_schema",
            {{"type", "object"},
             {"properties", {{"api_key", {{"type", "string"}, {"default", "sk-live-default-value"}}}, {"url", {{"type", "string"}}}}}}}}}},
    };
    const Json out = prepare(in);
    EXPECT_EQ(out["api_key"], "[REDACTED]");
    const Json& prop = out["tools"][0]["input_schema"]["properties"]["api_key"];
    EXPECT_EQ(prop["type"], "string");
    EXPECT_EQ(prop["default"], "[REDACTED]");
    EXPECT_EQ(out["tools"][0]["input_schema"]["properties"]["url"]["type"], "string");
}

TEST(EvidencePreparationTest, CommandLineSwitches)
{
    // A secret may follow its switch as the next element or after an equals sign in the same one.
    // 8080 stays because --port is not a secret name.
    const Json out = prepare(Json::array({"--token", "abcdef", "--port", "8080", "--api-key=zzz", "tail"}));
    EXPECT_EQ(out, Json::array({"--token", "[REDACTED]", "--port", "8080", "--api-key=[REDACTED]", "tail"}));
}

TEST(EvidencePreparationTest, JsonInsideTextIsCleanedAndReencoded)
{
    // The result is still a text, not a map. Outer blanks go and the encoding becomes compact,
    // while the key order b, a, c is kept.
    const Json out = prepare(Json{{"arguments", "  {\"b\": 1, \"a\": {\"password\": \"p\"}, \"c\": [1, 2]}"}});
    EXPECT_EQ(out["arguments"], R"({"b":1,"a":{"password":"[REDACTED]"},"c":[1,2]})");
}

TEST(EvidencePreparationTest, BinaryMediaIsReplaced)
{
    // Three shapes of media: a map of type base64, a b64_json field and a data URI within a
    // sentence. Three replacements still give one omission reason, as reasons are not repeated.
    QStringList omissions;
    const Json out = prepare(Json{{"image", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw0KGgo="}}},
                                  {"b64_json", "AAAA"},
                                  {"text", "look: data:image/png;base64,iVBORw0KGgoAAA+/= end"}},
                             &omissions);
    EXPECT_EQ(out["image"]["data"], "[omitted: base64 media]");
    EXPECT_EQ(out["image"]["media_type"], "image/png");
    EXPECT_EQ(out["b64_json"], "[omitted: base64 media]");
    EXPECT_EQ(out["text"], "look: [omitted: base64 media] end");
    EXPECT_EQ(omissions, QStringList{QStringLiteral("binary_media")});
}

TEST(EvidencePreparationTest, ThinkingSignatureBecomesAStableSummary)
{
    // 40 characters of signature become a map with the length and a SHA-256 of 64 hex digits.
    const Json block = {{"type", "thinking"}, {"thinking", "hmm"}, {"signature", std::string(40, 'S')}};
    const Json once = prepare(block);
    EXPECT_EQ(once["signature"]["present"], true);
    EXPECT_EQ(once["signature"]["length"], 40);
    EXPECT_EQ(once["signature"]["sha256"].get<std::string>().size(), 64u);
    // A second pass must leave the summary alone, because an export prepares recorded documents
    // again.
    EXPECT_EQ(prepare(once), once);
    // Outside a thinking block the same key counts as a secret name.
    EXPECT_EQ(prepare(Json{{"type", "text"}, {"signature", "kept? no: secret name"}})["signature"], "[REDACTED]");
}

TEST(EvidencePreparationTest, DepthAndNumbers)
{
    QStringList omissions;
    // With 40 lists the text sits at depth 40, which is still allowed; one more list puts it past
    // maxDepth.
    EXPECT_EQ(prepare(nested(40)), nested(40));
    Json deep = prepare(nested(41), &omissions);
    // Forty steps down reach the innermost list, whose element has been replaced by the marker.
    Json* at = &deep;
    for (int i = 0; i < 40; ++i)
        at = &(*at)[0];
    EXPECT_EQ((*at)[0], "[omitted: payload_budget]");
    EXPECT_EQ(omissions, QStringList{QStringLiteral("payload_budget")});
    // JSON has no literals for infinity and NaN, so they become texts; finite numbers pass
    // unchanged.
    const Json numbers = prepare(Json::array({std::numeric_limits<double>::infinity(), std::nan(""), 1.5, 7}));
    EXPECT_EQ(numbers, Json::array({"Infinity", "NaN", 1.5, 7}));
}

TEST(EvidencePreparationTest, AHugeTextSpendsTheBudgetAndLaterValuesAreDropped)
{
    QStringList omissions;
    // The first text is cut from 5000000 to 4194304 characters, which leaves nothing for the
    // second. Its key is dropped and the map gets an _omitted note instead.
    const Json out = prepare(Json{{"first", std::string(5000000, 'a')}, {"second", "b"}}, &omissions);
    EXPECT_EQ(out["first"].get<std::string>().size(), size_t(EvidencePreparation::charBudget));
    EXPECT_FALSE(out.contains("second"));
    EXPECT_EQ(out["_omitted"], "payload_budget");
    EXPECT_EQ(omissions, (QStringList{QStringLiteral("text_budget"), QStringLiteral("payload_budget")}));
}

TEST(EvidencePreparationTest, RegisteredCredentialsAreReplacedEverywhere)
{
    EvidencePreparation::clearCredentialsForTests();
    // Covers both length limits: 7 characters are too few to register, 8192 are accepted and 8193
    // are too many.
    EvidencePreparation::registerCredentials({QStringLiteral("short77"), QStringLiteral("a-live-key-12345"),
                                              QString(8192, u'k'), QString(8193, u'x')});
    EXPECT_EQ(EvidencePreparation::registeredCredentials(),
              (QStringList{QStringLiteral("a-live-key-12345"), QString(8192, u'k')}));
    // The default argument takes the registered list at construction, so registration has to come
    // first.
    EvidencePreparation p;
    EXPECT_EQ(p.clean(Json{{"note", "key is a-live-key-12345, ok"}})["note"], "key is [REDACTED], ok");

    // Another 128 entries fill the list to maxCredentials, so the earlier key has to give way to
    // the newer ones.
    QStringList many;
    for (int i = 0; i < 128; ++i)
        many << QStringLiteral("credential-%1").arg(i, 4, 10, QLatin1Char('0'));
    EvidencePreparation::registerCredentials(many);
    const QStringList held = EvidencePreparation::registeredCredentials();
    EXPECT_EQ(held.size(), 128);
    EXPECT_FALSE(held.contains(QStringLiteral("a-live-key-12345")));
    EXPECT_EQ(held.last(), QStringLiteral("credential-0127"));
    EvidencePreparation::clearCredentialsForTests();
}

TEST(EvidencePreparationTest, ResponseObservations)
{
    // In the duplicate case the first two calls agree in name and arguments, which makes one
    // duplicate. The third has arguments that do not parse, which makes one invalid call, and all
    // three are counted.
    const struct {
        const char* name;
        Json payload;
        const char* expected;
    } cases[] = {
        {"html page", "<!DOCTYPE html><html>busy</html>", R"({"response_class":"html"})"},
        {"error map", parseJson(QStringLiteral(R"({"error":"boom"})")), R"({"response_class":"error"})"},
        {"length limit", parseJson(QStringLiteral(R"({"choices":[{"message":{"content":"partial"},"finish_reason":"length"}]})")),
         R"({"finish_reason":"length","output_limit":true,"tool_calls_count":0})"},
        {"duplicate and invalid calls",
         parseJson(QStringLiteral(R"({"choices":[{"finish_reason":"tool_calls","message":{"content":"","tool_calls":[
            {"function":{"name":"read","arguments":"{\"p\":1}"}},
            {"function":{"name":"read","arguments":"{\"p\":1}"}},
            {"function":{"name":"x","arguments":"{not json"}}]}}]})")),
         R"({"finish_reason":"tool_calls","invalid_tool_arguments_count":1,"duplicate_tool_calls_count":1,"tool_calls_count":3})"},
        {"vendor body with nothing in it", parseJson(QStringLiteral(R"({"content":[],"stop_reason":"end_turn"})")),
         R"({"finish_reason":"end_turn","response_class":"empty","tool_calls_count":0})"},
        {"stream partial with text", parseJson(QStringLiteral(R"({"partial":{"text":"hi","tool_calls":[]}})")),
         R"({"tool_calls_count":0})"},
        {"unknown", parseJson(QStringLiteral(R"({"something":1})")), "{}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EvidencePreparation::responseObservations(c.payload), parseJson(QString::fromUtf8(c.expected))) << c.name;
}
