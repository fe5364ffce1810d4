#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

namespace {

bool inComposer(const QString& rel)
{
    return rel.startsWith(QLatin1String("app/command_bar/"));
}

bool holds(const QString& code, const char* pattern)
{
    return QRegularExpression(QLatin1String(pattern)).match(code).hasMatch();
}

} // namespace

// Text enters a composer field only through ComposerTextEdit: its drop, middle click, paste,
// input-method and key overrides hand every outside text to the composer's one entry, which
// strips chip characters and applies the paste caps. Writing into a field any other way, or a
// plain QPlainTextEdit as a composer's editor, would skip them.
TEST(ComposerEntryRules, TextEntersAComposerFieldOnlyThroughItsEntry)
{
    const QRegularExpression writes(
        QStringLiteral(R"(\b(setPlainText|insertPlainText|insertText|appendPlainText)\(|QPlainTextEdit::(insertFromMimeData|inputMethodEvent|keyPressEvent)\()"));
    EXPECT_EQ(tallisk::test::sourceLinesMatching(writes, [](const QString& rel) { return inComposer(rel) && rel != QLatin1String("app/command_bar/composer_input.cpp"); }),
              QStringList());
    EXPECT_EQ(tallisk::test::sourceLinesMatching(QRegularExpression(QStringLiteral(R"(new QPlainTextEdit\b)")), inComposer), QStringList());

    // The composer takes what its field hands over as a paste, and text handed over from
    // elsewhere through the same admission.
    const QString bar = tallisk::test::sourceText(QStringLiteral("src/app/command_bar/command_bar.cpp"));
    EXPECT_TRUE(holds(bar, R"(input_->onEnteredText = \[this\]\(const QString& entered\) \{ insertPastedText\(entered\); \};)"));
    // The full-screen editor's text enters through the same admission, into the draft it edits.
    EXPECT_TRUE(holds(bar, R"(return self->admitEnteredText\(t, key, pastes\);[\s\S]*openFullScreenComposer\([^;]*std::move\(admit\)[^;]*\);)"));
    const QString input = tallisk::test::sourceText(QStringLiteral("src/app/command_bar/command_bar_input.cpp"));
    for (const char* entry : {R"(void CommandBar::appendText\(const QString& addition\)\s*\{\s*const std::optional<QString> entered = admitEnteredText\(addition\);)",
                              R"(void CommandBar::insertPastedText\(const QString& text\)\s*\{\s*const std::optional<QString> t = admitEnteredText\(text\);)"}) {
        SCOPED_TRACE(entry);
        EXPECT_TRUE(QRegularExpression(QLatin1String(entry)).match(input).hasMatch());
    }
}

// What the composer sends runs in the mode it showed: the send hands the shown mode to the
// conversation, which then sniffs "!" and "/" only for a text that was shown as one.
TEST(ComposerEntryRules, TheSendCarriesTheModeTheComposerShowed)
{
    const QString input = tallisk::test::sourceText(QStringLiteral("src/app/command_bar/command_bar_input.cpp"));
    EXPECT_TRUE(holds(input, R"(co_await deliver\(message, refs, files, shown, accepted, sendId\);)"));
    const QString agent = tallisk::test::sourceText(QStringLiteral("src/app/command_bar/command_bar_agent.cpp"));
    EXPECT_TRUE(agent.contains(QLatin1String("options.promptOnly = mode == ComposerSendMode::prompt;")));
    // Every place the conversation reads a command sign off a sent text minds the shown mode.
    const QRegularExpression sign(QStringLiteral(R"(text\.startsWith\(QLatin1Char\('[!/]'\)\))"));
    for (const QString& line : tallisk::test::sourceLinesMatching(sign, [](const QString& rel) { return rel.startsWith(QLatin1String("app/chat_session/")); })) {
        SCOPED_TRACE(line.toStdString());
        const QString file = tallisk::test::sourceText(line.section(u':', 0, 0));
        const QString code = file.split(u'\n').value(line.section(u':', 1, 1).toInt() - 1);
        EXPECT_TRUE(code.contains(QLatin1String("promptOnly"))) << code.toStdString();
    }
}

// A long paste stays collapsed only in a prompt: every change of the composer's text (set by the
// composer, or typed, dictated or deleted in its field) and every send lays out a paste that the
// text's mode, shown or once expanded, would run as a command.
TEST(ComposerEntryRules, EveryTextChangeLaysOutAPasteThatWouldRunAsACommand)
{
    const QString bar = tallisk::test::sourceText(QStringLiteral("src/app/command_bar/command_bar.cpp"));
    const QString set = tallisk::test::definitionStartingWith(bar, QStringLiteral("void CommandBar::setComposerText("));
    EXPECT_TRUE(holds(set, R"(input_->setTextAndCaret\(text, caret\);[\s\S]*if \(pasteHidesCommand\(\)\)\s*revealPastes\(\);)"));
    EXPECT_TRUE(holds(bar, R"(QPlainTextEdit::textChanged, this, \[this\] \{[^}]*onTextChanged\(\);[\s\S]{0,300}if \(pasteHidesCommand\(\)\))"));
    const QString input = tallisk::test::sourceText(QStringLiteral("src/app/command_bar/command_bar_input.cpp"));
    const QString send = tallisk::test::definitionStartingWith(input, QStringLiteral("Task<void> CommandBar::send()"));
    EXPECT_TRUE(holds(send, R"(if \(pasteHidesCommand\(\)\) \{\s*revealPastes\(\);[^}]*co_return;\s*\}[\s\S]*co_await deliver\()"));
    // The composer sets its field's text in that one place; the dictation host's writes reach the
    // field's own change signal.
    const QStringList sets = tallisk::test::sourceLinesMatching(QRegularExpression(QStringLiteral(R"(\binput_->setTextAndCaret\()")), inComposer);
    ASSERT_EQ(sets.size(), 1) << sets.join(u' ').toStdString();
    EXPECT_TRUE(sets[0].startsWith(QLatin1String("src/app/command_bar/command_bar.cpp:"))) << sets[0].toStdString();
}
