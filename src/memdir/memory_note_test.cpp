/*
 * Pins down the text form of a memory note in four tests: reading frontmatter, the forms of
 * applies_to and where a note is visible, writing text that reads back, and the wording of a
 * note's age. Most checks run through parseMemoryFile, alone or on the output of
 * serializeMemoryFile, so the reader and the writer have to change together. No test touches the
 * disk, and the clock is passed in as a value.
 */
#include "memdir/memory_note.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// The OS is the host's own, so that the OS checks below hold on whichever platform runs the tests;
// only the short id varies.
DeviceIdentity device(const QString& shortId) { return DeviceIdentity{QStringLiteral("Studio PC"), shortId, hostOsName()}; }

TEST(MemoryNote, ParsesFrontmatterAndReportsBrokenFiles)
{
    // One text holds many rules: CRLF becomes LF, comment and blank lines are skipped, a value is
    // split off at the first colon ("a: b" survives), quotes around a value go, and the later of
    // two "name" lines wins. The closing fence needs only "---" at the start of a line, so the "x"
    // after it opens the body.
    const ParsedMemoryFile p = parseMemoryFile(QStringLiteral(
        "---\r\nname: editor-prefs\r\n# a comment\r\n\r\ndescription: a: b\r\ntype:  Feedback \r\napplies_to: 'all'\r\n"
        "name: second\r\n---x\r\n\r\nBody ünïcode\r\n"));
    EXPECT_EQ(p.frontmatter.name, "second");
    EXPECT_EQ(p.frontmatter.description, "a: b");
    // The value is trimmed but keeps its letter case; parseMemoryType does the lower-casing.
    EXPECT_EQ(p.frontmatter.type, "Feedback");
    EXPECT_EQ(p.frontmatter.appliesTo, "all");
    EXPECT_EQ(p.body, QStringLiteral("x\n\nBody ünïcode\n"));
    EXPECT_EQ(parseMemoryType(p.frontmatter.type), MemoryType::feedback);
    EXPECT_EQ(parseMemoryType(QStringLiteral("lesson")), std::nullopt);

    // A blank line between the fences is enough for valid, empty frontmatter, while two fences
    // with nothing between them count as unclosed in the table below.
    const ParsedMemoryFile empty = parseMemoryFile(QStringLiteral("---\n\n---\n"));
    EXPECT_EQ(empty.frontmatter, MemoryFrontmatter{});
    EXPECT_EQ(empty.body, "");

    // The last row shows that the quoted line keeps its leading spaces and loses the trailing
    // ones.
    const struct {
        const char* text;
        const char* message;
    } broken[] = {
        {"name: x\n", "Memory file must start with a YAML frontmatter fence \"---\""},
        {"---\n---\n", "Memory file frontmatter is missing closing \"---\""},
        {"---\nname: x\n", "Memory file frontmatter is missing closing \"---\""},
        {"---\nname: x\n  no colon here  \n---\n", "Unparseable frontmatter line: \"  no colon here\""},
    };
    for (const auto& c : broken) {
        try {
            parseMemoryFile(QString::fromUtf8(c.text));
            ADD_FAILURE() << c.text;
        } catch (const MemoryFormatError& e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(c.message)) << c.text;
        }
    }
}

TEST(MemoryNote, AppliesToFormsAndVisibility)
{
    // For a valid row, wire is the normalised text: the OS word and the id in lower case, the
    // spacing made regular. For an invalid row it is the input unchanged. The word "id" must be in
    // lower case, with eight hex digits after it and nothing behind the bracket.
    const struct {
        const char* raw;
        int outcome; // 0 absent, 1 valid, 2 invalid
        const char* wire;
    } cases[] = {
        {"", 0, ""},
        {"   ", 0, ""},
        {"ALL", 1, "all"},
        {"Windows", 1, "windows"},
        {"Studio PC (id A1B2C3D4)", 1, "Studio PC (id a1b2c3d4)"},
        {"  Laptop(  id   0A1B2C3D )  ", 1, "Laptop (id 0a1b2c3d)"},
        {"Laptop (ID 0a1b2c3d)", 2, "Laptop (ID 0a1b2c3d)"},
        {"Laptop (id 0a1b2c3)", 2, "Laptop (id 0a1b2c3)"},
        {"Laptop (id 0a1b2c3d) extra", 2, "Laptop (id 0a1b2c3d) extra"},
        {"everywhere", 2, "everywhere"},
    };
    for (const auto& c : cases) {
        const AppliesToParse p = AppliesTo::parseOrInvalid(QString::fromUtf8(c.raw));
        // The outcome numbers are the positions of the alternatives in AppliesToParse, so
        // reordering that variant breaks this table.
        ASSERT_EQ(int(p.index()), c.outcome) << c.raw;
        if (const auto* a = std::get_if<AppliesTo>(&p))
            EXPECT_EQ(a->wire(), QString::fromUtf8(c.wire)) << c.raw;
        if (const auto* bad = std::get_if<AppliesToInvalid>(&p))
            EXPECT_EQ(bad->raw, QString::fromUtf8(c.wire)) << c.raw;
    }
    // parse gives nullopt both for a missing value and for an invalid one; telling them apart
    // takes parseOrInvalid.
    EXPECT_EQ(AppliesTo::parse(std::nullopt), std::nullopt);
    EXPECT_EQ(AppliesTo::parse(QStringLiteral("nowhere")), std::nullopt);

    const AppliesTo mine = *AppliesTo::parse(QStringLiteral("Other Name (id a1b2c3d4)"));
    const AppliesTo other = *AppliesTo::parse(QStringLiteral("Studio PC (id ffffffff)"));
    // Picks an OS that is surely not the host: "macos" on Linux, "linux" elsewhere.
    const AppliesTo foreignOs = *AppliesTo::parse(hostOsName() == "linux" ? QStringLiteral("macos") : QStringLiteral("linux"));
    EXPECT_TRUE(mine.visibleOn(device("a1b2c3d4"))); // the name plays no part
    EXPECT_FALSE(other.visibleOn(device("a1b2c3d4")));
    EXPECT_TRUE(other.visibleOn(std::nullopt));
    EXPECT_TRUE(AppliesTo::parse(hostOsName())->visibleOn(device("a1b2c3d4")));
    EXPECT_FALSE(foreignOs.visibleOn(device("a1b2c3d4")));
    EXPECT_TRUE(appliesToVisibleOn(std::nullopt, device("a1b2c3d4")));
}

TEST(MemoryNote, SerializesSoThatTheTextReadsBack)
{
    // The description is quoted because it holds a colon. The body is set off by a blank line and
    // ends in a line break.
    EXPECT_EQ(serializeMemoryFile("editor-prefs", "Prefers tabs: width 4", "user", QStringLiteral("all"), "Uses tabs."),
              QStringLiteral("---\nname: editor-prefs\ndescription: \"Prefers tabs: width 4\"\ntype: user\napplies_to: all\n"
                             "---\n\nUses tabs.\n"));
    // An empty applies_to drops its line, whereas an empty type keeps "type: ".
    EXPECT_EQ(serializeMemoryFile("n", "plain", "", QStringLiteral(""), ""),
              QStringLiteral("---\nname: n\ndescription: plain\ntype: \n---\n\n\n"));

    // Descriptions with quotes, a trailing backslash or non-Latin text must survive the round
    // trip; the one exception is the wrapped row.
    const struct {
        const char* description;
        const char* readBack;
    } rows[] = {
        {"\"quoted\" but plain", "\"quoted\" but plain"},
        {"\"wrapped\"", "wrapped"}, // no ":" or "#": written as it is, read without its quotes
        {"has a \"quote\" and a # hash", "has a \"quote\" and a # hash"},
        {"ends in a backslash: \\", "ends in a backslash: \\"},
        {"日本語: テキスト 🎉", "日本語: テキスト 🎉"},
    };
    for (const auto& r : rows) {
        const ParsedMemoryFile p = parseMemoryFile(serializeMemoryFile("n", QString::fromUtf8(r.description), "user", std::nullopt, "b"));
        EXPECT_EQ(p.frontmatter.description, QString::fromUtf8(r.readBack)) << r.description;
    }

    // A line break in a name or description must not become a frontmatter line of its own.
    const QString text = serializeMemoryFile("x\napplies_to: all", "desc\r\napplies_to: linux\n---\nfake body", "user",
                                             QStringLiteral("Studio PC (id a1b2c3d4)"), "real body");
    const ParsedMemoryFile p = parseMemoryFile(text);
    EXPECT_EQ(p.frontmatter.appliesTo, "Studio PC (id a1b2c3d4)");
    EXPECT_EQ(p.frontmatter.name, "x applies_to: all");
    EXPECT_EQ(p.body, "real body\n");
    // The opening fence has no line break before it, so the single match is the closing fence. A
    // second one would mean that the "---" in the description had ended the frontmatter early.
    EXPECT_EQ(text.count(QStringLiteral("\n---")), 1);
}

TEST(MemoryNote, AgesAndFreshness)
{
    const QDateTime now = QDateTime::fromString("2026-03-10T12:00:00Z", Qt::ISODate);
    // Ages count whole days of 24 hours, rounded down: 23 hours give 0, 36 give 1 and 48 give 2. A
    // time in the future counts as today.
    const auto hoursAgo = [&](int h) { return now.addSecs(-3600LL * h); };
    EXPECT_EQ(memoryAge(now.addSecs(60), now), "today");
    EXPECT_EQ(memoryAge(hoursAgo(23), now), "today");
    EXPECT_EQ(memoryAge(hoursAgo(36), now), "yesterday");
    // The freshness text stays empty up to one day of age and starts at two; the note is that text
    // inside a system-reminder tag, or empty along with it.
    EXPECT_EQ(memoryFreshnessText(hoursAgo(36), now), "");
    EXPECT_EQ(memoryFreshnessNote(hoursAgo(36), now), "");
    EXPECT_EQ(memoryAge(hoursAgo(48), now), "2 days ago");
    EXPECT_TRUE(memoryFreshnessText(hoursAgo(48), now).startsWith("This memory is 2 days old."));
    const QString note = memoryFreshnessNote(hoursAgo(240), now);
    EXPECT_TRUE(note.startsWith("<system-reminder>This memory is 10 days old."));
    EXPECT_TRUE(note.endsWith("</system-reminder>\n"));
    EXPECT_EQ(diagnosticName(MemoryType::feedback), "MemoryType.feedback");
    EXPECT_EQ(diagnosticName(AppliesToKind::device), "AppliesToKind.device");
}

} // namespace
