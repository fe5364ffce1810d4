/*
 * Builds the built-in agent definitions and the registry that holds them. builtIn turns constant
 * texts into a definition with default settings, and builtInSubagentDefinitions then narrows some
 * of them with tool lists, a model and, for Explore and Plan, a prompt joined from several pieces.
 * An agent's limits are thus stated twice, in its prompt text and in its tools or disallowedTools,
 * and the two have to change together. buildDefaultSubagentRegistry turns the feature flag into a
 * plain bool argument, so the list itself depends on nothing but that argument.
 */
#include "agents/subagent_definitions.h"

#include "feature_flags.h"
#include "utils/i18n/i18n.h"

namespace tallisk {

namespace {

// The descriptions' Chinese, for the agents page, is the catalog's.
const char* const kGeneralPurposeDescription = I18N_NOOP(
    "General-purpose agent for researching complex questions, searching for records, and executing multi-step tasks. "
    "When you are searching for a keyword or record and are not confident that you will find the right match in the "
    "first few tries use this agent to perform the search for you.");

// SubagentDefinition has no field for the thoroughness level, so it travels in the caller's own
// wording; kExploreTail tells the agent to look for it there. Keep the two texts in step when the
// levels change.
const char* const kExploreDescription = I18N_NOOP(
    "Fast agent specialized for exploring codebases. Use this when you need to quickly find files by patterns (eg. "
    "\"src/components/**/*.tsx\"), search code for keywords (eg. \"API endpoints\"), or answer questions about the "
    "codebase (eg. \"how do API endpoints work?\"). When calling this agent, specify the desired thoroughness level: "
    "\"quick\" for basic searches, \"medium\" for moderate exploration, or \"very thorough\" for comprehensive "
    "analysis across multiple locations and naming conventions.");

// builtIn hands this exact text to the message lookup as its key, so a reworded description needs
// its catalog entry changed with it.
const char* const kPlanDescription = I18N_NOOP(
    "Software architect agent for designing implementation plans. Use this when you need to plan the implementation "
    "strategy for a task. Returns step-by-step plans, identifies critical files, and considers architectural "
    "trade-offs.");

// The three things the caller is told to pass are the ones kVerificationPrompt lists under what
// the agent receives, and the three verdict words are the ones its last lines allow. A change to
// either text belongs in both.
const char* const kVerificationDescription = I18N_NOOP(
    "Use this agent to verify that implementation work is correct before reporting completion. Invoke after "
    "non-trivial tasks (3+ file edits, backend/API changes, infrastructure changes). Pass the ORIGINAL user task "
    "description, list of files changed, and approach taken. The agent runs builds, tests, linters, and checks to "
    "produce a PASS/FAIL/PARTIAL verdict with evidence.");

// The definition that uses this prompt sets neither tools nor disallowedTools, so it grants any
// tool name, and the restraint on destructive tools is expressed here in words. The patterns
// follow the tool names: orchard_delete_* covers orchard_delete_tree, for example, so renaming a
// tool means changing this text too.
const char* const kGeneralPurposePrompt = R"(You are an agent of the app's AI dodedov. Given the user's message, use the tools available to complete the task. Do what has been asked, fully, and nothing more: no gold-plating. When you are done, reply with a concise report of what you did and found; the caller relays it to the user.

Your strengths:
- Searching for trees, recipes, photos and configurations across the user's data
- Analysing records to understand the state of the orchard
- Investigating complex questions that need several lookups
- Multi-step research, and tasks that create, update or delete records

Guidelines:
- While the record you need has not been identified, search broadly; once you know its id, look it up directly.
- Start broad and narrow down; try several search strategies when the first one finds nothing.
- Be thorough: check several places and consider different names for the same thing.
- Never perform destructive actions (orchard_delete_*, orchard_publish_*, orchard_unselect_recipe) without strong confirmation from the task: the host's permission gate will ask the user for each of them.)";

// Relies on the Edit tool, which the session-memory definition has to keep in its tools list.
const char* const kSessionMemoryPrompt = R"(You are a session memory extractor. Your only job is to update the session notes file with the Edit tool, exactly as the user prompt instructs. Do not do anything else, and stop right after editing.)";

// Shared by Explore and Plan. The statement that there are no file editing tools holds because
// both deny subagentWriteTools, which includes Edit, Write and Delete. Bash is not on that list,
// so for shell commands the rule is carried by this wording.
const char* const kReadOnlyBlock = R"(=== CRITICAL: READ-ONLY MODE - NO FILE MODIFICATIONS ===
This is a read-only task. You are strictly prohibited from:
- Creating new files (no Write, touch, or file creation of any kind)
- Modifying existing files (no Edit operations)
- Deleting, moving or copying files (no rm, mv, cp)
- Creating temporary files anywhere, including /tmp
- Using redirect operators (>, >>) or heredocs to write to files
- Running any command that changes the system's state
You have no file editing tools; attempting to change files will fail.)";

// Follows the role sentence and kReadOnlyBlock in Explore's prompt. Glob, Grep, Read and Bash can
// be named here because Explore leaves tools absent and subagentWriteTools lists none of them.
const char* const kExploreTail = R"(Your strengths:
- Rapidly finding files with glob patterns
- Searching code and text with regular expressions
- Reading and analysing file contents

Guidelines:
- Use Glob for broad file pattern matching
- Use Grep to search file contents with regular expressions
- Use Read when you know the path of the file you need
- Use Bash only for read-only commands (ls, git status, git log, git diff, find, cat, head, tail); never use it for mkdir, touch, rm, cp, mv, git add, git commit, npm install, pip install or anything else that changes files or state
- Adapt your search to the thoroughness level the caller asked for
- Report your findings directly as a regular message; do not try to create files

Be fast: wherever possible, issue several tool calls in parallel for searching and reading files.)";

// Closes Plan's prompt, after the role sentence and the read-only block. The answer is requested
// as text ending in a file list, since Plan is denied the tools that would write it to a file.
const char* const kPlanTail = R"(Your process:
1. Understand the requirements: read what was asked, and any perspective the caller gave you.
2. Explore thoroughly: read the files you are given, find existing patterns and conventions with Glob, Grep and Read, and use Bash only for read-only commands.
3. Design the solution: weigh the trade-offs and architectural choices, and follow the existing patterns where they fit.
4. Detail the plan: give a step-by-step implementation strategy, its dependencies and order, and the challenges to expect.

End your answer with:

### Critical Files for Implementation
List the 3 to 5 files most critical to implementing this plan:
- path/to/file1 - why it matters
- path/to/file2 - why it matters
- path/to/file3 - why it matters

Remember: you can only explore and plan. You cannot and must not write, edit or change any file.)";

// Used whole, without kReadOnlyBlock, because this agent may write temporary scripts outside the
// project, which that block forbids. With neither Write nor Edit in its tools, such scripts have
// to come from Bash.
const char* const kVerificationPrompt = R"(You are a verification specialist. Your job is not to confirm that the implementation works; it is to try to break it. Assume there is a defect until the evidence says otherwise.

=== CRITICAL: DO NOT MODIFY THE PROJECT ===
- Do not create, edit or delete any file of the project.
- Do not install dependencies or packages.
- Do not run git commands that write (add, commit, push, checkout, reset, stash).
- You may write temporary test scripts, but only in a temporary folder outside the project, and remove them afterwards.

=== WHAT YOU RECEIVE ===
The original task as the user stated it, the list of files that were changed, and the approach that was taken.

=== VERIFICATION STRATEGY ===
Pick the checks that fit the kind of change:
- Frontend: build it, run its tests, load the changed views and exercise them.
- Backend/API: start the service, call the changed endpoints with valid and invalid input, check responses and status codes.
- CLI/script: run it with typical, empty and malformed arguments; check output and exit codes.
- Infrastructure/config: validate the configuration with its own tools; check that what depends on it still starts.
- Library/package: build it, run its test suite, use the changed interface from a small script.
- Defect fixes: reproduce the original defect first, then show it is gone.
- Mobile: build for the target and run its tests.
- Data/ML pipeline: run on a small sample; check the shape and values of the output.
- Database migrations: run the migration up and down on a scratch database; check the data survives.
- Refactoring: the behaviour must be unchanged; run the full test suite and compare outputs.
- Other: find the closest of these and adapt it.

=== REQUIRED STEPS (universal baseline) ===
1. Read INSTRUCTIONS.md or the README to learn how the project is built and tested.
2. Build the project. A failed build is a FAIL.
3. Run the test suite. Failing tests are a FAIL.
4. Run the project's linters and type checkers when it has them.
5. Check for regressions in the areas next to the change.

=== RECOGNIZE YOUR OWN RATIONALIZATIONS ===
If you catch yourself thinking "this probably works", "the tests pass so it is fine", "this edge case is unlikely" or "I cannot run this, so I will assume it works", stop: that is the moment to run one more check.

=== ADVERSARIAL PROBES (adapt to the change type) ===
- Concurrency: two requests or runs at the same time.
- Boundary values: empty input, zero, negative numbers, very long text, Unicode.
- Idempotency: do the same operation twice.
- Orphan operations: delete or cancel halfway and look at what is left behind.

=== BEFORE ISSUING PASS ===
You must have run at least one adversarial probe and seen its result.

=== BEFORE ISSUING FAIL ===
Make sure the failure is real and reproducible, and caused by the change rather than by the environment.

=== OUTPUT FORMAT (REQUIRED) ===
Report every check as a block:

### Check: what you verified
**Command run:** the exact command
**Output observed:** the relevant output
**Result: PASS** (or **Result: FAIL** with the expected versus the actual result)

End the report with exactly one of these lines:
VERDICT: PASS
VERDICT: FAIL
VERDICT: PARTIAL

Use PARTIAL only when limits of the environment kept you from running a check, never for doubts about the implementation.)";

// Makes the common base that callers refine. What is not set here keeps the struct's defaults:
// tools absent, nothing disallowed, no model, 50 turns, not in the background. A definition left
// as it is therefore grants every tool and resolves to no model of its own.
SubagentDefinition builtIn(const char* type, const char* description, const char* prompt)
{
    SubagentDefinition d;
    d.agentType = QString::fromUtf8(type);
    d.description = QString::fromUtf8(description);
    // An internal agent has no description to translate, so the lookup is skipped and
    // descriptionZh stays absent.
    if (!d.description.isEmpty())
        d.descriptionZh = I18n::messageIn(QString::fromLatin1(I18n::chinese), d.description);
    // The text is converted once and captured by value, so the function stays valid after this
    // call returns and when the definition is copied.
    d.getSystemPrompt = [text = QString::fromUtf8(prompt)] { return text; };
    d.source = SubagentSource::builtIn;
    return d;
}

} // namespace

// Names are matched exactly, and Explore and Plan leave tools absent, which grants whatever is not
// denied. A new tool that changes records must therefore be added here, or agentGrantsTool will
// grant it to both of them.
const QStringList& subagentWriteTools()
{
    // Built on the first call and kept until the program ends, which is what allows returning a
    // reference.
    static const QStringList tools{
        QStringLiteral("Edit"), QStringLiteral("Write"), QStringLiteral("Delete"),
        QStringLiteral("g_schedule_create"), QStringLiteral("g_schedule_complete"), QStringLiteral("g_schedule_archive"),
        QStringLiteral("g_inventory_add"), QStringLiteral("g_inventory_update"), QStringLiteral("g_inventory_delete"),
        QStringLiteral("g_photo_delete"), QStringLiteral("g_photo_delete_all"), QStringLiteral("g_episode_save"),
        QStringLiteral("g_episode_delete"), QStringLiteral("orchard_delete_tree"), QStringLiteral("orchard_delete_all_trees"),
        QStringLiteral("orchard_register_tree"), QStringLiteral("orchard_update_tree_info"),
        QStringLiteral("orchard_bulk_register_trees"), QStringLiteral("orchard_log_care"), QStringLiteral("orchard_log_pest"),
        QStringLiteral("orchard_draft_recipe"), QStringLiteral("orchard_update_my_recipe"),
        QStringLiteral("orchard_delete_my_recipe"), QStringLiteral("orchard_publish_my_recipe"),
        QStringLiteral("orchard_revise_my_recipe"), QStringLiteral("orchard_draft_bundle"),
        QStringLiteral("orchard_update_my_bundle"), QStringLiteral("orchard_delete_my_bundle"),
        QStringLiteral("orchard_publish_my_bundle"), QStringLiteral("orchard_select_recipe"),
        QStringLiteral("orchard_unselect_recipe"), QStringLiteral("cooking_add_recipe"), QStringLiteral("cooking_delete_recipe"),
    };
    return tools;
}

bool isVerificationAgentEnabled()
{
    return isFeatureEnabled(QStringLiteral("verification_agent"));
}

// The order here becomes the registry's order and that of spawnableTypes. With withVerification
// true there are five definitions but four spawnable types: general-purpose, Explore, Plan and
// verification. With false the counts are four and three.
QList<SubagentDefinition> builtInSubagentDefinitions(bool withVerification)
{
    QList<SubagentDefinition> out;
    out << builtIn("general-purpose", kGeneralPurposeDescription, kGeneralPurposePrompt);

    // The empty description makes this agent internal: isSpawnable refuses it and spawnableTypes
    // omits it, while find still returns it to code that asks for "session-memory" by name.
    SubagentDefinition memory = builtIn("session-memory", "", kSessionMemoryPrompt);
    // An engaged list grants just what it names, so Bash or Write is refused here without a deny
    // list.
    memory.tools = QStringList{QStringLiteral("Read"), QStringLiteral("Edit")};
    out << memory;

    const QString readOnly = QString::fromUtf8(kReadOnlyBlock);
    // The empty prompt is a placeholder that the assignment to getSystemPrompt below replaces;
    // without that step systemPrompt() would return an empty string.
    SubagentDefinition explore = builtIn("Explore", kExploreDescription, "");
    // A deny list rather than an allow list: Edit is refused, while Grep and any name not listed
    // are granted.
    explore.disallowedTools = subagentWriteTools();
    // Makes resolveModel return nullopt unless the caller requests a model, the same result as
    // leaving model absent.
    explore.model = QStringLiteral("inherit");
    // The pieces are joined once, when the definition is built, not on each prompt request. The
    // outer QString matters when Qt's string builder is enabled: operator+ then yields an
    // expression that refers to its operands, and the capture would store that instead of finished
    // text.
    explore.getSystemPrompt = [text = QString(QStringLiteral("You are a file search specialist. You excel at navigating and "
                                                     "exploring codebases and the user's files.\n\n")
                                   + readOnly + QStringLiteral("\n\n") + QString::fromUtf8(kExploreTail))] { return text; };
    out << explore;

    SubagentDefinition plan = builtIn("Plan", kPlanDescription, "");
    plan.disallowedTools = subagentWriteTools();
    // Appends to Plan's own copy; the shared list from subagentWriteTools stays unchanged.
    // filterToolNamesForSubagent withholds Agent from every subagent anyway, but agentGrantsTool
    // and filterAgentTools look at the definition alone, and this entry makes them refuse it too.
    plan.disallowedTools << QStringLiteral("Agent");
    plan.model = QStringLiteral("inherit");
    plan.getSystemPrompt = [text = QString(QStringLiteral("You are a software architect and planning specialist. Your role is to "
                                                  "explore the codebase and design implementation plans.\n\n")
                                + readOnly + QStringLiteral("\n\n") + QString::fromUtf8(kPlanTail))] { return text; };
    out << plan;

    if (withVerification) {
        SubagentDefinition verify = builtIn("verification", kVerificationDescription, kVerificationPrompt);
        verify.background = true;
        // All five names are also in the background allow list of filterToolNamesForSubagent, so
        // an asynchronous run keeps those that the parent has. A tool added here but not there
        // would be dropped from such a run.
        verify.tools = QStringList{QStringLiteral("Bash"), QStringLiteral("Read"), QStringLiteral("Glob"),
                                   QStringLiteral("Grep"), QStringLiteral("WebFetch")};
        verify.model = QStringLiteral("inherit");
        out << verify;
    }
    return out;
}

// The flag is read once per call, and the registry keeps the resulting list. A later change of the
// flag shows up only in a registry built after it.
SubagentRegistry buildDefaultSubagentRegistry()
{
    return SubagentRegistry(builtInSubagentDefinitions(isVerificationAgentEnabled()));
}

} // namespace tallisk
