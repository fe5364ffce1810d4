/*
 * Builds the prompt that asks a model to summarise a conversation, and turns its answer into the
 * message that opens the continued session. The two halves meet in the tags: the prompt demands an
 * analysis block followed by a summary block, and formatCompactSummary drops the first and unwraps
 * the second. getCompactUserSummaryMessage runs that formatting itself, so it can be given the raw
 * answer. The functions keep no state between calls apart from the compiled patterns.
 */
#include "services/compact/compact_prompt.h"

#include <QtCore/QRegularExpression>

namespace tallisk {

namespace {

// Placed ahead of the instructions; the blank line at its end separates the two. It names the same
// two tags that formatCompactSummary searches for, so a renamed tag has to change here, in the
// instructions, in the closing reminder and in the patterns.
const char* const kNoTools = R"(CRITICAL: Respond with TEXT ONLY. Do NOT call any tools.

- Do NOT use any tool (no Read, Bash, Grep, Glob, Edit, Write or any other).
- You already have all the context you need in the conversation above.
- Tool calls will be REJECTED and will waste your only turn — you will fail the task.
- Your entire response must be plain text: an <analysis> block followed by a <summary> block.

)";

// Sent word for word, so an edit here changes what the model is asked. A closing parenthesis
// directly followed by a double quote would end the raw string early.
const char* const kInstructions = R"(Your task is to create a detailed summary of the conversation so far, paying close attention to the user's explicit requests and your previous actions.
This summary should be thorough in capturing technical details, code patterns, and architectural decisions that would be essential for continuing development work without losing context.

Before providing your final summary, wrap your analysis in <analysis> tags to organize your thoughts and ensure you've covered all necessary points. In your analysis process:

1. Chronologically analyze each message and section of the conversation. For each section thoroughly identify:
   - The user's explicit requests and intents
   - Your approach to addressing the user's requests
   - Key decisions, technical concepts and code patterns
   - Specific details like:
     - file names
     - full code snippets
     - function signatures
     - file edits
   - Errors that you ran into and how you fixed them
   - Pay special attention to specific user feedback that you received, especially if the user told you to do something differently.
2. Double-check for technical accuracy and completeness, addressing each required element thoroughly.

Your summary should include the following sections:

1. Primary Request and Intent: Capture all of the user's explicit requests and intents in detail
2. Key Technical Concepts: List all important technical concepts, technologies, and frameworks discussed.
3. Files and Code Sections: Enumerate specific files and code sections examined, modified, or created. Pay special attention to the most recent messages and include full code snippets where applicable and include a summary of why this file read or edit is important.
4. Errors and fixes: List all errors that you ran into, and how you fixed them. Pay special attention to specific user feedback that you received, especially if the user told you to do something differently.
5. Problem Solving: Document problems solved and any ongoing troubleshooting efforts.
6. All user messages: List ALL user messages that are not tool results. These are critical for understanding the users' feedback and changing intent.
7. Pending Tasks: Outline any pending tasks that you have explicitly been asked to work on.
8. Current Work: Describe in detail precisely what was being worked on immediately before this summary request, paying special attention to the most recent messages from both user and assistant. Include file names and code snippets where applicable.
9. Optional Next Step: List the next step that you will take that is related to the most recent work you were doing. IMPORTANT: ensure that this step is DIRECTLY in line with the user's most recent explicit requests, and the task you were working on immediately before this summary request. If your last task was concluded, then only list next steps if they are explicitly in line with the user's request. Do not start on tangential requests or really old requests that were already completed without confirming with the user first.
   If there is a next step, include direct quotes from the most recent conversation showing exactly what task you were working on and where you left off. This should be verbatim to ensure there's no drift in task interpretation.

Here's an example of how your output should be structured:

<example>
<analysis>
[Your thought process, ensuring all points are covered thoroughly and accurately]
</analysis>

<summary>
1. Primary Request and Intent:
   [Detailed description]

2. Key Technical Concepts:
   - [Concept 1]
   - [Concept 2]

3. Files and Code Sections:
   - [File Name 1]
      - [Summary of why this file is important]
      - [Important Code Snippet]

4. Errors and fixes:
    - [Detailed description of error 1]:
      - [How you fixed the error]
      - [User feedback on the error if any]

5. Problem Solving:
   [Description of solved problems and ongoing troubleshooting]

6. All user messages:
    - [Detailed non tool use user message]

7. Pending Tasks:
   - [Task 1]

8. Current Work:
   [Precise description of current work]

9. Optional Next Step:
   [Optional Next step to take]

</summary>
</example>

Please provide your summary based on the conversation so far, following this structure and ensuring precision and thoroughness in your response.

There may be additional summarization instructions provided in the included context. If so, remember to follow these instructions when creating the above summary. Examples of instructions include:
<example>
## Compact Instructions
When summarizing the conversation focus on typescript code changes and also remember the mistakes you made and how you fixed them.
</example>

<example>
# Summary instructions
When you are using compact - please focus on test output and code changes. Include file reads verbatim.
</example>)";

} // namespace

// Puts the ban on tools both first and last, with the caller's additional instructions between the
// main text and the final reminder.
QString buildCompactPrompt(const std::optional<QString>& instructions)
{
    // Decoded as UTF-8 because the text contains characters outside ASCII, such as the long dash.
    QString prompt = QString::fromUtf8(kNoTools) + QString::fromUtf8(kInstructions);
    // Trimming only decides whether there is anything to add: absent, empty or blank instructions
    // leave out the heading, and other text is appended with its own spacing.
    if (instructions && !instructions->trimmed().isEmpty())
        prompt += QStringLiteral("\n\nAdditional Instructions:\n") + *instructions;
    prompt += QStringLiteral("\n\nREMINDER: Do NOT call any tools. Respond with plain text only — an <analysis> block followed by a "
                             "<summary> block. Tool calls will be rejected and you will fail the task.");
    return prompt;
}

// Reduces a raw answer to readable text. For example, an analysis block, an empty line and a
// summary block holding "1. X" become "Summary:", a line break and "1. X". An answer without a
// complete summary block is kept, less its analysis.
QString formatCompactSummary(const QString& raw)
{
    // The class [\s\S] also matches line breaks, which a dot would not by default, and the lazy
    // repeat stops at the first closing tag. A block that is never closed does not match and stays
    // in the text.
    static const QRegularExpression analysis(QStringLiteral("<analysis>[\\s\\S]*?</analysis>"));
    static const QRegularExpression summary(QStringLiteral("<summary>([\\s\\S]*?)</summary>"));
    static const QRegularExpression blankRuns(QStringLiteral("\\n{2,}"));
    QString text = raw;
    // Comes before the search for the summary, since the analysis may itself mention a summary tag
    // that would then be matched first.
    text.remove(analysis);
    // Finds the first summary block only. Its offsets refer to the text as it is now, so nothing
    // may change the text before the replacement.
    const QRegularExpressionMatch m = summary.match(text);
    if (m.hasMatch())
        text.replace(m.capturedStart(), m.capturedLength(), QStringLiteral("Summary:\n") + m.captured(1).trimmed());
    // Closes the gaps that the removed block leaves: four line breaks in a row become two, while a
    // single one stays as it is.
    text.replace(blankRuns, QStringLiteral("\n\n"));
    return text.trimmed();
}

// Assembles the opening message: introduction and summary first, then the optional parts in a
// fixed order. An answer that was already formatted passes through unchanged, as it has no tags
// left to match.
QString getCompactUserSummaryMessage(const QString& summary, bool suppressFollowUpQuestions,
                                     const std::optional<QString>& transcriptPath, bool recentMessagesPreserved)
{
    QString text = QStringLiteral("This session is being continued from a previous conversation that ran out of context. The summary "
                                  "below covers the earlier portion of the conversation.\n\n")
                   + formatCompactSummary(summary);
    // Both a missing and an empty path leave the hint out, so the message never points to a
    // transcript without saying where it is.
    if (transcriptPath && !transcriptPath->isEmpty())
        text += QStringLiteral("\n\nIf you need specific details from before compaction (like exact code snippets, error messages, or "
                               "content you generated), read the full transcript at: ")
                + *transcriptPath;
    if (recentMessagesPreserved)
        text += QStringLiteral("\n\nRecent messages are preserved verbatim.");
    // Comes last so that the instruction to carry on is the final thing read. It starts after one
    // line break, not two, and so joins the paragraph before it.
    if (suppressFollowUpQuestions)
        text += QStringLiteral("\nContinue the conversation from where it left off without asking the user any further questions. "
                               "Resume directly — do not acknowledge the summary, do not recap what was happening, do not preface "
                               "with \"I'll continue\" or similar. Pick up the last task as if the break never happened.");
    return text;
}

} // namespace tallisk
