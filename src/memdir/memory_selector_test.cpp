/*
 * Checks the selector against a scripted model, with no real one behind it. Model hands out a
 * selector whose callback counts the calls, keeps the two prompts and returns whatever answer the
 * test has set. The first test feeds in well-formed, malformed and failing answers; the second
 * looks at the prompt text and at the cases where no call is made.
 */
#include "memdir/memory_selector.h"

#include "tests/support/async_test.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Everything but slug and scope is fixed, so the manifest line of a note can be written out in
// full in an expectation.
MemoryHeader header(const QString& slug, MemoryScope scope = MemoryScope::user)
{
    return MemoryHeader{slug, scope, MemoryType::feedback, "about " + slug,
                        QDateTime::fromString("2026-03-01T09:30:00Z", Qt::ISODate), AppliesTo::all()};
}

// The selector's callback holds a pointer to this object, so a Model has to outlive its selectors
// and their running tasks. Set answer before a selection: calling it empty would throw, and the
// selector would turn that into an empty pick.
struct Model {
    std::function<Task<Json>()> answer;
    int calls = 0;
    QString system;
    QString user;

    MemorySelector selector()
    {
        return MemorySelector([this](QString s, QString u, std::optional<AbortSignal>) {
            ++calls;
            system = s;
            user = u;
            return answer();
        });
    }
};

Task<Json> modelReply(Json value) { co_return value; }
// The co_return is never reached, but it makes this a coroutine, so the throw belongs to the
// task's body and not to a plain function call.
Task<Json> failing() { throw std::runtime_error("model unreachable"); co_return Json(); }

QStringList slugs(const QList<MemoryHeader>& headers)
{
    QStringList out;
    for (const MemoryHeader& h : headers)
        out.append(h.slug);
    return out;
}

TEST(MemorySelector, ReadsTheModelsPickDefensively)
{
    QList<MemoryHeader> headers;
    // Seven notes, two more than kMaxPicks, so that the limit can show.
    for (const char* s : {"a", "b", "c", "d", "e", "f", "g"})
        headers.append(header(s));
    // In the seven-file case the model's order is kept and the cut falls after five: g, a, b, c,
    // d. In the last case "  b.md " is trimmed and matches, "B.md" differs in case, 3 is no
    // string, zz.md is unknown, "c" lacks the extension and d.md matches, which leaves b and d.
    const struct {
        const char* name;
        Json answer;
        QStringList expected;
    } cases[] = {
        {"empty list", {{"selected_filenames", Json::array()}}, {}},
        {"no key", {{"files", {"a.md"}}}, {}},
        {"text instead of a list", {{"selected_filenames", "a.md"}}, {}},
        {"not an object", Json::array({"a.md"}), {}},
        {"seven known files", {{"selected_filenames", {"g.md", "a.md", "b.md", "c.md", "d.md", "e.md", "f.md"}}}, {"g", "a", "b", "c", "d"}},
        {"blanks, case, junk", {{"selected_filenames", {"  b.md ", "B.md", 3, "zz.md", "c", "d.md"}}}, {"b", "d"}},
    };
    for (const auto& c : cases) {
        Model model;
        model.answer = [&] { return modelReply(c.answer); };
        const QList<MemoryHeader> picked =
            test::runTask(model.selector().selectRelevant({}, headers, {}, std::nullopt, "how do I test this?"));
        EXPECT_EQ(slugs(picked), c.expected) << c.name;
        // A malformed answer costs one call as well; it is not asked for again.
        EXPECT_EQ(model.calls, 1) << c.name;
    }

    Model broken;
    broken.answer = [] { return failing(); };
    EXPECT_TRUE(test::runTask(broken.selector().selectRelevant({}, headers, {}, std::nullopt, "query")).isEmpty());
}

TEST(MemorySelector, ShowsOnlyCandidatesAndSkipsTheCallWhenThereIsNothingToAsk)
{
    Model model;
    // The answer names a.md although that note is excluded below, so it must be dropped as
    // unknown.
    model.answer = [] { return modelReply({{"selected_filenames", {"a.md", "b.md", "shared.md"}}}); };
    const QList<MemoryHeader> headers = {header("a"), header("b"), header("shared"), header("shared", MemoryScope::community)};
    const QList<MemoryHeader> picked = test::runTask(model.selector().selectRelevant(
        {{MemoryScope::user, "a"}}, headers, {"Grep", "Read"}, std::nullopt, "  what about b?  "));
    ASSERT_EQ(slugs(picked), (QStringList{"b", "shared"}));
    // Both scopes have a "shared" note, and the community one stands later in headers, so it takes
    // the file name.
    EXPECT_EQ(picked[1].scope, MemoryScope::community);
    // The query arrives trimmed, the excluded note is missing, and both notes named shared.md are
    // listed although only one can be picked.
    EXPECT_EQ(model.user, "User query:\nwhat about b?\n\nAvailable memories:\n"
                          "- [feedback] b.md (2026-03-01T09:30:00.000Z): about b\n"
                          "- [feedback] shared.md (2026-03-01T09:30:00.000Z): about shared\n"
                          "- [feedback] shared.md (2026-03-01T09:30:00.000Z): about shared\n\n"
                          "Recently used tools: Grep, Read\n");
    EXPECT_TRUE(model.system.contains("selected_filenames"));

    EXPECT_TRUE(test::runTask(model.selector().selectRelevant({}, headers, {}, std::nullopt, "   ")).isEmpty());
    EXPECT_TRUE(test::runTask(model.selector().selectRelevant({{MemoryScope::user, "a"}}, {header("a")}, {}, std::nullopt, "q")).isEmpty());
    // Still the one call from the first selection: a blank query and a list with its sole note
    // excluded never got to the model.
    EXPECT_EQ(model.calls, 1);
    EXPECT_EQ(MemorySelector::buildSelectorUserPrompt("- a.md (t)", {}, "q"), "User query:\nq\n\nAvailable memories:\n- a.md (t)");
}

} // namespace
