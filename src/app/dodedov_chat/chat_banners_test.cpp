/*
 * Checks the chat lines and banners through the text they draw, and the banner choice, persona
 * order and height cache through their return values. Widgets are laid out in real windows, so
 * wrapping and margins count. Tests that compare translated text set the interface language first,
 * because the sentences are resolved when they are built. The settings button is followed through
 * to a route change on a small router.
 */
#include "app/dodedov_chat/chat_banners.h"

#include "app/components/app_colors.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"
#include "app/dodedov_chat/dodedov_chat_area_rows.h"
#include "app/chat_session/chat_state.h"
#include "app/router/app_router.h"
#include "tests/support/async_test.h"
#include "app/state/credits_providers.h"
#include "query_engine/personas.h"
#include "tests/support/interface_language.h"
#include "types/message.h"

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

using Kind = ChatBannerChoice::Kind;

// Holds the windows that shown() creates. A widget passed to shown() becomes a child of its
// window, so its pointer stays usable until the fixture is destroyed and must not be deleted by
// the test.
class ChatLinesTest : public ::testing::Test {
protected:
    std::vector<std::unique_ptr<QWidget>> windows;
    // Lays w out in a window of that width and returns what it draws.
    QString shown(QWidget* w, int width = 480)
    {
        windows.push_back(makeWindow(width, 300));
        auto* l = new QVBoxLayout(windows.back().get());
        l->addWidget(w);
        l->addStretch();
        // Activating the layout and running pending events gives the widget its final size before
        // its text is read.
        l->activate();
        QCoreApplication::processEvents();
        return drawnText(w);
    }
};

TEST_F(ChatLinesTest, SystemEntriesReadAsTheirLines)
{
    struct Case {
        QString verb;
        int count;
        const char* text;
    };
    // Covers both fixed verbs and one that falls through to plain joining. The zero case shows
    // that 0 takes the plural.
    const Case cases[] = {
        {"Saved", 1, "Saved 1 memory"},
        {"Saved", 0, "Saved 0 memories"},
        {"Improved", 3, "Improved 3 memories"},
        {"Consolidated", 2, "Consolidated 2 memories"},
        {"Consolidated", 1, "Consolidated 1 memory"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(MemorySavedLine::text(k.verb, k.count), QString::fromUtf8(k.text));
    EXPECT_EQ(shown(new MemorySavedLine("Saved", 2)), "Saved 2 memories");
    EXPECT_EQ(shown(new CompactBoundaryDivider), "Conversation compacted");
    // A long recap wraps inside its margins instead of running off the row.
    auto* away = new AwaySummaryLine(QString("While you were away the build went green again. ").repeated(4));
    // The narrow 360 px window forces the repeated sentence to wrap, and a newline in the drawn
    // text marks a wrapped line.
    const QString text = shown(away, 360);
    EXPECT_GE(text.count('\n'), 1);
    // The line keeps 32 px free on each side; the bound is one pixel looser than that.
    for (const DrawnText& t : drawnTexts(away))
        EXPECT_LE(t.box.right(), away->width() - 31);
}

// The line of a background memory run names the notes it changed, so that a note rewritten or
// removed after the turn is seen where it happened.
TEST_F(ChatLinesTest, AMemoryLineNamesTheNotesItChanged)
{
    // The handle is held for the whole test, so the rows below are built and drawn in Chinese.
    const std::shared_ptr<void> chinese = chineseUntilDone();
    // Builds a memory message from note names alone. No count is put in the payload, so the number
    // in the drawn line has to come from the written paths.
    auto row = [](const char* verb, QStringList names) {
        SystemMessage m(SystemSubtype::memorySaved);
        Json paths = Json::array();
        for (const QString& n : names)
            paths.push_back(QString(QStringLiteral("/data/memory/") + n + QStringLiteral(".md")).toStdString());
        m.payload = Json{{"verb", verb}, {"written_paths", paths}};
        return chat_area_rows::defaultSystemRow(m);
    };
    EXPECT_EQ(shown(row("Improved", {"garden", "梨树"})), QStringLiteral("已改进 2 条记忆\ngarden, 梨树"));
    // Seven notes are one group of five names plus a remainder of 2, so the line stays short
    // however many notes changed.
    EXPECT_EQ(shown(row("Improved", {"a", "b", "c", "d", "e", "f", "g"})), QStringLiteral("已改进 7 条记忆\na, b, c, d, e，另有 2 项"));
    // Without paths there is no second line, just the count of 0.
    EXPECT_EQ(shown(row("Saved", {})), QStringLiteral("已保存 0 条记忆"));
}

TEST(ChatBannersTest, WhichBannersShowAboveTheList)
{
    struct Case {
        const char* name;
        ChatBannerInputs in;
        QList<ChatBannerChoice> out;
    };
    // Each case fills in just the inputs it needs; the rest keep their defaults of absent or not
    // dismissed. The pairs sit on both sides of a rule: 499.99 shows the credits banner and 500
    // does not, and an HTTP 402 is dropped at -1 but kept at 20. The last two show the prefix
    // removed before the text is returned or compared.
    const QList<Case> cases{
        {"error", {.error = "boom"}, {{Kind::error, "boom"}}},
        {"closed error", {.error = "boom", .errorDismissed = true}, {}},
        {"used up", {.balance = 0.0}, {{Kind::credits, {}}}},
        {"402 while used up", {.error = "HTTP 402 Payment Required", .balance = -1.0}, {{Kind::credits, {}}}},
        {"402 with credits left", {.error = "HTTP 402", .balance = 20.0}, {{Kind::error, "HTTP 402"}, {Kind::credits, {}}}},
        {"just below 500", {.balance = 499.99}, {{Kind::credits, {}}}},
        {"500", {.balance = 500.0}, {}},
        {"closed at this balance", {.balance = 120.0, .dismissedBalance = 120.0}, {}},
        {"closed at another balance", {.balance = 80.0, .dismissedBalance = 120.0}, {{Kind::credits, {}}}},
        {"small fast model", {.smallFastError = "Bad state: no key"}, {{Kind::smallFastError, "no key"}}},
        {"closed small fast model", {.smallFastError = "Bad state: no key", .dismissedSmallFastError = "no key"}, {}},
    };
    for (const Case& k : cases)
        EXPECT_EQ(visibleChatBanners(k.in), k.out) << k.name;
}

TEST_F(ChatLinesTest, CreditBannersTellUsedUpFromLow)
{
    int closed = 0;
    ChatBanner* low = makeCreditsBanner(1234.5, [&] { ++closed; });
    EXPECT_EQ(low->color(), AppColors::warningAmber);
    // Just the start is compared, because the drawn text of a banner also includes its Close
    // button.
    EXPECT_TRUE(shown(low).startsWith("Only 1,234.50 credits left; top up soon"));
    ChatBanner* out = makeCreditsBanner(0, [&] { ++closed; });
    EXPECT_EQ(out->color(), AppColors::danger);
    EXPECT_TRUE(shown(out).contains("Credits are used up"));
    auto win = makeWindow();
    ChatBanner* error = makeErrorBanner({.sentence = "stream ended"}, [&] { ++closed; });
    // The banner is made without a parent; giving it the window ensures that it is deleted with
    // it.
    error->setParent(win.get());
    error->findChild<QAbstractButton*>("chat-banner-close")->click();
    // All three banners share the counter, so 1 shows that building and drawing the credit banners
    // did not run their callbacks.
    EXPECT_EQ(closed, 1);
    // Amounts are rounded to two decimals with thousands separators. -0.001 rounds to zero and
    // must lose its minus sign, while -12.5 keeps it.
    const std::pair<double, const char*> amounts[] = {{0, "0.00"}, {499.99, "499.99"}, {1234567.891, "1,234,567.89"}, {-0.001, "0.00"}, {-12.5, "-12.50"}};
    for (const auto& [amount, text] : amounts)
        EXPECT_EQ(formatCredits(amount), text);
}

// An error reads as a sentence in the interface language: a reason from below (a thrown text
// such as "Not authenticated.") is the detail under it, and a missing model leads to the model
// settings, clicked as the user does.
TEST_F(ChatLinesTest, AnErrorIsASentenceOfOursWithTheRawReasonBeneath)
{
    // The shipped catalogs tell our sentences from a reason from below.
    const std::shared_ptr<void> restore = chineseUntilDone();
    struct Case {
        const char* locale;
        ChatError error;
        ChatErrorShown shown;
    };
    // A reason that is not one of the app's own sentences gives the general sentence plus the raw
    // text as detail, the same in both languages. "The conversation was closed." is a known
    // sentence, so it is translated and leaves no detail. The missing model is the case that also
    // asks for the settings button.
    const Case cases[] = {
        {I18n::english, std::make_exception_ptr(ChatServiceUnavailableException("Not authenticated.")),
         {.sentence = "The reply could not be completed.", .detail = "Not authenticated."}},
        {I18n::chinese, std::make_exception_ptr(ChatServiceUnavailableException("Not authenticated.")),
         {.sentence = QString::fromUtf8("回复未能完成。"), .detail = "Not authenticated."}},
        {I18n::chinese, std::make_exception_ptr(std::runtime_error("The conversation was closed.")), {.sentence = QString::fromUtf8("对话已关闭。")}},
        {I18n::english, ChatError(QStringLiteral("HTTP 500: upstream")), {.sentence = "The reply could not be completed.", .detail = "HTTP 500: upstream"}},
        {I18n::chinese, std::make_exception_ptr(NoChatModelError()),
         {.sentence = QString::fromUtf8("尚未选择可用于聊天的模型。请打开设置选择一个模型。"), .opensModelSettings = true}},
    };
    for (const Case& c : cases) {
        // The locale must be set before chatErrorShown, which picks the sentence in the current
        // language.
        I18n::setLocale(QString::fromLatin1(c.locale));
        const ChatErrorShown got = chatErrorShown(c.error);
        EXPECT_EQ(got.sentence, c.shown.sentence) << c.locale;
        EXPECT_EQ(got.detail, c.shown.detail) << c.locale;
        EXPECT_EQ(got.opensModelSettings, c.shown.opensModelSettings) << c.locale;
    }

    I18n::setLocale(QString::fromLatin1(I18n::english));
    ChatBanner* raw = makeErrorBanner(chatErrorShown(std::make_exception_ptr(ChatServiceUnavailableException("Not authenticated."))), [] {});
    const QString text = shown(raw);
    EXPECT_TRUE(text.contains("The reply could not be completed.")) << text.toStdString();
    EXPECT_TRUE(text.contains("Not authenticated.")) << text.toStdString();
    // This error does not open the model settings, so the button must not exist at all.
    EXPECT_EQ(raw->findChild<QWidget*>("chat-banner-settings"), nullptr);

    PageBuilder blank = [](const RouteState&) -> QWidget* { return new QWidget; };
    AppRouter router({{QStringLiteral("/"), std::nullopt, blank}, {QStringLiteral("/settings/models"), std::nullopt, blank}}, nullptr);
    router.go(QStringLiteral("/"));
    // The button's callback finds its router through rootNavigator(), so the router has to be
    // registered before the click.
    setRootNavigator(&router);
    // A shared_ptr runs its deleter even for a null pointer, so this clears the root navigator on
    // every way out, including a failed ASSERT. Being declared after the router, it is destroyed
    // first, and no dangling pointer to the router remains.
    const std::shared_ptr<void> unset(nullptr, [](void*) { setRootNavigator(nullptr); });
    ChatBanner* noModel = makeErrorBanner(chatErrorShown(std::make_exception_ptr(NoChatModelError())), [] {});
    // The 1000 px width leaves room for the sentence on one line, so a wrap cannot split "Open
    // Settings".
    EXPECT_TRUE(shown(noModel, 1000).contains("Open Settings")) << drawnText(noModel).toStdString();
    auto* settings = noModel->findChild<QAbstractButton*>("chat-banner-settings");
    ASSERT_NE(settings, nullptr);
    QTest::mouseClick(settings, Qt::LeftButton);
    // The route changes from a zero-delay timer after the click, so the event loop has to run
    // before the location can be checked.
    EXPECT_TRUE(waitUntil([&] { return router.location() == QStringLiteral("/settings/models"); })) << router.location().toStdString();
}

TEST(PersonaSelectorTest, ACurrentPersonaSwitchedOffIsStillOfferedFirst)
{
    // resolvePersonas reads the global registry, which must be filled first.
    PersonaRegistry::registerBuiltIns();
    auto ids = [](const QList<PersonaPtr>& ps) {
        QStringList out;
        for (const PersonaPtr& p : ps)
            out << p->id();
        return out;
    };
    // Cooking is current but not enabled, so it leads the list. In the next case dev is enabled
    // and keeps its registry place after general, without a second entry. The unknown id in the
    // last case adds nothing.
    EXPECT_EQ(ids(PersonaMenuButton::resolvePersonas("cooking", {"dev"})), (QStringList{"cooking", "general", "dev"}));
    EXPECT_EQ(ids(PersonaMenuButton::resolvePersonas("dev", {"dev"})), (QStringList{"general", "dev"}));
    EXPECT_EQ(ids(PersonaMenuButton::resolvePersonas("no-such", {"office"})), (QStringList{"general", "office"}));
}

TEST(MeasuredExtentTest, AnUnchangedHeightLeavesTheCacheAlone)
{
    QMap<int, double> cache;
    EXPECT_TRUE(storeMeasuredExtent(cache, 3, 40));
    // A difference of exactly 0.5 still counts as unchanged. The cache therefore keeps 40, and the
    // 41 that follows is measured against 40.
    EXPECT_FALSE(storeMeasuredExtent(cache, 3, 40.5));
    EXPECT_TRUE(storeMeasuredExtent(cache, 3, 41));
    EXPECT_EQ(cache.value(3), 41);
    QList<std::pair<int, double>> reports;
    auto win = makeWindow(300, 200);
    auto* child = new QWidget;
    child->setFixedHeight(57);
    auto* m = new MeasuredExtent(7, [&](int i, double h) { reports.append({i, h}); }, child, win.get());
    m->show();
    // adjustSize brings the wrapper to its child's fixed height of 57, and the resize that follows
    // triggers the report.
    m->adjustSize();
    QCoreApplication::processEvents();
    ASSERT_FALSE(reports.isEmpty());
    // Earlier layout passes may report other heights, so the last report is the one compared. The
    // index 7 is handed back unchanged.
    EXPECT_EQ(reports.last(), std::make_pair(7, 57.0));
}

} // namespace
