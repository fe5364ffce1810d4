/*
 * Checks the schema validator through its constructor and validate() alone. Verdicts on a table of
 * schema and value pairs are compared with those ajv gives in a Node process. The other tests need
 * no such peer and pin what a bare verdict cannot show: the content and order of the issues,
 * schemas refused at construction, and checks stopped for depth.
 */
#include "utils/json_schema.h"

#include "tests/support/npm_peer.h"
#include "tests/support/required_peer.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// (schema, value) pairs: each verdict must agree with ajv's (draft-07, with ajv-formats).
const char* const kCases = R"([
  [{"type":"object","properties":{"name":{"type":"string"}},"required":["name"]}, {"name":"x"}],
  [{"type":"object","properties":{"name":{"type":"string"}},"required":["name"]}, {}],
  [{"type":"object","properties":{"name":{"type":"string"}},"required":["name"]}, {"name":3}],
  [{"type":"integer","minimum":1,"maximum":100}, 42], [{"type":"integer","minimum":1,"maximum":100}, 0],
  [{"type":"integer"}, 4.0], [{"type":"integer"}, 4.5],
  [{"type":"number","exclusiveMinimum":0,"exclusiveMaximum":1}, 0], [{"type":"number","exclusiveMinimum":0}, 0.5],
  [{"type":"number","multipleOf":0.01}, 3.14], [{"type":"number","multipleOf":3}, 10],
  [{"type":["string","null"]}, null], [{"type":["string","null"]}, 1],
  [{"type":"string","minLength":2,"maxLength":3}, "😀😀"], [{"type":"string","maxLength":1}, "😀"],
  [{"type":"string","minLength":3}, "ab"], [{"type":"string","pattern":"^[a-z]+\\d$"}, "abc1"],
  [{"type":"string","pattern":"^[a-z]+\\d$"}, "abc"], [{"type":"string","pattern":"é"}, "café"],
  [{"type":"string","format":"email"}, "a.b@example.com"], [{"type":"string","format":"email"}, "not an email"],
  [{"type":"string","format":"uri"}, "https://example.com/x?y=1"], [{"type":"string","format":"uri"}, "no scheme"],
  [{"type":"string","format":"date"}, "2024-02-29"], [{"type":"string","format":"date"}, "2023-02-29"],
  [{"type":"string","format":"date"}, "2024-1-01"], [{"type":"string","format":"date-time"}, "2024-05-01T10:20:30Z"],
  [{"type":"string","format":"date-time"}, "2024-05-01T25:20:30Z"], [{"type":"string","format":"date-time"}, "2024-05-01"],
  [{"type":"string","format":"uuid"}, "123e4567-e89b-12d3-a456-426614174000"], [{"type":"string","format":"uuid"}, "123"],
  [{"format":"email"}, 12],
  [{"enum":["a",1,null,{"k":[1]}]}, {"k":[1.0]}], [{"enum":["a",1]}, "1"], [{"const":{"a":1,"b":2}}, {"b":2,"a":1}],
  [{"type":"array","items":{"type":"string","enum":["Guitar","Piano"]},"minItems":1,"maxItems":2}, ["Guitar"]],
  [{"type":"array","items":{"type":"string","enum":["Guitar","Piano"]},"minItems":1,"maxItems":2}, []],
  [{"type":"array","items":{"type":"string","enum":["Guitar","Piano"]},"minItems":1,"maxItems":2}, ["Guitar","Drums"]],
  [{"type":"array","uniqueItems":true}, [1,2,1.0]], [{"type":"array","uniqueItems":true}, [[1],[2]]],
  [{"type":"array","items":[{"type":"string"},{"type":"number"}],"additionalItems":false}, ["a",1]],
  [{"type":"array","items":[{"type":"string"},{"type":"number"}],"additionalItems":false}, ["a",1,2]],
  [{"type":"array","contains":{"const":3}}, [1,2]], [{"type":"array","contains":{"const":3}}, [1,3]],
  [{"type":"object","additionalProperties":false,"properties":{"a":{}}}, {"a":1,"b":2}],
  [{"type":"object","additionalProperties":{"type":"integer"},"properties":{"a":{}}}, {"a":"x","b":2}],
  [{"type":"object","additionalProperties":{"type":"integer"},"properties":{"a":{}}}, {"a":"x","b":"y"}],
  [{"type":"object","patternProperties":{"^x-":{"type":"string"}},"additionalProperties":false}, {"x-a":"1"}],
  [{"type":"object","patternProperties":{"^x-":{"type":"string"}},"additionalProperties":false}, {"x-a":1}],
  [{"type":"object","propertyNames":{"maxLength":2}}, {"abc":1}], [{"minProperties":2}, {"a":1}],
  [{"maxProperties":1}, {"a":1}], [{"dependencies":{"a":["b"]}}, {"a":1}], [{"dependencies":{"a":["b"]}}, {"a":1,"b":2}],
  [{"allOf":[{"type":"integer"},{"minimum":5}]}, 4], [{"anyOf":[{"type":"string"},{"type":"integer"}]}, true],
  [{"oneOf":[{"const":"hero-1"},{"const":"hero-2"}]}, "hero-2"], [{"oneOf":[{"type":"integer"},{"type":"number"}]}, 1],
  [{"not":{"type":"string"}}, "x"], [{"if":{"properties":{"a":{"const":1}}},"then":{"required":["b"]},"else":{"required":["c"]}}, {"a":1}],
  [{"if":{"properties":{"a":{"const":1}}},"then":{"required":["b"]},"else":{"required":["c"]}}, {"a":2,"c":0}],
  [{"definitions":{"pos":{"type":"integer","minimum":1}},"properties":{"n":{"$ref":"#/definitions/pos"}}}, {"n":0}],
  [{"$defs":{"pos":{"type":"integer","minimum":1}},"properties":{"n":{"$ref":"#/$defs/pos"}}}, {"n":2}],
  [{"type":"object","properties":{"child":{"$ref":"#"}},"required":["v"]}, {"v":1,"child":{"v":2,"child":{}}}],
  [true, {"anything":1}], [false, 1], [{"properties":{"a":false}}, {"a":1}], [{}, [1,{"x":null}]],
  [{"type":"object","properties":{"a":{"type":"object","properties":{"b":{"type":"array","items":{"type":"object","required":["c"]}}}}}}, {"a":{"b":[{"c":1},{"d":2}]}}],
  [{"unknownKeyword":5,"type":"string"}, "fine"]
])";

// The table holds no expected results: a new row needs just a schema and a value, and ajv supplies
// the verdict. One Node process reads the whole table from standard input and prints one array of
// booleans, in which an index stands for the same pair as in the table.
TEST(JsonSchemaValidator, AgreesWithAjvOnATableOfCases)
{
    TALLISK_REQUIRE_PEERS(test::missingNpmPeers({QStringLiteral("ajv"), QStringLiteral("ajv-formats")}));
    const Json cases = parseJson(QByteArray(kCases));
    // With strict off, ajv ignores keywords it does not know, as the row with unknownKeyword
    // needs; in strict mode it would throw there and the whole run would end without a result.
    const test::NodeRun run = test::runNodeScript(QStringLiteral(
        "const Ajv = require('ajv'); const addFormats = require('ajv-formats');"
        "const ajv = new Ajv({strict: false, allErrors: true}); addFormats(ajv);"
        "let input = ''; process.stdin.on('data', d => input += d);"
        "process.stdin.on('end', () => { process.stdout.write(JSON.stringify("
        "  JSON.parse(input).map(([schema, value]) => ajv.validate(schema, value)))); });"),
        toJsonBytes(cases));
    // Comes before the parse, so that a script that threw is reported with its error output and
    // not as a parse error on empty output.
    ASSERT_EQ(run.exitCode, 0) << run.stderrBytes.toStdString();
    const Json reference = parseJson(run.stdoutBytes);
    ASSERT_EQ(reference.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        QList<JsonSchemaIssue> issues;
        // Compiling and checking both stand inside the assertion, so a refused schema is reported
        // together with its pair.
        ASSERT_NO_THROW(issues = JsonSchemaValidator(cases[i][0]).validate(cases[i][1])) << toJsonText(cases[i]).toStdString();
        QStringList shown;
        for (const auto& issue : issues)
            shown << issue.instancePath + ": " + issue.message;
        // No issues means valid: for type integer ajv answers true to 4.0, so the list must be
        // empty, and false to 4.5, so it must hold at least one issue.
        EXPECT_EQ(issues.isEmpty(), reference[i].get<bool>())
            << toJsonText(cases[i]).toStdString() << " issues: " << shown.join(" / ").toStdString();
    }
}

// One value breaks three rules, so validation has to go on after the first finding. The missing
// name is reported at the root, the 2 at index 1 of tags at /tags/1, and the key a/b at /a~1b,
// because a JSON pointer writes a slash inside a key as ~1.
TEST(JsonSchemaValidator, IssuesNameTheirPlace)
{
    const JsonSchemaValidator v(parseJson(QByteArray(
        R"({"type":"object","required":["name"],"properties":{"tags":{"type":"array","items":{"type":"string"}},"a/b":{"type":"integer"}}})")));
    const QList<JsonSchemaIssue> issues = v.validate(parseJson(QByteArray(R"({"tags":["x",2],"a/b":"no"})")));
    // The comparison covers all four fields and the order of the list. A braced list of pairs that
    // start with a string becomes a Json object, so the second params is {"types":["string"]}.
    EXPECT_EQ(issues, (QList<JsonSchemaIssue>{{"", "must have required property 'name'", "required", {{"missingProperty", "name"}}},
                                              {"/tags/1", "must be string", "type", {{"types", {"string"}}}},
                                              {"/a~1b", "must be integer", "type", {{"types", {"integer"}}}}}));
}

TEST(JsonSchemaValidator, RefusesSchemasThatDoNotCompile)
{
    for (const char* bad : {R"({"type":"text"})", R"({"required":"name"})", R"({"properties":{"a":3}})", R"({"pattern":"("})",
                            R"({"minLength":-1})", R"({"$ref":"#/definitions/missing"})", R"({"anyOf":[]})", R"(3)",
                            R"({"multipleOf":0})", R"({"patternProperties":{"[":{}}})"}) {
        // Only the constructor runs here, so the schema must be refused before any value is seen.
        EXPECT_THROW(JsonSchemaValidator{parseJson(QByteArray(bad))}, JsonSchemaError) << bad;
    }
}

TEST(JsonSchemaValidator, DeepOrSelfReferringInputFailsCleanly)
{
    // A schema that refers to itself without moving into the value would recurse for ever.
    const JsonSchemaValidator loop(parseJson(QByteArray(R"({"$ref":"#"})")));
    // The reference resolves, so construction succeeds; the error comes from validate(), even for
    // an empty object, since each step leads back to the same schema and the same value.
    EXPECT_THROW(loop.validate(Json::object()), JsonSchemaError);

    Json deep = Json::array();
    // Each turn adds one empty array and steps into it, ending 5,000 levels below the outermost.
    // The pointer stays valid because an array gets no further element once its first has been
    // entered.
    Json* innermost = &deep;
    for (int i = 0; i < 5000; ++i) {
        innermost->push_back(Json::array());
        innermost = &innermost->back();
    }
    // Here each reference moves one level into the value, so the recursion would end by itself,
    // but 5,000 levels are more than the check allows. The empty schema below accepts the same
    // value: the limit applies to how deep the check goes, not to the value's own nesting.
    const JsonSchemaValidator items(parseJson(QByteArray(R"({"items":{"$ref":"#"}})")));
    EXPECT_THROW(items.validate(deep), JsonSchemaError);
    EXPECT_TRUE(JsonSchemaValidator(Json::object()).validate(deep).isEmpty()) << "an empty schema does not walk the value";
}

} // namespace
} // namespace tallisk
