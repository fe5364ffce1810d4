#include "app/components/shown_texts_language.h"

#include "app/components/app_select.h"
#include "app/state/app_language.h"
#include "tests/support/async_test.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_retranslate.h"

#include <QtGui/QAction>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

class ShownTextsLanguageTest : public ::testing::Test {
protected:
    std::shared_ptr<void> english;
    void SetUp() override
    {
        test::runTask(AppLanguageStore::ensureInitialized());
        I18n::setLocale(QString::fromLatin1(I18n::english));
        english = std::shared_ptr<void>(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
        followInterfaceLanguageInShownScreens();
    }
};

// What reads again and what stays: a catalog text whole, with its values and inside another, by
// the very string the catalog gave; never a text that only reads like one (a peer's message, a
// name), one put together here, or another source that shares its translation.
TEST_F(ShownTextsLanguageTest, ACatalogTextReadsAgainWithItsValuesAndNothingElseDoes)
{
    const QString settings = I(QStringLiteral("Settings"));
    const QString inner = I(QStringLiteral("Retry"));
    const QString outer = I(QStringLiteral("Original error: {error}"), {{QStringLiteral("error"), inner}});
    const QString composed = QStringLiteral("· ") + I(QStringLiteral("Cancel"));
    const QString peers = QString::fromUtf8(I(QStringLiteral("Settings")).toUtf8()); // the same words, from elsewhere
    // A Chinese text looked up as it is says nothing of where the same text came from.
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    const QString chineseRetry = I(QStringLiteral("Retry"));
    (void)I18n::message(chineseRetry);
    const QString close = I(QStringLiteral("Close"));
    const QString off = I(QStringLiteral("Off"));
    EXPECT_EQ(i18nRetranslated(settings), std::optional<QString>(QString::fromUtf8("设置")));
    EXPECT_EQ(i18nRetranslated(outer), std::optional<QString>(QString::fromUtf8("原始错误：重试")));
    EXPECT_EQ(shownTextInTheLanguage(composed), std::nullopt);
    EXPECT_EQ(i18nRetranslated(peers), std::nullopt);
    EXPECT_EQ(i18nRetranslated(QStringLiteral("a plant the user named")), std::nullopt);
    I18n::setLocale(QString::fromLatin1(I18n::english));
    EXPECT_EQ(i18nRetranslated(chineseRetry), std::optional<QString>(QStringLiteral("Retry")));
    EXPECT_EQ(close, off) << "the two sources share one translation";
    EXPECT_EQ(i18nRetranslated(close), std::optional<QString>(QStringLiteral("Close")));
    EXPECT_EQ(i18nRetranslated(off), std::optional<QString>(QStringLiteral("Off")));
}

// A shown window follows a change of the language without being built again: its labels,
// buttons, placeholders, actions and drop-downs read in the new language, and what the user typed
// (even a text that reads like one of ours) stays as typed.
TEST_F(ShownTextsLanguageTest, AShownWindowFollowsTheLanguageAndKeepsWhatTheUserTyped)
{
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* label = new QLabel(I(QStringLiteral("Settings")));
    auto* button = new QPushButton(I(QStringLiteral("Retry")));
    button->setToolTip(I(QStringLiteral("Cancel")));
    auto* line = new QLineEdit;
    line->setPlaceholderText(I(QStringLiteral("Save")));
    auto* editor = new QPlainTextEdit;
    auto* select = new AppSelect({.value = 1, .options = {{1, I(QStringLiteral("Save"))}, {2, I(QStringLiteral("Cancel"))}}});
    auto* action = new QAction(I(QStringLiteral("Retry")), &window);
    window.addAction(action);
    for (QWidget* w : {static_cast<QWidget*>(label), static_cast<QWidget*>(button), static_cast<QWidget*>(line),
                       static_cast<QWidget*>(editor), static_cast<QWidget*>(select)})
        column->addWidget(w);
    window.show();
    line->setFocus();
    QTest::keyClicks(line, QStringLiteral("Retry"));
    editor->setFocus();
    QTest::keyClicks(editor, QStringLiteral("Settings"));

    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    EXPECT_EQ(label->text(), QString::fromUtf8("设置"));
    EXPECT_EQ(button->text(), QString::fromUtf8("重试"));
    EXPECT_EQ(button->toolTip(), QString::fromUtf8("取消"));
    EXPECT_EQ(line->placeholderText(), QString::fromUtf8("保存"));
    EXPECT_EQ(action->text(), QString::fromUtf8("重试"));
    EXPECT_EQ(select->triggerText(), QString::fromUtf8("保存"));
    EXPECT_EQ(line->text(), QStringLiteral("Retry"));
    EXPECT_EQ(editor->toPlainText(), QStringLiteral("Settings"));

    I18n::setLocale(QString::fromLatin1(I18n::english));
    EXPECT_EQ(label->text(), QStringLiteral("Settings"));
    EXPECT_EQ(select->triggerText(), QStringLiteral("Save"));
    EXPECT_EQ(line->text(), QStringLiteral("Retry"));
}

} // namespace
