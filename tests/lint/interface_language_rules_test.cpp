#include "source_lines.h"

#include <QtCore/QHash>
#include <QtCore/QMultiHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <gtest/gtest.h>

namespace {

// Test helpers under src/ set the language for the screens they build.
bool isTestHelper(const QString& rel)
{
    const QString name = rel.section(u'/', -1);
    return name.startsWith(QLatin1String("test_")) || name.contains(QLatin1String("_test_")) || name.contains(QLatin1String("_fixture"));
}

// The interface language changes in one place, the language store, whatever asks for it (the
// settings select, the account's settings from another device, another account, the system
// locale): a change made around it would leave the locale of dates, the toolkit's translations
// and the preference behind. The shown screens follow the catalog's revision that it bumps.
TEST(InterfaceLanguageRules, TheLanguageChangesOnlyInTheLanguageStore)
{
    const QRegularExpression change(QStringLiteral(R"(I18n::setLocale\s*\(|QLocale::setDefault\s*\(|(?:QCoreApplication|QApplication|qApp)\s*(?:::|->)\s*(?:install|remove)Translator\s*\()"));
    const QStringList found = tallisk::test::sourceLinesMatching(change, [](const QString& rel) {
        return rel != QLatin1String("app/state/app_language.cpp") && rel != QLatin1String("utils/i18n/i18n.cpp") && !isTestHelper(rel);
    });
    EXPECT_TRUE(found.isEmpty()) << "change the interface language through AppLanguageStore:\n" << found.join(u'\n').toStdString();
}

// The user's choice goes to the device and to the account's document in one step: a choice that
// set the device alone would be undone when the document loads, one that set the document alone
// would wait for its echo to show.
TEST(InterfaceLanguageRules, TheUsersChoiceIsMadeOnlyThroughTheOneChoice)
{
    const QRegularExpression choice(QStringLiteral(R"(\bui\.language\s*=[^=]|appLanguageProvider\s*\)\s*\.\s*update\s*\()"));
    const QStringList found = tallisk::test::sourceLinesMatching(choice, [](const QString& rel) {
        return rel != QLatin1String("app/state/app_language.cpp") && !isTestHelper(rel);
    });
    EXPECT_TRUE(found.isEmpty()) << "choose the language through chooseInterfaceLanguage:\n" << found.join(u'\n').toStdString();
}

// A widget takes its window's locale, which the shown-texts walk keeps on the interface language;
// a widget given a locale of its own (a calendar set to Chinese) shows its dates and month names
// in that language whatever the interface says.
TEST(InterfaceLanguageRules, OnlyTheWalkGivesWidgetsALocale)
{
    const QRegularExpression own(QStringLiteral(R"((?<!I18n::)\bsetLocale\s*\()"));
    const QStringList allowed{QStringLiteral("app/components/shown_texts_language.cpp"), QStringLiteral("app/qv_app.cpp"),
                              QStringLiteral("utils/i18n/i18n.h"), QStringLiteral("utils/i18n/i18n.cpp")};
    const QStringList found = tallisk::test::sourceLinesMatching(own, [&](const QString& rel) { return !allowed.contains(rel) && !isTestHelper(rel); });
    EXPECT_TRUE(found.isEmpty()) << "leave a widget's locale to its window:\n" << found.join(u'\n').toStdString();
}

// A widget that paints a text it keeps (a pill's label, a chip's text, a row's detail) reads it
// again when the language changes, through the shown-texts walk (followKeptTexts) or by building
// itself again (watchI18n); otherwise it paints the old language until it is made anew.
TEST(InterfaceLanguageRules, APaintedKeptTextFollowsTheLanguage)
{
    // Any member painted as text: drawn as it is or elided, or laid out first.
    const QRegularExpression painted(QStringLiteral(R"(drawText\([^;]*[\s,(](\w+_(?:\.\w+)?)\s*\)\s*;)"
                                                    R"(|drawText\([^;]*elidedText\(\s*(\w+_(?:\.\w+)?)\s*,)"
                                                    R"(|QTextLayout\s+\w+\(\s*(\w+_(?:\.\w+)?)\s*[,)])"));
    // Members that hold what came from outside (a peer's message, a page's address, a site's
    // letter, a tool's output, an emoji or glyph of the data): the same in every language.
    const QMultiHash<QString, QString> outsideData{
        {QStringLiteral("app/dodedov_chat/remote_session_sheet.cpp"), QStringLiteral("text_")},
        {QStringLiteral("app/dodedov_chat/cards/tool_result_views.cpp"), QStringLiteral("text_")},
        {QStringLiteral("app/components/app_row_card_delegate.cpp"), QStringLiteral("endGlyph_")},
        {QStringLiteral("app/coding/browser/cc_browser_start_page.cpp"), QStringLiteral("letter_")},
        {QStringLiteral("plugins/browser_agent/presentation/browser_agent_feature_page.cpp"), QStringLiteral("text_")},
        {QStringLiteral("plugins/orchard/plant_library/presentation/plant_avatar.cpp"), QStringLiteral("emoji_")},
        {QStringLiteral("plugins/orchard/plant_library/presentation/plant_avatar.cpp"), QStringLiteral("display_.emoji")},
        {QStringLiteral("plugins/orchard/plant_library/presentation/plant_photo_picker_page.cpp"), QStringLiteral("display_.emoji")},
    };
    // A text member of a class: "QString label;" on a line of its own.
    const QRegularExpression keptString(QStringLiteral(R"(^\s+QString\s+(\w+)\s*;)"), QRegularExpression::MultilineOption);
    QStringList found;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if ((!rel.startsWith(QLatin1String("app/")) && !rel.startsWith(QLatin1String("plugins/"))) || isTestHelper(rel))
            return;
        if (text.contains(QLatin1String("followKeptTexts(")) || text.contains(QLatin1String("watchI18n(")))
            return;
        QSet<QString> members;
        for (auto it = painted.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            members << (!m.captured(1).isEmpty() ? m.captured(1) : !m.captured(2).isEmpty() ? m.captured(2) : m.captured(3));
        }
        // A widget's own paintEvent also draws members named otherwise ("m_text", a plain "text"),
        // elided first in a statement of its own.
        if (text.contains(QLatin1String("paintEvent("))) {
            QStringList names{QStringLiteral(R"(m_\w+)")};
            for (auto it = keptString.globalMatch(text); it.hasNext();)
                names << QRegularExpression::escape(it.next().captured(1));
            const QString member = QStringLiteral(R"(((?<![\w.>])(?:%1)\b))").arg(names.join(u'|'));
            const QRegularExpression drawn(QStringLiteral(R"(drawText\([^;]*[\s,(]%1\s*\)\s*;|elidedText\(\s*%1\s*,)").arg(member));
            for (auto it = drawn.globalMatch(text); it.hasNext();) {
                const QRegularExpressionMatch m = it.next();
                members << (!m.captured(1).isEmpty() ? m.captured(1) : m.captured(2));
            }
        }
        for (const QString& member : std::as_const(members))
            if (!outsideData.contains(rel, member))
                found << rel + QStringLiteral(": ") + member;
    });
    EXPECT_TRUE(found.isEmpty()) << "paints a kept text that stays in the old language:\n" << found.join(u'\n').toStdString();
}

// A screen shows a failure as a sentence in the interface language with the raw reason as its
// detail (shownFailureText); failureText is the log's wording ("Bad state: …") and stays in the log.
TEST(InterfaceLanguageRules, AScreenShowsAFailureOnlyThroughTheShownText)
{
    const QRegularExpression logWording(
        QStringLiteral(R"(^(?!.*\b(?:qDebug|qInfo|qWarning|qCritical|logLine)\b).*(?<![\w.:>])failureText\b(?!\(\) const))"));
    const QStringList found = tallisk::test::sourceLinesMatching(logWording, [](const QString& rel) {
        return (rel.startsWith(QLatin1String("app/")) || (rel.startsWith(QLatin1String("plugins/")) && rel.contains(QLatin1String("/presentation/"))))
               && !isTestHelper(rel);
    });
    EXPECT_TRUE(found.isEmpty()) << "show failures through shownFailureText:\n" << found.join(u'\n').toStdString();
}

// Nor does a screen show an exception's own text: it is the system's or a peer's English, and
// shownFailureText keeps it only as the detail of a sentence in the interface language. Files
// named here use the raw text for something else, each for the reason given.
TEST(InterfaceLanguageRules, AScreenShowsNoExceptionTextOfItsOwn)
{
    const QRegularExpression raw(QStringLiteral(R"(^(?!.*\b(?:qDebug|qInfo|qWarning|qCritical|logLine|fprintf)\b).*(?:\.what\(\)|\bexceptionText\())"));
    const QHash<QString, const char*> notShown = {
        {QStringLiteral("app/components/app_load_error.cpp"), "tells a closed database by its raw text"},
        {QStringLiteral("app/chat_session/dodedov_chat_session_shell.cpp"), "the failure goes to the model as a bash result"},
        {QStringLiteral("app/chat_session/process_bash_command.cpp"), "the failure goes to the model as a bash result"},
        {QStringLiteral("app/chat_session/chat_state.cpp"), "a catalog text, looked up"},
        {QStringLiteral("app/command_bar/composer_voice_clip.cpp"), "a catalog text, looked up"},
        {QStringLiteral("app/auth_scope.cpp"), "recorded for the sign-out cleanup, not shown"},
        {QStringLiteral("app/coding/tabs/cc_editor_part_state.cpp"), "rethrown as the detail of a format error"},
        {QStringLiteral("app/coding/editor/cc_text_file_editor_model.cpp"), "worded on its worker, kept as the detail of the editor's sentence"},
        {QStringLiteral("app/components/mcp_elicitation_dialog.cpp"), "the parser's position within a sentence of the dialog"},
        {QStringLiteral("app/coding/viewers/cc_tab_content_docx.cpp"), "the reader's reason within the viewer's sentence"},
        {QStringLiteral("app/coding/navigation/cc_lsp_symbols.cpp"), "the reason goes to the language server's debug log"},
        // Not yet moved: each still shows the raw text.
        {QStringLiteral("app/dodedov_chat/render/chat_error_body.cpp"), "not yet moved"},
        {QStringLiteral("app/dodedov_chat/chat_area_binding.cpp"), "not yet moved"},
    };
    const QStringList found = tallisk::test::sourceLinesMatching(raw, [&](const QString& rel) {
        return (rel.startsWith(QLatin1String("app/")) || (rel.startsWith(QLatin1String("plugins/")) && rel.contains(QLatin1String("/presentation/"))))
               && !isTestHelper(rel) && !notShown.contains(rel);
    });
    EXPECT_TRUE(found.isEmpty()) << "show failures through shownFailureText:\n" << found.join(u'\n').toStdString();
}

} // namespace
