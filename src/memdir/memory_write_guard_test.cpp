/*
 * Checks what the guard refuses and what it lets through: first row by row for an ordinary guard,
 * then without a device identity, then for a run with consolidation evidence, and last the pattern
 * tables on their own. The host OS is read at run time and a differing one derived from it, so the
 * scope cases do not depend on where the tests run.
 */
#include "memdir/memory_write_guard.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

const QString kNote = QStringLiteral("/d/qv_files/user_42/projects/p1/memory/prefs.md");
// Must differ from the host: `linux` on a macOS host, `macos` on any other.
const QString kOtherOs = hostOsName() == QLatin1String("macos") ? QStringLiteral("linux") : QStringLiteral("macos");

// Passing none as the scope leaves the note without a declared scope, which is what the
// missing-field cases need.
QString noteText(const std::optional<QString>& appliesTo, const QString& body = "Uses tabs.", const QString& description = "prefs")
{
    return serializeMemoryFile("prefs", description, "user", appliesTo, body);
}

struct GuardTest : ::testing::Test {
    std::optional<DeviceIdentity> device = DeviceIdentity{"Studio PC", "a1b2c3d4", hostOsName()};
    // The closure reads the member at each check, so a test that resets `device` changes what the
    // finished guard sees.
    MemoryWriteGuard guard{[this] { return device; }};
};

TEST_F(GuardTest, RefusesNotesThatDoNotFitThisMachine)
{
    const QString label = "`Studio PC (id a1b2c3d4)`";
    // The first four rows are let through by their path or because the text is no note. `Any Name
    // (id A1B2C3D4)` passes because the id decides, in either case, and not the name; its body may
    // mention foreign paths, since content is searched only under `all`. The web address row
    // guards against reading the letter before `://` as a drive.
    const struct {
        const char* name;
        QString path;
        std::optional<QString> current;
        QString next;
        QString refusalStart; // empty: allowed
    } cases[] = {
        {"not a note", "/d/work/prefs.md", std::nullopt, "anything, even /Users/u1", ""},
        {"the index", "/d/qv_files/user_42/projects/p1/memory/MEMORY.md", std::nullopt, "# index", ""},
        {"community folder", "/d/qv_files/community_memory/prefs.md", std::nullopt, noteText(std::nullopt), ""},
        {"not a well-formed note", kNote, std::nullopt, "no fences at all", ""},
        {"missing applies_to", kNote, std::nullopt, noteText(std::nullopt),
         "Memory note is missing the `applies_to` frontmatter field. Add `applies_to:` with one of: `all`, `macos`, "
         "`windows`, `linux`, " + label + "."},
        {"invalid applies_to", kNote, std::nullopt, noteText("Laptop (ID 0a1b2c3d)"),
         "`applies_to: Laptop (ID 0a1b2c3d)` is not a valid value. Use one of: `all`, `macos`, `windows`, `linux`, " + label + "."},
        {"this machine", kNote, std::nullopt, noteText("Any Name (id A1B2C3D4)", "C:\\tools and /Users/u1"), ""},
        {"this OS", kNote, std::nullopt, noteText(hostOsName(), "/Users/u1/notes"), ""},
        {"another machine", kNote, std::nullopt, noteText("Laptop (id ffffffff)"),
         "`applies_to: Laptop (id ffffffff)` names a machine other than this one. A note may only be scoped to this machine (" + label
             + "), to its OS, or to `all`"},
        {"another OS", kNote, std::nullopt, noteText(kOtherOs), "`applies_to: " + kOtherOs + "` names an OS other than this machine's."},
        {"editing another machine's note", kNote, noteText("Laptop (id ffffffff)"), noteText("all"),
         "This note is scoped to `Laptop (id ffffffff)`, not to this machine (" + label + ") — it was hidden"},
        {"all with a home path", kNote, std::nullopt, noteText("all", "see /Users/u1/notes"),
         "This note is marked `applies_to: all` but mentions a macOS home-directory path (/Users/…), which is specific"},
        {"all with a drive path", kNote, std::nullopt, noteText("all", "in D:\\work"), "This note is marked `applies_to: all` but mentions a Windows drive path"},
        {"all with a web address", kNote, std::nullopt, noteText("all", "see https://example.org/a and file://x"), ""},
        {"all with a shell in the description", kNote, std::nullopt, noteText("all", "plain", "Uses PowerShell daily"),
         "This note is marked `applies_to: all` but mentions a Windows-specific shell"},
        {"all, clean", kNote, noteText("all"), noteText("all", "Uses tabs. 日本語 🎉"), ""},
    };
    for (const auto& c : cases) {
        const std::optional<QString> r = guard.checkWrite(c.path, c.current, c.next);
        // Refusals are compared by their opening only: a row pins the reason and the values put
        // into it, and leaves the closing advice open.
        if (c.refusalStart.isEmpty())
            EXPECT_EQ(r, std::nullopt) << c.name << ": " << r.value_or("").toStdString();
        else
            EXPECT_TRUE(r && r->startsWith(c.refusalStart)) << c.name << ": " << r.value_or("(allowed)").toStdString();
    }
    EXPECT_EQ(guard.checkDelete(kNote, noteText("all")), std::nullopt);
    EXPECT_TRUE(guard.checkDelete(kNote, noteText("Laptop (id ffffffff)"))->startsWith("This note is scoped to `Laptop"));
    // The same foreign note outside a memory folder is not the guard's business, so the path check
    // lets it go before the scope is read.
    EXPECT_EQ(guard.checkDelete("/d/elsewhere/x.md", noteText("Laptop (id ffffffff)")), std::nullopt);
    // A refused write is used on purpose, so that two messages are compared and not two empty
    // results.
    EXPECT_EQ(guard.gateWrite()(kNote, std::nullopt, noteText(std::nullopt)), guard.checkWrite(kNote, std::nullopt, noteText(std::nullopt)));
}

TEST_F(GuardTest, BeforeTheIdentityIsKnownEveryScopeMayBeActedOn)
{
    device.reset();
    // Both scopes here are foreign, the stored one and the new one; each would be refused if the
    // device were known.
    EXPECT_EQ(guard.checkWrite(kNote, noteText("Laptop (id ffffffff)"), noteText(kOtherOs)), std::nullopt);
    EXPECT_EQ(guard.checkDelete(kNote, noteText("Laptop (id ffffffff)")), std::nullopt);
    // The form check stays on without an identity. Only the device label is missing from the
    // accepted values.
    EXPECT_EQ(*guard.checkWrite(kNote, std::nullopt, noteText(std::nullopt)),
              "Memory note is missing the `applies_to` frontmatter field. Add `applies_to:` with one of: `all`, `macos`, "
              "`windows`, `linux`.");
}

TEST_F(GuardTest, ConsolidationActsForTheMachinesItHeardFrom)
{
    auto evidence = std::make_shared<DreamEvidence>();
    evidence->deviceIds.insert("0000beef");
    MemoryWriteGuard run([this] { return device; }, evidence);
    // `0000beef` is not this machine, but the evidence names it, so its note may be edited.
    EXPECT_EQ(run.checkWrite(kNote, noteText("Laptop (id 0000beef)"), noteText("Laptop (id 0000beef)", "new")), std::nullopt);
    // The evidence names a device and no OS, so creating a note for a foreign OS is still refused.
    EXPECT_TRUE(run.checkWrite(kNote, std::nullopt, noteText(kOtherOs)));

    // Adding only the applies_to line to an unscoped note is a classification.
    const QString unscoped = noteText(std::nullopt, "Uses brew.");
    // The bodies are compared trimmed, so the added blanks and newline do not count as an edit;
    // the extra words in the next check do.
    EXPECT_EQ(run.checkWrite(kNote, unscoped, noteText(kOtherOs, "  Uses brew.\n")), std::nullopt);
    EXPECT_TRUE(run.checkWrite(kNote, unscoped, noteText(kOtherOs, "Uses brew a lot.")));
    // With no note there before, nothing is being classified: this creates a note for a foreign
    // OS.
    EXPECT_TRUE(run.checkWrite(kNote, std::nullopt, noteText(kOtherOs, "Uses brew.")));
    EXPECT_TRUE(guard.checkWrite(kNote, unscoped, noteText(kOtherOs, "Uses brew."))) << "only a consolidation run";

    // The guard shares this object and has no copy of it, so the insertion changes what the
    // existing `run` allows.
    evidence->osNames.insert(kOtherOs);
    EXPECT_EQ(run.checkWrite(kNote, std::nullopt, noteText(kOtherOs)), std::nullopt);
}

TEST(MemoryWriteGuardTables, MachineFeaturesAndOsHints)
{
    // Many rows sit at the edge of a pattern. `x/Users/u1` fails because a letter stands before
    // the slash, `/Users/ alone` because no folder name follows, and `brewing install` because the
    // manager's name must end there. `BREW  Upgrade` matches, as case is ignored and several
    // blanks are accepted. With escapes resolved, the share row ends in `C:\\x`, whose doubled
    // separator rules it out as a drive path.
    const struct {
        const char* text;
        const char* what; // "" for none
    } rows[] = {
        {"see /Users/u1/x", "a macOS home-directory path (/Users/…)"},
        {"x/Users/u1", ""},
        {"/Users/ alone", ""},
        {"cd /home/dev", "a Linux home-directory path (/home/…)"},
        {"/var/mobile/Containers", "an iOS app-container path"},
        {"on /Volumes/Data", "a macOS volume path (/Volumes/…)"},
        {"edit ~/.bashrc", "a home-relative path (~/…)"},
        {"a~/b", ""},
        {"C:/x", "a Windows drive path (C:\\…)"},
        {"\\\\server\\share and C:\\\\x", ""},
        {"run it in git bash", "a Windows-specific shell"},
        {"cmd.exe /c", "a Windows-specific shell"},
        {"BREW  Upgrade", "a platform-specific package manager command"},
        {"brewing install", ""},
        {"plain text", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(MemoryWriteGuard::findMachineSpecificContent(r.text).value_or(""), QString::fromUtf8(r.what)) << r.text;

    // `brew install` gives `macos` and `C:\x` gives `windows`, while `apt-get update` and
    // `/home/me` both give `linux`, which the set holds once.
    EXPECT_EQ(MemoryWriteGuard::detectOsHints("brew install x; apt-get update; C:\\x; /home/me"),
              (QSet<QString>{"macos", "linux", "windows"}));
    EXPECT_EQ(MemoryWriteGuard::detectOsHints("winget upgrade"), QSet<QString>{"windows"});
    EXPECT_TRUE(MemoryWriteGuard::detectOsHints("/Users/ nothing").isEmpty());
}

} // namespace
