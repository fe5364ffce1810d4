/*
 * Holds the texts of the built-in prompt commands and wraps each one in a command object. A shared
 * helper fills in the common fields, then each factory attaches the body in one of two ways: as
 * fixed content, or as a callback that builds it when the command is invoked. Two callbacks pass
 * their text through the shell expander, which needs the runner from the invoke context; two
 * others append the user's arguments and run no shell. The texts are static constants, which the
 * coroutines rely on when they hold only a pointer.
 */
#include "commands/builtin_prompts.h"

#include "skills/prompt_command.h"
#include "utils/i18n/i18n.h"
#include "utils/prompt_shell_execution.h"

namespace tallisk {

namespace {

// The lines of the form !`command` are placeholders that expandShellPrompt hands to the shell
// step, so the model receives the git output in place of the command. The diff range
// origin/HEAD... leaves its right end out, which git reads as HEAD, and compares from the merge
// base, so work that exists only on the remote branch does not appear in the diff. Two confidence
// scales occur in the text: 0 to 1 under CONFIDENCE SCORING and 1 to 10 in the filter rules; the
// closing cut at 8 belongs to the second. The closing steps refer to the FALSE POSITIVE FILTERING
// heading by name, so rename both together.
const char* const kSecurityReview = R"PROMPT(You are a senior security engineer conducting a focused security review of the changes on this branch.

GIT STATUS:

```
!`git status`
```

FILES MODIFIED:

```
!`git diff --name-only origin/HEAD...`
```

COMMITS:

```
!`git log --no-decorate origin/HEAD...`
```

DIFF CONTENT:

```
!`git diff origin/HEAD...`
```

Review the complete diff above. It contains every code change of this branch.

OBJECTIVE:
Find only high-confidence security vulnerabilities that these changes newly add. This is not a general code review: report issues introduced by this branch, not ones that already existed.

CRITICAL INSTRUCTIONS:
1. Minimise false positives: flag an issue only when you are more than 80% confident that it can really be exploited.
2. Avoid noise: skip theoretical issues, style concerns and low-impact findings.
3. Focus on impact: prioritise unauthorised access, data breaches and system compromise.
4. Exclusions: never report denial of service, secrets or credentials stored on disk, or rate limiting.

SECURITY CATEGORIES TO EXAMINE:
- Input validation: SQL, command, path, template and XML injection; traversal in file operations.
- Authentication and authorization: bypasses, privilege escalation, session flaws, missing checks.
- Crypto and secrets management: hardcoded keys, weak algorithms, poor key storage, bad randomness, certificate validation bypass.
- Injection and code execution: unsafe deserialization, eval injection, cross-site scripting.
- Data exposure: sensitive data in logs, information disclosure, debug information exposure.

ANALYSIS METHODOLOGY:
Phase 1 - Repository context research: find the security frameworks, sanitisation and validation patterns the project already uses.
Phase 2 - Comparative analysis: compare the new code with those patterns and flag deviations.
Phase 3 - Vulnerability assessment: trace data flow from user-controlled input to sensitive operations in every modified file.

REQUIRED OUTPUT FORMAT:
Write your findings in Markdown. Each finding is headed "# Vuln N: <category>: `file:line`" and has these bullets:
- Severity: High, Medium or Low
- Description: what is wrong
- Exploit Scenario: how an attacker would use it
- Recommendation: how to fix it

SEVERITY GUIDELINES:
- HIGH: directly exploitable, leading to remote code execution, data breach or authentication bypass.
- MEDIUM: needs specific conditions but has significant impact.
- LOW: defence-in-depth issues or lower-impact vulnerabilities.

CONFIDENCE SCORING:
- 0.9-1.0: certain exploit path identified, tested if possible.
- 0.8-0.9: clear vulnerability pattern with known exploitation methods.
- 0.7-0.8: suspicious pattern that needs specific conditions to exploit.
- Below 0.7: do not report (too speculative).

FINAL REMINDER:
Report HIGH and MEDIUM findings only. Better to miss theoretical issues than to flood the report with false positives.

FALSE POSITIVE FILTERING:

> You do not need to run commands to reproduce a vulnerability; read the code to decide whether it is real. Do not use the Bash tool or write to any file.
>
> HARD EXCLUSIONS - automatically exclude findings that match:
> 1. Denial of service or resource exhaustion.
> 2. Secrets or credentials stored on disk when they are otherwise secured.
> 3. Rate limiting concerns.
> 4. Memory consumption or CPU exhaustion.
> 5. Missing input validation on non-security-critical fields without proven impact.
> 6. Findings only in test files or documentation.
> 7. Log spoofing, or unsanitised user input written to logs.
>
> PRECEDENTS:
> 1. Environment variables and command-line flags are trusted values.
> 2. UUIDs can be assumed unguessable.
> 3. Client-side code needs no permission checks; the server is responsible.
> 4. Memory safety issues are out of scope in memory-safe languages.
>
> SIGNAL QUALITY CRITERIA - for remaining findings, ask:
> 1. Is there a concrete, exploitable vulnerability with a clear attack path?
> 2. Is this a real security risk rather than a theoretical best practice?
> 3. Are there specific code locations and reproduction steps?
> 4. Would this finding be actionable for a security team?
>
> For each finding give a confidence score from 1 to 10: 1-3 low (likely false positive), 4-6 medium (needs investigation), 7-10 high (likely a true vulnerability).

START ANALYSIS:

Begin your analysis now in three steps:
1. Use a sub-task to identify vulnerabilities. Give it everything above in its prompt, and have it explore the codebase and report candidate findings.
2. Then, for each candidate, launch one parallel sub-task that filters false positives with the FALSE POSITIVE FILTERING instructions above.
3. Drop every finding whose confidence is below 8.

Your final reply must contain the Markdown report and nothing else.
)PROMPT";

// Ends with "PR number: " and no line break, because reviewPrompt adds the arguments right there;
// keep that label last. The `gh` commands have no leading exclamation mark and this text never
// passes through the shell expander, so they are instructions for the model to carry out.
const char* const kReview = R"PROMPT(You are an expert code reviewer. Follow these steps:

1. If no PR number is given in the arguments, run `gh pr list` to show the open pull requests.
2. If a PR number is given, run `gh pr view <number>` to get the PR details.
3. Run `gh pr diff <number>` to get the diff.
4. Analyse the changes and write a thorough code review that includes:
   - An overview of what the PR does
   - An analysis of code quality and style
   - Specific suggestions for improvements
   - Any potential issues or risks

Keep the review concise but thorough. Focus on:
- Code correctness
- Following the project's conventions
- Performance implications
- Test coverage
- Security considerations

Format the review with clear sections and bullet points.

PR number: )PROMPT";

// The phases depend on each other: the answers of phase 1 decide whether phases 4, 5 and 6 apply,
// and phase 3 builds the queue from which phases 6 and 7 take their skills and hooks. Renumbering
// a phase means correcting the mention of phase 1 inside phase 3 too. The raw string opens with a
// line break, so the body starts with an empty line.
const char* const kInit = R"PROMPT(
Set up a minimal, concise INSTRUCTIONS.md (and optionally skills and hooks) for this project. INSTRUCTIONS.md is loaded into every conversation, so keep it short: only what the app would get wrong without it.

## Phase 1: Ask what to set up

Use the AskUserQuestion tool to ask two questions:
- Which instruction files to set up: the project INSTRUCTIONS.md (shared with the team), a personal INSTRUCTIONS.local.md (not checked in), or both.
- Whether to also set up skills and hooks: both, skills only, hooks only, or neither.

## Phase 2: Explore the project

First decide whether this is a code repository or a non-code workspace (notes, documents, research).
Launch a subagent with the Agent tool to survey the project. It reads the manifests (package.json, Cargo.toml, pyproject.toml, CMakeLists.txt, go.mod and the like), the README, build and CI configuration, existing INSTRUCTIONS.md files and other assistants' rule files.
Detect: build, test and lint commands; the languages and frameworks; the project structure; code style rules that differ from the language defaults; non-obvious gotchas; existing skills and rules; formatter configuration.

## Phase 3: Fill in the gaps

Ask the user, with AskUserQuestion, only what the code cannot answer (conventions, workflows, preferences).
Synthesise a proposal in which each item is a hook, a skill or an INSTRUCTIONS.md note, limited to the kinds the user chose in phase 1. Show the proposal in the question's option descriptions.
Build a preference queue from the answers, one entry per accepted item: {type: hook|skill|note, description, target file, details}.

## Phase 4: Write INSTRUCTIONS.md (if user chose project or both)

Write the file in the Project instructions directory named in the Environment section of the system prompt.
Include: commands that are not obvious, code style that differs from defaults, testing instructions, repository etiquette, required environment setup, gotchas.
Exclude: file-by-file structure, standard language conventions, generic advice, anything that changes often.
The file starts with:

```
# INSTRUCTIONS.md

This file provides guidance to the app when working with code in this repository.
```

If INSTRUCTIONS.md already exists, propose specific changes as diffs and never overwrite it silently.
For larger projects, suggest rules/ files and instruction files in subdirectories.

## Phase 5: Write INSTRUCTIONS.local.md (if user chose personal or both)

Write personal preferences (the user's role, sandbox URLs, personal workflows) to INSTRUCTIONS.local.md at the project root and make sure it is ignored by version control.

## Phase 6: Suggest and create skills (if user chose skills or both)

Create each queued skill at `skills/<skill-name>/SKILL.md` with a front matter holding `name` and `description`.
For workflows with side effects (deploys, releases, migrations) add `disable-model-invocation: true` and take input through `$ARGUMENTS`.

## Phase 7: Suggest additional optimizations

Suggest the GitHub CLI when the project uses GitHub and `gh` is missing, and linting when the project has none.
Write the queued hooks to the project's shared or local settings file, choosing the event and matcher from the preference:
- `PostToolUse` with matcher `Write|Edit` to run a formatter or linter after every edit
- `Stop` to run checks at the end of a turn
- `PreToolUse` with matcher `Bash` to guard shell commands

## Phase 8: Summary and next steps

Recap what was set up and where. Then give one to-do list of further suggestions, always including:
- Review INSTRUCTIONS.md and keep it short as the project changes
- Run /init again after large changes to the project
)PROMPT";

// The four context lines are filled in by the shell step before the model sees the text; `git diff
// HEAD` covers staged and unstaged changes in one output, but not the content of untracked files.
// The raw string needs its PROMPT delimiter: the here-document example contains a closing
// parenthesis followed by a quote, which would end a plain raw string in the middle of the text.
const char* const kCommit = R"PROMPT(## Context

- Current git status: !`git status`
- Current git diff (staged and unstaged changes): !`git diff HEAD`
- Current branch: !`git branch --show-current`
- Recent commits: !`git log --oneline -10`

## Git Safety Protocol

- NEVER change the git configuration
- NEVER skip hooks (--no-verify, --no-gpg-sign) unless the user asks for it
- ALWAYS create a NEW commit; never amend unless the user asks for it
- Do not commit files that likely hold secrets (.env, credentials.json and the like); warn the user when asked to commit them
- If there are no changes to commit, do not create an empty commit
- Never use git commands with interactive flags such as -i (git rebase -i, git add -i)

## Your task

Based on the changes above, create a single git commit:

1. Analyse the staged and unstaged changes and draft a commit message:
   - Follow the style of the repository's recent commit messages
   - Summarise what changed: a new feature, an enhancement, a bug fix, a refactoring, tests, documentation
   - Write a concise message of one or two sentences that says why rather than what
2. Stage the relevant files and create the commit with a here-document message, for example:

```
git commit -m "$(cat <<'EOF'
Commit message here.
EOF
)"
```

Do all of this in one message of tool calls. Send no other text or messages besides these tool calls.
)PROMPT";

// The first step supplies the number and repository that the model puts into the {owner}, {repo}
// and {number} places of the next two; no code here replaces them. Both endpoints are needed
// because GitHub keeps the general comments of a pull request under its issue and the comments on
// code lines under the pull request itself.
const char* const kPrComments = R"PROMPT(You are an assistant that fetches and shows the comments of a GitHub pull request.

Follow these steps:

1. Use `gh pr view --json number,headRepository` to get the PR number and the repository.
2. Use `gh api /repos/{owner}/{repo}/issues/{number}/comments` to get the PR-level comments.
3. Use `gh api /repos/{owner}/{repo}/pulls/{number}/comments` to get the review comments. Read the fields `body`, `diff_hunk`, `path` and `line`; when a comment refers to code, fetch it too.
4. Parse and format all comments readably.
5. Return only the formatted comments, with no additional text.

Format the comments as:

## Comments

[For each comment thread:]
- @author file.ts#line:
  ```diff
  [diff_hunk from the API response]
  ```
  > quoted comment text

  [any replies indented]

If there are no comments, return "No comments found."

Remember:
1. Show only the actual comments, no explanatory text
2. Include both PR-level and code review comments
3. Keep the threading (nesting) of comment replies
4. Show the file and line number context for code review comments
5. Use jq to parse the JSON responses from the GitHub API
)PROMPT";

// The Chinese description is the catalog's, whichever language the screen shows now.
std::shared_ptr<PromptCommand> prompt(const char* name, const char* description, QStringList allowedTools = {})
{
    // Kept as the concrete type, not as CommandPtr, so that the factories can still set the
    // content or the callback before they return it.
    auto c = std::make_shared<PromptCommand>();
    c->name = QString::fromLatin1(name);
    c->description = QString::fromUtf8(description);
    // The catalog is searched with the English description, so the two texts must change together.
    c->descriptionZh = I18n::messageIn(QString::fromLatin1(I18n::chinese), QString::fromUtf8(description));
    // Set here once, so that every command made by this helper is marked as built in.
    c->source = CommandSource::builtin;
    // Stays empty for the commands that name no tools: review, init and pr-comments.
    c->allowedTools = std::move(allowedTools);
    return c;
}

// The coroutine frame stores the bare pointer, not the characters, so text must outlive the task;
// both callers pass a static constant. The context comes by value, which keeps the shell runner
// alive in the frame while the commands run.
Task<QString> expandShellPrompt(const char* text, SkillInvokeContext context)
{
    // The whole text is converted first and expanded as one string, so all placeholders of a
    // prompt go through a single call with the same runner.
    co_return co_await executeShellCommandsInPrompt(QString::fromUtf8(text), context.shellRunner);
}

// Nothing is awaited here; it is a coroutine only to have the signature that the command's
// callback expects. The same holds for prCommentsPrompt.
Task<QString> reviewPrompt(QString arguments, SkillInvokeContext)
{
    // Arguments "42" give a last line "PR number: 42". With no arguments the label stays with
    // nothing behind it, which is the case the first step of the prompt handles by listing the
    // open pull requests.
    co_return QString::fromUtf8(kReview) + arguments + QLatin1Char('\n');
}

Task<QString> prCommentsPrompt(QString arguments, SkillInvokeContext)
{
    QString body = QString::fromUtf8(kPrComments);
    // Without arguments the body is the constant unchanged, so the model never sees an "Additional
    // user input" label with nothing after it. The constant already ends in a line break, so the
    // added text stands clearly apart from the numbered list.
    if (!arguments.isEmpty())
        body += QStringLiteral("\n\nAdditional user input: ") + arguments;
    co_return body;
}

} // namespace

// Arguments typed after this command are dropped: the callback leaves its first parameter unnamed,
// and the prompt always covers the whole branch.
CommandPtr securityReviewCommand()
{
    // Agent is on the list because the closing steps of the prompt delegate the search and the
    // filtering to sub-tasks. The list names no tool for editing or writing files, in line with a
    // prompt that asks only for a report. A new git command in the prompt's instructions calls for
    // a look at this list as well.
    auto c = prompt("security-review", "Complete a security review of the pending changes on the current branch",
                    {QStringLiteral("Bash(git diff:*)"), QStringLiteral("Bash(git status:*)"), QStringLiteral("Bash(git log:*)"),
                     QStringLiteral("Bash(git show:*)"), QStringLiteral("Bash(git remote show:*)"), QStringLiteral("Read"),
                     QStringLiteral("Glob"), QStringLiteral("Grep"), QStringLiteral("Agent")});
    // The lambda is not a coroutine itself; it captures nothing and returns the task of
    // expandShellPrompt, into which the context is moved. Each invocation runs the git commands
    // again, so the text shows the repository as it is at that moment.
    c->getPromptForCommand = [](QString, SkillInvokeContext context) { return expandShellPrompt(kSecurityReview, std::move(context)); };
    return c;
}

CommandPtr reviewCommand()
{
    auto c = prompt("review", "Review a pull request");
    // A plain function fits here because the prompt needs only its constant and the arguments, not
    // the invoke context.
    c->getPromptForCommand = reviewPrompt;
    return c;
}

// The one prompt command here with a fixed body: it sets content and leaves getPromptForCommand
// unset. Text that must be computed for each call needs a callback instead, as in the other
// factories.
CommandPtr initCommand()
{
    auto c = prompt("init", "Initialize a new INSTRUCTIONS.md file with codebase documentation");
    // Converted once, when the command is created, whereas the callbacks of the other commands
    // convert their text on each invocation.
    c->content = QString::fromUtf8(kInit);
    return c;
}

// As with the security review, the callback ignores the typed arguments, so a message given after
// the command does not reach the prompt.
CommandPtr commitCommand()
{
    // Add and commit serve the steps the prompt asks the model to carry out. There is no entry for
    // push, and the prompt does not ask for one.
    auto c = prompt("commit", "Create a git commit",
                    {QStringLiteral("Bash(git add:*)"), QStringLiteral("Bash(git status:*)"), QStringLiteral("Bash(git commit:*)")});
    // Expansion has to wait until the command is invoked: status and diff taken when the command
    // list is built could be out of date by the time of the commit.
    c->getPromptForCommand = [](QString, SkillInvokeContext context) { return expandShellPrompt(kCommit, std::move(context)); };
    return c;
}

CommandPtr prCommentsCommand()
{
    auto c = prompt("pr-comments", "Get comments from a GitHub pull request");
    // Unlike in the review command, arguments are optional extra guidance here; the prompt finds
    // the pull request number itself in its first step.
    c->getPromptForCommand = prCommentsPrompt;
    return c;
}

} // namespace tallisk
