#include "tests/lint/source_lines.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

namespace {

using tallisk::test::definitionStartingWith;
using tallisk::test::forEachSourceFile;
using tallisk::test::sourceText;

// A permission question may wait while the user changes the language, and the card is built
// again in the new one from the card's input: every text of the request reaches the screen
// through permissionCardInput, which reads it in the language of now.
const QRegularExpression& pendingTextRead()
{
    static const QRegularExpression re(QStringLiteral(
        R"(\b\w*[pP]ending\w*\s*(?:\.|->)\s*(title|description|reason|suggestionText|shownDescription|shownReason|shownSuggestion)\b)"));
    return re;
}

// The files that read a pending question's texts, and why.
const QHash<QString, QString>& pendingTextReaders()
{
    static const QHash<QString, QString> files{
        {QStringLiteral("app/dodedov_chat/cards/permission_card_model.cpp"), QStringLiteral("the card's input, read in the language of now")},
        {QStringLiteral("app/chat_session/remote_control_host.cpp"), QStringLiteral("hands the question to a viewing device as it was asked")},
    };
    return files;
}

QStringList pendingTextReadsIn(const QString& rel, const QString& text)
{
    if (pendingTextReaders().contains(rel))
        return {};
    QStringList found;
    for (auto it = pendingTextRead().globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        found << QStringLiteral("src/%1:%2 %3").arg(rel).arg(text.left(m.capturedStart()).count(u'\n') + 1).arg(m.captured(0));
    }
    return found;
}

// An assignment of the card input's texts that takes a request's text as it was made.
QStringList rawCardTextsIn(const QString& body)
{
    static const QRegularExpression assignment(QStringLiteral(R"(\bin\.(title|description|riskExplanation|riskHint)\s*=\s*([^;]*);)"));
    static const QRegularExpression now(QStringLiteral(R"(\binTheLanguage\s*\(|->translated\(\))"));
    QStringList found;
    for (auto it = assignment.globalMatch(body); it.hasNext();) {
        const auto m = it.next();
        if (!m.captured(2).contains(now))
            found << m.captured(0).simplified();
    }
    return found;
}

TEST(PermissionCardLanguageRules, AQuestionsTextsReachTheScreenOnlyThroughTheCardsInput)
{
    QStringList found;
    forEachSourceFile([&](const QString& rel, const QString& text) { found << pendingTextReadsIn(rel, text); });
    EXPECT_TRUE(found.isEmpty()) << "a pending question's text read outside the card's input:\n" << found.join(u'\n').toStdString();

    const QString input = definitionStartingWith(sourceText(QStringLiteral("src/app/dodedov_chat/cards/permission_card_model.cpp")),
                                                 QStringLiteral("PermissionCardInput permissionCardInput("));
    ASSERT_TRUE(input.contains(QLatin1String("in.riskHint"))) << "the card's input was not read";
    EXPECT_EQ(rawCardTextsIn(input), QStringList()) << "a text of the card's input kept in the language it was asked in";

    EXPECT_EQ(pendingTextReadsIn(QStringLiteral("app/x.cpp"), QStringLiteral("title_->setText(pending->title);")).size(), 1);
    EXPECT_EQ(pendingTextReadsIn(QStringLiteral("app/x.cpp"), QStringLiteral("if (pending_.requestId == id)")), QStringList());
    EXPECT_EQ(rawCardTextsIn(QStringLiteral("in.title = p.title;\nin.riskHint = p.shownSuggestion ? p.shownSuggestion->translated() : inTheLanguage(p.suggestionText);")),
              QStringList{QStringLiteral("in.title = p.title;")});
}

} // namespace
