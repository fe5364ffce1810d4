/*
 * Composes the texts that put the model into plan mode, remind it, bring it back and let it out
 * again, plus a variant for sub-agents. Each builder joins fixed literals with the caller's path
 * and returns a new string; the file system is not consulted, so planExists has to be right when
 * it is passed. The full and sub-agent texts share planFileInfo() and incrementalSentence(), which
 * keeps their plan file rules alike. The sparse reminder relies on the full text being earlier in
 * the conversation.
 */
#include "query_engine/plan_mode_texts.h"

namespace tallisk {

namespace {

// Spliced into the full, sparse and sub-agent texts so that they spell the tool alike. One spot is
// outside its reach: the last literal of the sparse reminder spells out AskUserQuestion, and a
// rename has to be made there as well.
const QString kAsk = QStringLiteral("AskUserQuestion");
// Named in the full, sparse and re-entry texts as the way to end planning; the sub-agent text
// leaves it out, so a sub-agent is not told to call it.
const QString kExit = QStringLiteral("ExitPlanMode");
const QString kExplore = QStringLiteral("Explore");
const QString kPlan = QStringLiteral("Plan");
// Put into the Phase 1 text twice, as "up to 3" and as "3 agents maximum". It is advice to the
// model; the builders enforce nothing.
constexpr int kExploreAgents = 3;
// Gives "up to 1 agent(s) in parallel". The guideline after it says "at least 1" as fixed text, so
// a value under 1 would contradict it.
constexpr int kPlanAgents = 1;

// Says "this file" without naming it, so it has to follow planFileInfo(), which gives the path. It
// carries no line breaks of its own: both callers put a newline before it and start their next
// literal with one.
QString incrementalSentence()
{
    return QStringLiteral("You should build your plan incrementally by writing to or editing this file. NOTE that "
                          "this is the only file you are allowed to edit - other than this you are only allowed to "
                          "take READ-ONLY actions.");
}

} // namespace

// With exists and optional both true the text ends "using the Edit tool if you need to."; with
// optional false it ends at "using the Edit tool." The full instructions pass false and so ask for
// a plan outright, while the sub-agent text passes true. The path comes first here but last in the
// builders that take planExists.
QString planFileInfo(const QString& path, bool exists, bool optional)
{
    // The leading space belongs to the phrase, so an empty ifNeeded leaves no gap before the
    // closing full stop.
    const QString ifNeeded = optional ? QStringLiteral(" if you need to") : QString();
    if (exists)
        return QStringLiteral("A plan file already exists at ") + path
            + QStringLiteral(". You can read it and make incremental edits using the Edit tool") + ifNeeded + u'.';
    return QStringLiteral("No plan file exists yet. You should create your plan at ") + path
        + QStringLiteral(" using the Write tool") + ifNeeded + u'.';
}

// Builds the long text in order: the ban on changes, the plan file, then Phases 1 to 5. The sparse
// reminder calls this a "5-phase workflow" and some phases refer to others by number, so adding or
// removing one means changing those mentions too. The parts are joined with + rather than filled
// into placeholders, so a path containing %1 stays as it is.
QString buildPlanModeFullInstructions(bool planExists, const QString& path)
{
    const QString explore = QString::number(kExploreAgents);
    const QString plan = QString::number(kPlanAgents);
    return QStringLiteral(
               "Plan mode is active. The user indicated that they do not want you to execute yet -- you MUST NOT make "
               "any edits (with the exception of the plan file mentioned below), run any non-readonly tools "
               "(including changing configs or making commits), or otherwise make any changes to the system. This "
               "supercedes any other instructions you have received.\n\n"
               "## Plan File Info:\n")
        + planFileInfo(path, planExists, false) + u'\n' + incrementalSentence()
        + QStringLiteral("\n\n## Plan Workflow\n\n### Phase 1: Initial Understanding\n"
                         "Goal: Gain a comprehensive understanding of the user's request by reading through code and "
                         "asking them questions. Critical: In this phase you should only use the ")
        + kExplore
        + QStringLiteral(" subagent type.\n\n"
                         "1. Focus on understanding the user's request and the code associated with it. Actively "
                         "search for existing functions, utilities, and patterns that can be reused.\n\n"
                         "2. **Launch up to ")
        + explore + u' ' + kExplore
        + QStringLiteral(" agents IN PARALLEL** (single message, multiple tool calls) to efficiently explore the "
                         "codebase.\n"
                         "   - Use 1 agent when the task is isolated to known files, the user provided specific file "
                         "paths, or you're making a small targeted change.\n"
                         "   - Use multiple agents when the scope is uncertain, multiple areas of the codebase are "
                         "involved, or you need to understand existing patterns before planning.\n"
                         "   - Quality over quantity - ")
        + explore
        + QStringLiteral(" agents maximum, but try to use the minimum number of agents necessary (usually just 1).\n"
                         "   - If using multiple agents: give each agent a specific search focus.\n\n"
                         "### Phase 2: Design\n"
                         "Goal: Design an implementation approach.\n\n"
                         "Launch ")
        + kPlan
        + QStringLiteral(" agent(s) to design the implementation based on the user's intent and your exploration "
                         "results from Phase 1.\n\n"
                         "You can launch up to ")
        + plan
        + QStringLiteral(" agent(s) in parallel.\n\n"
                         "**Guidelines:**\n"
                         "- **Default**: Launch at least 1 ")
        + kPlan
        + QStringLiteral(" agent for most tasks - it helps validate your understanding and consider alternatives.\n"
                         "- **Skip agents**: Only for truly trivial tasks (typo fixes, single-line changes, simple "
                         "renames).\n\n"
                         "In the agent prompt:\n"
                         "- Provide comprehensive background context from Phase 1 exploration, including filenames "
                         "and code path traces\n"
                         "- Describe requirements and constraints\n"
                         "- Request a detailed implementation plan\n\n"
                         "### Phase 3: Review\n"
                         "Goal: Review the plan(s) from Phase 2 and ensure alignment with the user's intentions.\n"
                         "1. Read the critical files identified by agents to deepen your understanding\n"
                         "2. Ensure that the plans align with the user's original request\n"
                         "3. Use ")
        + kAsk
        + QStringLiteral(" to clarify any remaining questions with the user\n\n"
                         "### Phase 4: Final Plan\n"
                         "Goal: Write your final plan to the plan file (the only file you can edit).\n"
                         "- Begin with a **Context** section: explain why this change is being made - the problem or "
                         "need it addresses, what prompted it, and the intended outcome\n"
                         "- Include only your recommended approach, not all alternatives\n"
                         "- Ensure that the plan file is concise enough to scan quickly, but detailed enough to "
                         "execute effectively\n"
                         "- Include the paths of critical files to be modified\n"
                         "- Reference existing functions and utilities you found that should be reused, with their "
                         "file paths\n"
                         "- Include a verification section describing how to test the changes end-to-end (run the "
                         "code, use MCP tools, run tests)\n\n"
                         "### Phase 5: Call ")
        + kExit
        + QStringLiteral("\nAt the very end of your turn, once you have asked the user questions and are happy with "
                         "your final plan file - you should always call ")
        + kExit
        + QStringLiteral(" to indicate to the user that you are done planning.\n"
                         "This is critical - your turn should only end with either using the ")
        + kAsk + QStringLiteral(" tool OR calling ") + kExit
        + QStringLiteral(". Do not stop unless it's for these 2 reasons\n\n"
                         "**Important:** Use ")
        + kAsk
        + QStringLiteral(" ONLY to clarify requirements or choose between approaches. Use ") + kExit
        + QStringLiteral(" to request plan approval. Do NOT ask about plan approval in any other way - no text "
                         "questions, no ")
        + kAsk + QStringLiteral(". Phrases like \"Is this plan okay?\", \"Should I proceed?\", \"How does this plan "
                                "look?\", \"Any changes before we start?\", or similar MUST use ")
        + kExit
        + QStringLiteral(".\n\n"
                         "NOTE: At any point in time through this workflow you should feel free to ask the user "
                         "questions or clarifications using the ")
        + kAsk
        + QStringLiteral(" tool. Don't make large assumptions about user intent. The goal is to present a "
                         "well researched plan to the user, and tie any loose ends before implementation begins.");
}

// Repeats only the read-only rule, the path and the two ways to end a turn. It takes no
// planExists, since it names the path without saying whether the file is there.
QString buildPlanModeSparseInstructions(const QString& path)
{
    return QStringLiteral("Plan mode still active (see full instructions earlier in conversation). Read-only except "
                          "plan file (")
        + path + QStringLiteral("). Follow 5-phase workflow. End turns with ") + kAsk
        + QStringLiteral(" (for clarifications) or ") + kExit
        + QStringLiteral(" (for plan approval). Never ask about plan approval via text or AskUserQuestion.");
}

// Has no planExists parameter and states outright that a plan file exists, so it fits only when
// one does. It does not repeat the ban on changes or the phases; "Continue on with the plan
// process" presumes the model knows them. Both choices it offers, overwriting or modifying, mean
// an edit of the file before ExitPlanMode.
QString buildPlanModeReentryInstructions(const QString& path)
{
    return QStringLiteral("## Re-entering Plan Mode\n\n"
                          "You are returning to plan mode after having previously exited it. A plan file exists at ")
        + path
        + QStringLiteral(" from your previous planning session.\n\n"
                         "**Before proceeding with any new planning, you should:**\n"
                         "1. Read the existing plan file to understand what was previously planned\n"
                         "2. Evaluate the user's current request against that plan\n"
                         "3. Decide how to proceed:\n"
                         "   - **Different task**: If the user's request is for a different task—even if it's similar "
                         "or related—start fresh by overwriting the existing plan\n"
                         "   - **Same task, continuing**: If this is explicitly a continuation or refinement of the "
                         "exact same task, modify the existing plan while cleaning up outdated or irrelevant "
                         "sections\n"
                         "4. Continue on with the plan process and most importantly you should always edit the plan "
                         "file one way or the other before calling ")
        + kExit
        + QStringLiteral("\n\nTreat this as a fresh planning session. Do not assume the existing plan is relevant "
                         "without evaluating it first.");
}

// Lifts the ban set by the other texts, so it belongs after the mode has ended. path is used only
// when planExists is true.
QString buildPlanModeExitInstructions(bool planExists, const QString& path)
{
    QString text = QStringLiteral("## Exited Plan Mode\n\nYou have exited plan mode. You can now make edits, run "
                                  "tools, and take actions.");
    // Without a file the text stops at "take actions.", so the model is not sent to a path that
    // holds nothing; the added sentence brings its own leading space.
    if (planExists)
        text += QStringLiteral(" The plan file is located at ") + path
            + QStringLiteral(" if you need to reference it.");
    return text;
}

// Meant for an agent that answers a query instead of running the phases: no workflow, no further
// agents and no ExitPlanMode. Passing true for optional makes the plan file voluntary, for example
// "create your plan at /p.md using the Write tool if you need to."
QString buildPlanModeSubAgentInstructions(bool planExists, const QString& path)
{
    return QStringLiteral("Plan mode is active. The user indicated that they do not want you to execute yet -- you "
                          "MUST NOT make any edits, run any non-readonly tools (including changing configs or making "
                          "commits), or otherwise make any changes to the system. This supercedes any other "
                          "instructions you have received (for example, to make edits). Instead, you should:\n\n"
                          "## Plan File Info:\n")
        + planFileInfo(path, planExists, true) + u'\n' + incrementalSentence()
        + QStringLiteral("\nAnswer the user's query comprehensively, using the ") + kAsk
        + QStringLiteral(" tool if you need to ask the user clarifying questions. If you do use the ") + kAsk
        + QStringLiteral(", make sure to ask all clarifying questions you need to fully understand the user's intent "
                         "before proceeding.");
}

} // namespace tallisk
