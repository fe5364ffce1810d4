/*
 * Holds the instruction text that teaches a model how to keep file-based memories. Each section is
 * a function returning Markdown, so the same wording serves two prompts: buildMemoryGuidelines
 * joins the full set, while the extraction prompt picks the types, exclusions and saving sections
 * on its own. Sections that mention the memory folder take its path as a parameter and the rest
 * are fixed text. There is no shared state, and what a section returns depends only on its
 * argument.
 */
#include "memdir/memory_guidelines.h"

#include <QtCore/QStringList>

namespace tallisk {

// The type names here are repeated in the frontmatter template of memoryHowToSaveSection, so
// adding or renaming a type means changing both. The extraction prompt includes this section as
// well, and its tests look for the heading text.
QString memoryTypesSection()
{
    // The raw string keeps quotes and line breaks as typed and ends at the first closing
    // parenthesis directly followed by a double quote, so that pair cannot appear in the text.
    // With no arg call here, a percent sign would stay as it is.
    return QStringLiteral(R"(## Types of memory

There are four types of memory you can save; pick the one that fits best.

<types>
<type>
<name>user</name>
<description>Who the user is: their role, goals, responsibilities and what they already know, so that later work is tailored to them. Do not record anything that reads as a negative judgement of the user or that is irrelevant to the work you do together.</description>
<when_to_save>Whenever you learn such a detail about the user.</when_to_save>
<how_to_use>When the work should reflect the user's profile, for example explaining code in terms of what they already know.</how_to_use>
<examples>
user: I've written Go for ten years but this is my first time touching the frontend.
assistant: [saves user memory: experienced Go developer, new to the frontend; explain frontend ideas by analogy to backend ones]

user: I'm the on-call engineer for the payments service this month.
assistant: [saves user memory: on call for the payments service this month]
</examples>
</type>
<type>
<name>feedback</name>
<description>Guidance on how to approach the work, both what to avoid and what to keep doing.</description>
<when_to_save>On every correction, and also on quieter confirmations that a non-obvious approach worked (the user agrees, or accepts an unusual choice without pushback). Keep what applies to later conversations, and why.</when_to_save>
<how_to_use>Follow it, so the user never has to give the same guidance twice.</how_to_use>
<body_structure>The rule itself, then a **Why:** line (the reason, often an incident or a strong preference) and a **How to apply:** line (when the guidance applies).</body_structure>
<examples>
user: Stop mocking the database in these tests, we got burned when the mocks drifted from the schema.
assistant: [saves feedback memory: integration tests use a real database. Why: mocked tests passed while a migration broke production. How to apply: any test touching persistence]

user: Yes, one bundled pull request was the right call here.
assistant: [saves feedback memory: for refactors in this area the user prefers one bundled pull request over many small ones]
</examples>
</type>
<type>
<name>project</name>
<description>Ongoing work, goals, initiatives, bugs or incidents that the code and its history do not show.</description>
<when_to_save>When you learn who is doing what, why, or by when. Always turn relative dates into absolute ones.</when_to_save>
<how_to_use>To understand the background and motivation of the user's requests.</how_to_use>
<body_structure>The fact or decision, then a **Why:** line and a **How to apply:** line. Such notes decay fast; keep them current.</body_structure>
<examples>
user: We're freezing merges after Thursday for the release branch cut.
assistant: [saves project memory: merge freeze from 2026-03-05 for the release branch cut; flag non-critical changes after that date]

user: The auth rewrite is driven by the compliance audit, not by tech debt.
assistant: [saves project memory: the auth rewrite exists for the compliance audit; weigh scope decisions against audit requirements]
</examples>
</type>
<type>
<name>reference</name>
<description>Pointers to where information lives in outside systems: an issue tracker project, a feedback channel, a dashboard.</description>
<when_to_save>When you learn about such a resource and what it is for.</when_to_save>
<how_to_use>When the user refers to an outside system, or the information you need lives there.</how_to_use>
<examples>
user: Pipeline bugs are tracked in the INGEST project of the issue tracker.
assistant: [saves reference memory: pipeline bugs live in the INGEST issue tracker project]

user: The latency dashboard the on-call team watches is the "api-p99" board.
assistant: [saves reference memory: the on-call latency dashboard is the "api-p99" board]
</examples>
</type>
</types>)");
}

// The path goes into the text exactly as given, with no check or normalising, so the caller
// decides which folder the model is told to write to. An empty path would leave examples such as
// /user_role.md.
QString memoryHowToSaveSection(const QString& dir)
{
    // One arg call replaces every %1: with /m the text reads /m, /m/user_role.md and
    // /m/feedback_testing.md. Any new percent sign followed by a digit would be read as a marker
    // too. The double braces mean nothing to arg and reach the model as placeholders to fill in.
    // The applies_to rules belong with the extraction prompt's advice to leave entries for other
    // machines untouched, so the two should change together.
    return QStringLiteral(R"(## How to save memories

Memories live in the folder `%1`, one file per memory (for example `%1/user_role.md` or `%1/feedback_testing.md`). Write each file with this frontmatter:

```markdown
---
name: {{memory name}}
description: {{one-line description, used to decide relevance in later conversations}}
type: {{user, feedback, project, reference}}
applies_to: {{all, macos, windows, linux, or this machine's label from the Device line of the Runtime Context}}
---

{{memory content; for feedback and project: the rule or fact, then **Why:** and **How to apply:** lines}}
```

- Keep the name, description and type of a note current.
- Organise memories by topic, not by date.
- Fix or remove memories that turn out to be wrong.
- Do not write duplicates: look for an existing note and update it first.
- `applies_to` is required. Use `all` for facts about the user, their preferences and pointers to outside systems; an OS name for things true of every machine with that OS; and this machine's label, copied exactly from the Device line, for local paths, installed software, projects on disk and hardware. Scope a fact whenever it might not hold on another machine.
- Notes scoped to other machines are hidden from your index. Never modify or delete them, and never treat something missing on this machine as evidence against them; write a separate note for this machine instead.)")
        .arg(dir);
}

// Used in the full guidelines but not in the extraction prompt, which tells its agent to work from
// the recent messages alone and not to investigate.
QString memorySearchingPastContextSection(const QString& dir)
{
    // The order of the steps matters: the memory folder comes first and past conversations second.
    // The text names its tools literally, so a renamed tool has to be changed here by hand. Only
    // the folder path is filled in; the glob is fixed to Markdown files, matching the .md names in
    // the saving section.
    return QStringLiteral(R"(## Searching past context

When the memories placed in the conversation seem incomplete:
1. Search the memory folder first with the Grep tool: pattern the search term, path `%1`, glob "*.md".
2. Then search past conversations with `session_search_tool`, which returns only real user and assistant messages.
Prefer narrow terms: error messages, file paths, function names.)")
        .arg(dir);
}

// Both prompts carry these exclusions, so a change here affects the main agent's guidelines and
// the extraction agent alike.
QString memoryWhatNotToSaveSection()
{
    // The closing paragraph puts the exclusions above a direct request. That needs saying because
    // the guidelines' opening and the extraction prompt both tell the model to save at once when
    // the user asks; without it the two instructions would pull against each other.
    return QStringLiteral(R"(## What NOT to save in memory

- Code patterns, conventions, architecture, file paths and project structure: they can be read from the code.
- Version-control history and who changed what.
- Debugging recipes and fixes: the fix is in the code, the context in the commit message.
- Anything already written in INSTRUCTIONS.md files.
- Ephemeral details of the current task.

These exclusions hold even when the user asks you to save such things. When asked to save a summary of activity, ask what was surprising or non-obvious about it instead, and save that.)");
}

// Only the saving and searching sections receive the folder, so both name the same path in one
// prompt.
QString buildMemoryGuidelines(const QString& dir)
{
    // List order is the order the model reads: what memory is, what to save and how, then when to
    // read it and how far to rely on it, and last how it differs from plans and tasks and how to
    // search further back. New sections go in at the place where they should be read.
    const QStringList sections = {
        QStringLiteral(R"(# Memory System

You have a persistent, file-based memory. Build it up over time, so that later conversations know who the user is, how they like to collaborate, what to avoid or repeat, and the context of their work. When the user explicitly asks you to remember something, save it at once as the type that fits best; when they ask you to forget something, remove the entry.)"),
        memoryTypesSection(),
        memoryWhatNotToSaveSection(),
        memoryHowToSaveSection(dir),
        QStringLiteral(R"(## When to access memories

- When memories seem relevant, or the user refers to earlier work.
- Always when the user asks you to check, recall or remember.
- If the user tells you to ignore memory, behave as if MEMORY.md were empty.
- Memories go stale. Verify them against the current state before relying on them, and fix or remove a note that turned out stale.)"),
        QStringLiteral(R"(## Before recommending from memory

A memory that names a file, function or flag is a claim about the past. Check that the file exists, or search for the function or flag, before you recommend it, and verify before the user acts on it. For recent or current state, prefer `git log` or the code itself over a snapshot note.)"),
        QStringLiteral(R"(## Memory and other forms of persistence

Memory is for later conversations. To agree on an approach for non-trivial work within this conversation, use a plan; to track the steps of the current work, use tasks, not memory.)"),
        memorySearchingPastContextSection(dir),
    };
    // Trimming first means the gap between sections comes from the join alone, whatever whitespace
    // a raw string starts or ends with.
    QStringList trimmed;
    for (const QString& s : sections)
        trimmed.append(s.trimmed());
    // Two newlines leave one blank line between sections, so each heading starts a new Markdown
    // block. Empty sections are not filtered out, so one that trimmed to nothing would leave a
    // wider gap.
    return trimmed.join(QStringLiteral("\n\n"));
}

} // namespace tallisk
