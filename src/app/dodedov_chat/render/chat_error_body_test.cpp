/*
 * Checks how an error turns into the category and texts of the chat's error card, and how a built
 * card behaves. The plain functions are tried first with fixed texts; then whole cards are built
 * on a StateContainer, read back through their accessors, clicked and switched between languages.
 * The interface language is static state that the tests share, so each test that switches to
 * Chinese puts English back when it ends.
 */
#include "app/dodedov_chat/render/chat_error_body.h"

#include "app/components/app_action_button.h"
#include "app/components/shown_texts_language.h"
#include "app/components/test_drawn_text.h"
#include "app/state/app_language.h"
#include "app/state/model_providers.h"
#include "services/api/model_catalog.h"
#include "tests/support/async_test.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtTest/QTest>

#include <gtest/gtest.h>

using namespace tallisk;

TEST(ChatErrorBodyText, ClassificationAndShownText)
{
    // The third text carries both a network mark and a key problem, which pins the order of the
    // checks. The lower-case texts repeat matching marks in another case and must fall through to
    // unknown, as must the empty text.
    const std::pair<const char*, ChatErrorCategory> cases[] = {
        {"SocketException: Connection refused (OS Error, errno = 111)", ChatErrorCategory::networkRestriction},
        {"HandshakeException: WRONG_VERSION_NUMBER", ChatErrorCategory::networkRestriction},
        {"SocketException but also API 密钥 missing", ChatErrorCategory::networkRestriction},
        {"socketexception lower case", ChatErrorCategory::unknown},
        {"自定义模型的 API 密钥 格式不正确", ChatErrorCategory::missingConfig},
        {"The API key of the custom model [mine] is missing or malformed.", ChatErrorCategory::missingConfig},
        {"key is REPLACE_KEY_HERE", ChatErrorCategory::missingConfig},
        {"key is replace_me", ChatErrorCategory::unknown},
        {"StateError: No model", ChatErrorCategory::unknown},
        {"", ChatErrorCategory::unknown},
    };
    for (const auto& [text, category] : cases)
        EXPECT_EQ(classifyChatError(QString::fromUtf8(text)), category) << text;

    // The prefix goes wherever it stands, not just at the front, while other error names stay part
    // of the text.
    EXPECT_EQ(displayedChatError(QStringLiteral("StateError: No model; StateError: again")), QStringLiteral("No model; again"));
    EXPECT_EQ(displayedChatError(QStringLiteral("ArgumentError: bad")), QStringLiteral("ArgumentError: bad"));
    const QString exact(240, QLatin1Char('e'));
    // The limit itself is still whole: 240 characters come back unchanged, and 241 become the
    // first 240 with an ellipsis.
    EXPECT_EQ(displayedNetworkError(exact), exact);
    EXPECT_EQ(displayedNetworkError(exact + QLatin1Char('!')), exact + QChar(0x2026));
}

// A mispriced catalog entry names the model, its part and the field, in the user's language,
// never the backend's table.
TEST(ChatErrorBodyText, AMispricedModelSaysWhichFieldItNeeds)
{
    test::runTask(AppLanguageStore::ensureInitialized());
    // A shared_ptr runs its deleter even when it holds null, so this restores English on every way
    // out of the test, a failed ASSERT included.
    const std::shared_ptr<void> english(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    // The price is the text "0" instead of the number 0, which is the mistake the expected
    // sentences describe.
    const Json row{{"id", "local"}, {"mode", "single"}, {"display_name", "local"},
                   {"children", {{"chat", {{"protocol", "openai_compat"}, {"base_url", "http://127.0.0.1:11434/v1"}, {"model", "llama3"},
                                           {"input_price_per_mtok", "0"}}}}}};
    // The exception is kept as thrown, so chatErrorText gets the catalog's own type to look into
    // and not a copy of its message.
    std::exception_ptr error;
    try {
        ModelCatalogRepository::builtinFromRow(row);
    } catch (...) {
        error = std::current_exception();
    }
    // Stops here if the row was accepted, as the calls below would otherwise work on a null
    // exception pointer.
    ASSERT_TRUE(error);
    const std::pair<const char*, const char*> cases[] = {
        {I18n::english, "The model \"local\" cannot be used: its \"chat\" entry needs \"input_price_per_mtok\" as a number (the price per million "
                        "tokens; 0 for a free model)."},
        {I18n::chinese, "模型“local”无法使用：它的“chat”配置需要数字字段“input_price_per_mtok”（每百万 token 的价格；免费模型填 0）。"},
    };
    // The error was thrown once, before either locale was set, so its sentence has to be put
    // together when chatErrorText is called.
    for (const auto& [locale, expected] : cases) {
        I18n::setLocale(QString::fromLatin1(locale));
        EXPECT_EQ(chatErrorText(error), QString::fromUtf8(expected)) << locale;
    }
    // The locale is still Chinese from the last round, which shows that a foreign reason passes
    // through untranslated.
    EXPECT_EQ(chatErrorText(std::make_exception_ptr(std::runtime_error("quota exceeded"))), QStringLiteral("quota exceeded"));
}

TEST(ChatErrorBodyTest, EachCardShowsItsTextsAndItsButtonActs)
{
    // The shipped catalogs tell our sentences from a reason from below.
    test::runTask(AppLanguageStore::ensureInitialized());
    I18n::setLocale(QString::fromLatin1(I18n::english));
    // The cards keep a reference to the container. It is declared before them, so they are
    // destroyed first.
    StateContainer container;
    int builds = 0;
    // Stands in for the real model lookup and counts its runs; the count is how the test sees a
    // retry.
    container.overrideWith(sessionModelProvider(QStringLiteral("c1")), [&builds](StateContainer&) {
        ++builds;
        return AsyncNotifier<std::optional<AiModel>>(AsyncValue<std::optional<AiModel>>::data(std::nullopt));
    });
    container.read(sessionModelProvider(QStringLiteral("c1")));
    ASSERT_EQ(builds, 1);

    // 56 characters of message and 300 of filler make 356, well over the limit of the network
    // card, so its text must end in an ellipsis.
    const QString longError = QStringLiteral("SocketException: Failed host lookup: 'api.example.test' ") + QString(300, QLatin1Char('x'));
    ChatErrorBody network(container, longError, {});
    // The window is wider than kMaxCardWidth and is shown, so that the width check meets a card
    // that had room to grow past 480.
    network.resize(900, 700);
    network.show();
    EXPECT_EQ(network.titleText(), QStringLiteral("Network connection error"));
    EXPECT_EQ(network.contentText(), QStringLiteral("Original error: ") + longError.left(240) + QChar(0x2026));
    EXPECT_EQ(network.actionButton()->text(), QStringLiteral("Retry"));
    EXPECT_LE(network.card()->width(), ChatErrorBody::kMaxCardWidth);
    QTest::mouseClick(network.actionButton(), Qt::LeftButton);
    // Reading again lets a provider that rebuilds on demand run. The count reaches 2 if the click
    // dropped the state built by the first read.
    container.read(sessionModelProvider(QStringLiteral("c1")));
    EXPECT_EQ(builds, 2) << "retry resolves the model again";

    int opened = 0;
    // Carries a prefix to be dropped and a Chinese reason that has to stay as it is under the
    // English title.
    ChatErrorBody config(container, QStringLiteral("StateError: 自定义模型的 API 密钥 缺失"), [&] { ++opened; });
    config.show();
    EXPECT_EQ(config.titleText(), QStringLiteral("Model configuration required"));
    EXPECT_EQ(config.contentText(), QStringLiteral("自定义模型的 API 密钥 缺失"));
    EXPECT_EQ(config.actionButton()->text(), QStringLiteral("Configure API key"));
    QTest::mouseClick(config.actionButton(), Qt::LeftButton);
    EXPECT_EQ(opened, 1);

    // A reason from below is the detail under a sentence of ours; a sentence of ours stands alone.
    ChatErrorBody other(container, QStringLiteral("StateError: quota exceeded"), {});
    EXPECT_EQ(other.titleText(), QStringLiteral("Service error"));
    EXPECT_EQ(other.contentText(), QStringLiteral("The model for this conversation could not be set up."));
    EXPECT_EQ(other.detailText(), QStringLiteral("Original error: quota exceeded"));
    ChatErrorBody own(container, QStringLiteral("The conversation was closed."), {});
    EXPECT_EQ(own.contentText(), QStringLiteral("The conversation was closed."));
    EXPECT_EQ(own.detailText(), QString());
    container.dispose();
}

TEST(ChatErrorBodyTest, TheCardsInChinese)
{
    test::runTask(AppLanguageStore::ensureInitialized());
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    const std::shared_ptr<void> english(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    StateContainer container;
    ChatErrorBody network(container, QStringLiteral("SocketException: Connection reset"), {});
    EXPECT_EQ(network.titleText(), QString::fromUtf8("网络连接错误"));
    EXPECT_EQ(network.contentText(), QString::fromUtf8("原始错误：SocketException: Connection reset"));
    EXPECT_EQ(network.actionButton()->text(), QString::fromUtf8("重试"));
    // This hint is in neither the title nor the content, so it is looked for in the text the card
    // draws.
    EXPECT_TRUE(test::drawnText(&network).contains(QString::fromUtf8("无法连接到模型服务")));
    ChatErrorBody config(container, QStringLiteral("REPLACE_ME"), {});
    EXPECT_EQ(config.titleText(), QString::fromUtf8("需要配置模型"));
    EXPECT_EQ(config.actionButton()->text(), QString::fromUtf8("配置 API 密钥"));
    ChatErrorBody other(container, QStringLiteral("Not authenticated"), {});
    EXPECT_EQ(other.titleText(), QString::fromUtf8("服务错误"));
    EXPECT_EQ(other.contentText(), QString::fromUtf8("无法为此对话设置模型。"));
    EXPECT_EQ(other.detailText(), QString::fromUtf8("原始错误：Not authenticated"));
    // The model clients' own prefix is ours to say; the service's words stay as they came.
    ChatErrorBody http(container, QStringLiteral("LLM HTTP 500: upstream exploded"), {});
    // The prefix is taken apart: the status 500 moves into the translated sentence, and what
    // follows the colon is kept word for word.
    EXPECT_EQ(http.detailText(), QString::fromUtf8("原始错误：模型服务返回 HTTP 500：upstream exploded"));
    ChatErrorBody protocol(container, QStringLiteral("LLM Protocol: missing choices"), {});
    EXPECT_EQ(protocol.detailText(), QString::fromUtf8("原始错误：模型服务的回复不符合其协议：missing choices"));
    container.dispose();
}

// A card shown while the language changes reads in the new one, its reason's sentence included.
TEST(ChatErrorBodyTest, AShownCardTakesUpANewLanguage)
{
    test::runTask(AppLanguageStore::ensureInitialized());
    const std::shared_ptr<void> english(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    followInterfaceLanguageInShownScreens();
    StateContainer container;
    ChatErrorBody card(container, QStringLiteral("LLM HTTP 502: bad gateway"), {});
    EXPECT_EQ(card.detailText(), QStringLiteral("Original error: The model service answered HTTP 502: bad gateway"));
    // Nothing touches the card and no event loop is run between the switch and the checks, so the
    // new texts must be in place by the time they are read.
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    EXPECT_EQ(card.titleText(), QString::fromUtf8("服务错误"));
    EXPECT_EQ(card.contentText(), QString::fromUtf8("无法为此对话设置模型。"));
    EXPECT_EQ(card.detailText(), QString::fromUtf8("原始错误：模型服务返回 HTTP 502：bad gateway"));
    EXPECT_EQ(card.actionButton()->text(), QString::fromUtf8("重试"));
    // Going back must give the very first text again, which works if the sentence is made from the
    // original error and not from the Chinese wording on the card.
    I18n::setLocale(QString::fromLatin1(I18n::english));
    EXPECT_EQ(card.detailText(), QStringLiteral("Original error: The model service answered HTTP 502: bad gateway"));
    container.dispose();
}
