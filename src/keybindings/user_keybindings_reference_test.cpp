/*
 * Runs the same texts through the comment stripper plus JSON parser and through the jsonc-parser
 * package under Node, and expects both to accept or refuse each text alike. Where both accept, the
 * parsed values must be equal too, so differences in spacing don't matter.
 */
#include "keybindings/user_keybindings.h"

#include "tests/support/node_json.h"
#include "tests/support/npm_peer.h"
#include "tests/support/required_peer.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Files as people write them; the reference reader must agree on each value and each failure.
const char* const kFiles[] = {
    "[]",
    "[ // bindings\n  {\"key\": \"ctrl+k\", \"command\": \"app.quit\",},\n]",
    "/* header */ [{\"key\": \"f5\", /* inline */ \"command\": \"app.settings\"}]",
    "[{\"args\": \"http://example.invalid/a//b\", \"x\": \"/*not a comment*/\"}]",
    "[{\"q\": \"say \\\"hi\\\" // still text\"}]",
    "[{\"key\": \"ctrl+k\",\n\t\r\n}, ]",
    "[{\"nested\": {\"a\": [1, 2, 3,], \"b\": {\"c\": null,},},}]",
    "[{\"text\": \"中文 ✓ \\u00e9\"}]",
    "[1 2]",
    "[{\"key\": \"ctrl+k\" \"command\": \"x\"}]",
    "[{\"key\": 'single'}]",
    "[{\"a\": 1}",
    "// only a comment\n",
    "[1,,]",
    "[{\"a\": 1} /* unterminated",
};

// None stands for a refused text, which keeps it apart from a valid JSON null.
std::optional<Json> ours(const QString& text)
{
    try {
        return parseJson(stripJsonComments(text));
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

TEST(KeybindingsFileReference, AgreesWithTheReferenceJsoncReader)
{
    TALLISK_REQUIRE_PEERS(test::missingNpmPeers({QStringLiteral("jsonc-parser")}));
    Json input = Json::array();
    for (const char* f : kFiles)
        input.push_back(f);
    // All texts travel in one array on standard input, so one Node run answers them in order. The
    // package recovers from errors and may still return a value, hence a single reported error
    // turns the answer into a plain refusal.
    const Json answers = test::runNodeJson(QStringLiteral(R"(
        const { parse } = require('jsonc-parser');
        const texts = JSON.parse(require('fs').readFileSync(0, 'utf8'));
        const out = texts.map(t => {
            const errors = [];
            const value = parse(t, errors, { allowTrailingComma: true, disallowComments: false });
            return errors.length ? { ok: false } : { ok: true, value };
        });
        process.stdout.write(JSON.stringify(out));
    )"), input);
    // Stops here on a short answer, because the loop indexes both lists alike.
    ASSERT_EQ(answers.size(), std::size(kFiles));
    for (size_t i = 0; i < std::size(kFiles); ++i) {
        const auto mine = ours(QString::fromUtf8(kFiles[i]));
        const Json& theirs = answers[i];
        EXPECT_EQ(mine.has_value(), theirs.at("ok").get<bool>()) << kFiles[i];
        if (mine && theirs.at("ok").get<bool>())
            EXPECT_EQ(*mine, theirs.at("value")) << kFiles[i];
    }
}

} // namespace
