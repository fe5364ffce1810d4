#include "app/components/shown_texts_language.h"

#include "app/components/app_help_icon.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_toast.h"
#include "app/components/test_window.h"
#include "app/coding/browser/cc_browser_navbar.h"
#include "app/components/app_row_list_model.h"
#include "app/components/app_select.h"
#include "app/coding/find/cc_find_providers.h"
#include "app/dodedov_chat/tasks/task_panel.h"
#include "app/dodedov_chat/cards/card_glyph_button.h"
#include "app/dodedov_chat/turn_actions.h"
#include "app/state/app_language.h"
#include "tests/support/async_test.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/i18n/i18n_count.h"
#include "utils/i18n/i18n_retranslate.h"
#include "utils/json_schema_text.h"
#include "plugins/orchard/plant_library/presentation/recipe_browser_page.h"
#include "plugins/orchard/plant_library/presentation/recipe_pieces.h"

#include <QtGui/QAction>
#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtGui/QHelpEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCalendarWidget>
#include <QtWidgets/QToolTip>
#include <QtWidgets/QDateEdit>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QTextEdit>
#include <QtWidgets/QTreeWidget>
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
    // A tree of the user's names with a row of ours: a folder named like a catalog text, and its
    // "(empty)" row.
    auto* tree = new QTreeWidget;
    auto* folder = new QTreeWidgetItem(tree, QStringList{QString::fromUtf8(I(QStringLiteral("Settings")).toUtf8())});
    new QTreeWidgetItem(folder, QStringList{I(QStringLiteral("(empty)"))});
    for (QWidget* w : {static_cast<QWidget*>(label), static_cast<QWidget*>(button), static_cast<QWidget*>(line),
                       static_cast<QWidget*>(editor), static_cast<QWidget*>(select), static_cast<QWidget*>(tree)})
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
    EXPECT_EQ(folder->text(0), QStringLiteral("Settings"));
    EXPECT_EQ(folder->child(0)->text(0), QString::fromUtf8("（空）"));

    I18n::setLocale(QString::fromLatin1(I18n::english));
    EXPECT_EQ(label->text(), QStringLiteral("Settings"));
    EXPECT_EQ(select->triggerText(), QStringLiteral("Save"));
    EXPECT_EQ(line->text(), QStringLiteral("Retry"));
}

// What a shown screen keeps and shows by itself follows a change of the language either way, each
// shown first and then the language changed: a toast's message, a help icon's tooltip (made at
// hover) and a browser bar button's tooltip (made through the outside-text tooltip).
TEST_F(ShownTextsLanguageTest, KeptAndComposedTextsFollowAChangeEitherWay)
{
    using Reader = std::function<QString()>;
    const QString fileUnsaved = QStringLiteral("The file has unsaved changes: save it ({key}) before switching");
    const struct {
        const char* shows;
        QString source;
        I18nArgs args;
        std::function<Reader(QWidget*)> show;
    } cases[] = {
        {"toast", fileUnsaved, {{QStringLiteral("key"), QStringLiteral("Ctrl+S")}},
         [&](QWidget* window) -> Reader {
             AppToast::info(window, I(fileUnsaved, {{QStringLiteral("key"), QStringLiteral("Ctrl+S")}}), 60000);
             return [] { return AppToast::current() ? AppToast::current()->message() : QString(); };
         }},
        {"help icon", QStringLiteral("See when hooks run, how they match, and how to set them up."), {},
         [](QWidget* window) -> Reader {
             auto* icon = new AppHelpIcon(I(QStringLiteral("See when hooks run, how they match, and how to set them up.")), 18, {}, window);
             icon->show();
             return [icon] {
                 QHelpEvent hover(QEvent::ToolTip, QPoint(4, 4), icon->mapToGlobal(QPoint(4, 4)));
                 QApplication::sendEvent(icon, &hover);
                 const QString tip = QToolTip::text();
                 QToolTip::hideText();
                 // The style reaches the tooltip as written, with no doubled percent sign.
                 return tip.contains(QLatin1String("line-height:150%;")) ? tip : QStringLiteral("style: ") + tip;
             };
         }},
        {"browser bar button", QStringLiteral("Swap Dimensions"), {},
         [](QWidget* window) -> Reader {
             auto* button = new BrowserToolbarButton(u'x', window);
             button->setTip(I(QStringLiteral("Swap Dimensions")));
             button->show();
             return [button] { return button->toolTip(); };
         }},
    };
    const auto in = [](const char* locale, const QString& source, const I18nArgs& args) {
        return formatI18nTemplate(I18n::messageIn(QString::fromLatin1(locale), source), args);
    };
    for (const auto& c : cases)
        for (const auto& [from, to] : {std::pair{I18n::chinese, I18n::english}, std::pair{I18n::english, I18n::chinese}}) {
            SCOPED_TRACE(std::string(c.shows) + " " + from + " -> " + to);
            ASSERT_NE(in(from, c.source, c.args), in(to, c.source, c.args));
            I18n::setLocale(QString::fromLatin1(from));
            auto window = test::makeWindow(600, 400);
            window->show();
            const Reader shown = c.show(window.get());
            EXPECT_TRUE(shown().contains(in(from, c.source, c.args))) << shown().toStdString();
            I18n::setLocale(QString::fromLatin1(to));
            EXPECT_TRUE(test::waitUntil([&] { return shown().contains(in(to, c.source, c.args)); })) << shown().toStdString();
            AppToast::dismiss();
        }
}

// What keeps texts of its own follows too: the rows of an open list, the rows of a menu's next
// opening, a painted pill, a text put together from a catalog text and a name, a date field's
// format and month names, and a calendar's.
TEST_F(ShownTextsLanguageTest, OpenListsPillsComposedTextsAndDatesFollowTheLanguage)
{
    QWidget window;
    window.resize(640, 480);
    auto* column = new QVBoxLayout(&window);
    auto* select = new AppSelect({.value = 1, .options = {{1, I(QStringLiteral("Save"))}, {2, I(QStringLiteral("Cancel"))}}});
    auto* button = new AppPopupMenuButton({{.value = 1, .label = I(QStringLiteral("Retry"))}});
    auto* pill = new TurnStatusPill(CardMark::schedule, I(QStringLiteral("{count} lines"), {{QStringLiteral("count"), 3}}));
    const QString name = QStringLiteral("Ada");
    auto* composed = new QLabel(IComposed([name]() -> QString { return I(QStringLiteral("Settings")) + QStringLiteral(" · ") + name; }));
    auto* date = new QDateEdit(QDate(2026, 12, 20));
    setShownDateFormat(date, I(QStringLiteral("📅 MMM d, yyyy")));
    auto* calendar = new QCalendarWidget;
    for (QWidget* w : {static_cast<QWidget*>(select), static_cast<QWidget*>(button), static_cast<QWidget*>(pill),
                       static_cast<QWidget*>(composed), static_cast<QWidget*>(date), static_cast<QWidget*>(calendar)})
        column->addWidget(w);
    window.show();
    AppPopupMenu* list = select->openList();
    ASSERT_NE(list, nullptr);
    const auto rows = [](AppPopupMenu* menu) {
        QStringList out;
        for (const AppPopupMenuItemBody* row : menu->rows())
            out << row->options().label;
        return out;
    };

    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    EXPECT_EQ(rows(list), (QStringList{QString::fromUtf8("保存"), QString::fromUtf8("取消")}));
    list->close();
    AppPopupMenu* menu = button->openMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(rows(menu), QStringList{QString::fromUtf8("重试")});
    menu->close();
    EXPECT_EQ(pill->label(), QString::fromUtf8("3 行"));
    EXPECT_EQ(composed->text(), QString::fromUtf8("设置 · Ada"));
    EXPECT_EQ(date->text(), QString::fromUtf8("📅 2026年12月20日"));
    EXPECT_EQ(calendar->locale().language(), QLocale::Chinese);

    I18n::setLocale(QString::fromLatin1(I18n::english));
    EXPECT_EQ(composed->text(), QStringLiteral("Settings · Ada"));
    EXPECT_EQ(date->text(), QStringLiteral("📅 Dec 20, 2026"));
    EXPECT_EQ(calendar->locale().language(), QLocale::English);
}

// Texts put together from catalog texts, numbers and names (a list's join, a count with more
// after it) read again in each new language as if made in it, and back; names stay as they are.
TEST_F(ShownTextsLanguageTest, TextsPutTogetherFromCatalogTextsReadAgainAsIfMadeInTheNewLanguage)
{
    const QString name = QStringLiteral("Ada");
    RepotRecipe repot;
    repot.cycleMonths = 2;
    repot.triggers = {RepotTrigger{}, RepotTrigger{}};
    repot.procedureSteps = {RepotStep{}, RepotStep{}, RepotStep{}};
    FeedingRecipe feeding;
    feeding.phases = {FeedingPhase{.name = name, .freqDays = 7}};
    QList<TodoEntry> todos;
    for (int i = 0; i < kTodoRowsShown + 3; ++i)
        todos << TodoEntry{.id = QStringLiteral("o%1").arg(i, 8, 10, QLatin1Char('0')), .subject = name, .status = i % 2 ? TodoStatus::inProgress : TodoStatus::pending};
    ReplaceReport report;
    report.failed = {{QStringLiteral("/p/a.txt"), name}, {QStringLiteral("/p/b.txt"), name}};
    const struct {
        const char* what;
        std::function<QString()> make;
    } cases[] = {
        {"a list joined with the catalog's separator, inside a sentence",
         [name] { return I(QStringLiteral("Original error: {error}"), {{QStringLiteral("error"), IJoined({I(QStringLiteral("Settings")), name}, I(QStringLiteral(", "), {}, QStringLiteral("list separator")))}}); }},
        {"counts with more after them", [repot] { return RecipeBrowserPage::subtitleFor(repot); }},
        {"a count inside a line of names", [feeding] { return feedingPreviewText(feeding); }},
        {"counts joined as a list", [repot] { return repotPreviewText(repot); }},
        {"the tasks that do not fit", [todos] { return prioritizeTodos(todos, {}, QDateTime::currentDateTimeUtc()).overflow; }},
        {"lines of a report", [report] { return notReplacedText(report, QStringLiteral("/p"), 1); }},
        {"a choice of types",
         [] { return jsonSchemaIssueText({.keyword = QStringLiteral("type"), .params = Json{{"types", Json::array({"string", "number"})}}}); }},
    };
    for (const auto& c : cases) {
        const QString english = c.make();
        I18n::setLocale(QString::fromLatin1(I18n::chinese));
        const QString chinese = c.make();
        EXPECT_NE(chinese, english) << c.what;
        const QString shown = shownTextInTheLanguage(english).value_or(QStringLiteral("(not read again)"));
        EXPECT_EQ(shown.toStdString(), chinese.toStdString()) << c.what;
        I18n::setLocale(QString::fromLatin1(I18n::english));
        EXPECT_EQ(shownTextInTheLanguage(shown).value_or(QStringLiteral("(not read again)")).toStdString(), english.toStdString()) << c.what;
    }
}

// A text of ours shown as a text view's content follows the language; a view whose content is the
// user's by now (typed, or set to something else since) keeps it.
TEST_F(ShownTextsLanguageTest, OurTextInATextViewFollowsAndTheUsersStays)
{
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* plain = new QPlainTextEdit;
    plain->setReadOnly(true);
    setShownPlainText(plain, I(QStringLiteral("Settings")));
    auto* rich = new QTextEdit;
    setShownPlainText(rich, I(QStringLiteral("Retry")));
    setShownPlainText(rich, I(QStringLiteral("Cancel")));
    auto* typed = new QPlainTextEdit;
    setShownPlainText(typed, I(QStringLiteral("Save")));
    auto* replaced = new QPlainTextEdit;
    setShownPlainText(replaced, I(QStringLiteral("Save")));
    replaced->setPlainText(QStringLiteral("- a\n+ b"));
    for (QWidget* w : {static_cast<QWidget*>(plain), static_cast<QWidget*>(rich), static_cast<QWidget*>(typed), static_cast<QWidget*>(replaced)})
        column->addWidget(w);
    window.show();
    typed->setFocus();
    typed->moveCursor(QTextCursor::End);
    QTest::keyClicks(typed, QStringLiteral(" it"));

    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    EXPECT_EQ(plain->toPlainText(), QString::fromUtf8("设置"));
    EXPECT_EQ(rich->toPlainText(), QString::fromUtf8("取消"));
    EXPECT_EQ(typed->toPlainText(), QStringLiteral("Save it"));
    EXPECT_EQ(replaced->toPlainText(), QStringLiteral("- a\n+ b"));
    I18n::setLocale(QString::fromLatin1(I18n::english));
    EXPECT_EQ(plain->toPlainText(), QStringLiteral("Settings"));
    EXPECT_EQ(rich->toPlainText(), QStringLiteral("Cancel"));
}

// A list's rows are made on a worker, where the catalog's texts are not followed: the list makes
// them again in place at a change of the language, and the user's titles stay as they are.
TEST_F(ShownTextsLanguageTest, AListsRowsMadeOnAWorkerReadInTheNewLanguage)
{
    AppRowListModel model;
    model.setSource(appListPages([] {
        return std::vector<AppListRow>{{.id = QStringLiteral("a"), .title = QStringLiteral("Settings"), .subtitle = ICount(3, QStringLiteral("1 step"), QStringLiteral("{count} steps"))}};
    }));
    const auto subtitle = [&] { return model.index(0).data(AppRowListModel::subtitleRole).toString(); };
    ASSERT_TRUE(test::waitUntil([&] { return model.isLoaded() && model.rowCount() == 1; }));
    EXPECT_EQ(subtitle(), QStringLiteral("3 steps"));
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    const QString chinese = ICount(3, QStringLiteral("1 step"), QStringLiteral("{count} steps"));
    ASSERT_NE(chinese, QStringLiteral("3 steps"));
    EXPECT_TRUE(test::waitUntil([&] { return subtitle() == chinese; })) << subtitle().toStdString();
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.index(0).data(AppRowListModel::titleRole).toString(), QStringLiteral("Settings"));
}

// A long-lived screen keeps following however many texts the catalog gave since it was built:
// its label, built first, reads in the new language after 50,000 others came and went.
TEST_F(ShownTextsLanguageTest, AnEarlyTextFollowsAfterManyOthersCameAndWent)
{
    QWidget window;
    auto* label = new QLabel(I(QStringLiteral("{count} lines"), {{QStringLiteral("count"), 7}}), &window);
    window.show();
    for (int i = 0; i < 50000; ++i)
        (void)I(QStringLiteral("{count} bytes"), {{QStringLiteral("count"), i}});
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    EXPECT_EQ(label->text(), QString::fromUtf8("7 行"));
}

// A screen with 40,000 texts of ours (a long list of rows) takes up the new language without
// stalling the loop, and every one of them follows.
TEST_F(ShownTextsLanguageTest, FortyThousandShownTextsTurnOverWithoutStallingTheLoop)
{
    QWidget window;
    window.resize(400, 800);
    auto* pages = new QStackedWidget(&window);
    pages->resize(window.size());
    QList<QLabel*> labels;
    // Pages of rows, one of them shown, as tabs and long lists are.
    for (int g = 0; g < 200; ++g) {
        auto* page = new QWidget;
        for (int i = 0; i < 200; ++i) {
            auto* label = new QLabel(I(QStringLiteral("{count} lines"), {{QStringLiteral("count"), labels.size()}}), page);
            label->setGeometry(0, i * 20, 400, 20);
            labels << label;
        }
        pages->addWidget(page);
    }
    window.show();
    QCoreApplication::processEvents();
    QTimer::singleShot(0, [] { I18n::setLocale(QString::fromLatin1(I18n::chinese)); });
    ASSERT_TRUE(test::waitUntil([&] { return I18n::locale() == QLatin1String(I18n::chinese); }));
    const auto followed = [&] {
        for (qsizetype i = 0; i < labels.size(); ++i)
            if (labels[i]->text() != QString::number(i) + QString::fromUtf8(" 行"))
                return false;
        return true;
    };
    EXPECT_TRUE(test::waitUntil(followed));
}

} // namespace
