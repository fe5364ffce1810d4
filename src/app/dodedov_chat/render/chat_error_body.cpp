/*
 * Turns a chat error into text and shows it on a card with one action. chatErrorText makes a text
 * from an exception; the widget takes an error text, classifies it by the phrases in it, and lets
 * the category choose colour, title, body and button. Missing configuration leads to the settings
 * callback; the other two categories lead to retry, which invalidates the live model providers in
 * the container.
 */
#include "app/dodedov_chat/render/chat_error_body.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/chat_session/chat_state.h"
#include "app/components/app_label.h"
#include "app/state/model_providers.h"
#include "services/api/model_catalog.h"
#include "utils/exception_text.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtGui/QFontDatabase>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// Only marked for translation here; the lookup happens when a card is built, so the language in
// force then is used.
const QString kNetworkHelp = I18N_NOOP(QStringLiteral(
    "Cannot connect to the model service. This is usually a network problem rather than an API key issue. Possible causes:\n"
    "· Security software or a firewall blocked outbound requests\n"
    "· A proxy or endpoint security product interfered with the TLS handshake\n"
    "· The VPN is off, is not routing all traffic, or the proxy is disabled\n"
    "· The network cannot resolve or reach the service domain\n\n"
    "Try another connection (turn off the VPN, switch Wi-Fi, or use a mobile hotspot), then select \"Retry\"."));

constexpr QRgb kOrange = 0xFFF97316;

} // namespace

// The first match wins, and the network phrases are tried first: a text with both "Connection
// refused" and "API key" gives networkRestriction. Matching is case-sensitive, so "connection
// refused" alone gives unknown.
ChatErrorCategory classifyChatError(const QString& errorText)
{
    static const QStringList network = {
        QStringLiteral("HandshakeException"), QStringLiteral("WRONG_VERSION_NUMBER"), QStringLiteral("Failed host lookup"),
        QStringLiteral("Connection reset"),   QStringLiteral("Connection closed"),    QStringLiteral("Connection refused"),
        QStringLiteral("SocketException"),    QStringLiteral("errno = 54"),           QStringLiteral("TLS handshake"),
    };
    // A missing key reads "API 密钥" in Chinese and "API key" in English.
    static const QStringList config = {QStringLiteral("API 密钥"), QStringLiteral("API key"), QStringLiteral("REPLACE_KEY_HERE"),
                                       QStringLiteral("REPLACE_ME")};
    for (const QString& p : network)
        if (errorText.contains(p, Qt::CaseSensitive))
            return ChatErrorCategory::networkRestriction;
    // Some of these phrases are translated wording, so a change to that wording must be repeated
    // in the list, or the card falls back to the unknown category.
    for (const QString& p : config)
        if (errorText.contains(p, Qt::CaseSensitive))
            return ChatErrorCategory::missingConfig;
    return ChatErrorCategory::unknown;
}

QString chatErrorText(const std::exception_ptr& error)
{
    // Rethrowing is the way to reach the type behind an exception_ptr. A null pointer throws
    // nothing, and any other type is swallowed by the second handler; both then go on to
    // exceptionText.
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const ModelCatalogPriceError& e) {
        return I(QStringLiteral("The model \"{model}\" cannot be used: its \"{part}\" entry needs \"{field}\" as a number (the price per million "
                                "tokens; 0 for a free model)."),
                 {{QStringLiteral("model"), e.rowId}, {QStringLiteral("part"), e.childKey}, {QStringLiteral("field"), e.priceKey}});
    } catch (...) {
    }
    return exceptionText(error);
}

QString displayedChatError(const QString& errorText)
{
    QString shown = errorText;
    // Takes out each occurrence, not just a leading one: "StateError: no model" becomes "no
    // model".
    return shown.remove(QStringLiteral("StateError: "));
}

QString displayedNetworkError(const QString& errorText)
{
    // A text of 240 characters passes unchanged; one of 241 becomes its first 240 and an ellipsis.
    return errorText.size() <= 240 ? errorText : errorText.left(240) + QChar(0x2026);
}

ChatErrorBody::ChatErrorBody(StateContainer& container, QString errorText, std::function<void()> openSettings, QWidget* parent)
    : QScrollArea(parent), container_(container), category_(classifyChatError(errorText))
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget;
    auto* centre = new QHBoxLayout(page);
    centre->setContentsMargins(16, 24, 16, 24);

    const bool network = category_ == ChatErrorCategory::networkRestriction;
    // Orange is kept for network trouble; both other categories use the danger colour.
    const QColor tone = AppColors::color(network ? kOrange : AppColors::danger);
    auto* card = new QFrame;
    card_ = card;
    card->setObjectName(QStringLiteral("chatErrorCard"));
    card->setMaximumWidth(kMaxCardWidth);
    card->setStyleSheet(QStringLiteral("#chatErrorCard { background: white; border: 1px solid %1; border-radius: 12px; }").arg(tone.name()));
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(20, 20, 20, 20);
    col->setSpacing(12);
    auto* header = new QHBoxLayout();
    header->setSpacing(12);
    header->addWidget(appLabel(network ? QStringLiteral("⚠") : QStringLiteral("⨯"), 28, tone));
    const QString title = network                                       ? I(QStringLiteral("Network connection error"))
                          : category_ == ChatErrorCategory::missingConfig ? I(QStringLiteral("Model configuration required"))
                                                                          : I(QStringLiteral("Service error"));
    title_ = appLabel(title, 18, QColor::fromRgba(0xFF4E5067), QFont::Bold);
    header->addWidget(title_, 1);
    col->addLayout(header);
    if (network) {
        QLabel* help = appLabel(I(kNetworkHelp), 13, AppColors::color(AppColors::slate));
        help->setWordWrap(true);
        col->addWidget(help);
        // The shortened original goes into content_ here, not detail_, so detailText() stays empty
        // for network errors.
        content_ = appLabel(I(QStringLiteral("Original error: {error}"), {{QStringLiteral("error"), displayedNetworkError(errorText)}}), 11, AppColors::color(AppColors::slate));
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPixelSize(11);
        content_->setFont(mono);
    } else if (category_ == ChatErrorCategory::missingConfig) {
        content_ = appLabel(displayedChatError(errorText), 13, AppColors::color(AppColors::slate));
    } else {
        // A reason from below reads under a sentence of ours; one of our own sentences stands alone.
        const QString raw = displayedChatError(errorText);
        // An empty detail means the sentence can stand for the whole error. Otherwise the detail
        // is shown under a general sentence, and shown.sentence is not used.
        const ChatErrorShown shown = chatErrorShown(ChatError(raw));
        const bool own = shown.detail.isEmpty();
        content_ = appLabel(own ? shown.sentence : I(QStringLiteral("The model for this conversation could not be set up.")), 13,
                            AppColors::color(AppColors::slate));
        if (!own) {
            detail_ = appLabel(I(QStringLiteral("Original error: {error}"), {{QStringLiteral("error"), displayedNetworkError(shown.detail)}}), 11,
                               AppColors::color(AppColors::slate));
            QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            mono.setPixelSize(11);
            detail_->setFont(mono);
        }
    }
    // Error text may hold characters that look like markup, so it is shown as plain text. It can
    // be selected with the mouse for copying.
    content_->setWordWrap(true);
    content_->setTextFormat(Qt::PlainText);
    content_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(content_);
    if (detail_) {
        detail_->setWordWrap(true);
        detail_->setTextFormat(Qt::PlainText);
        detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        col->addWidget(detail_);
    }
    if (category_ == ChatErrorCategory::missingConfig) {
        action_ = new AppActionButton(I(QStringLiteral("Configure API key")), AppActionKind::primary);
        action_->setIcon(AppGlyph::key);
        // The callback is copied into the handler, since the constructor's argument is gone by the
        // time the button is pressed. With an empty callback the press does nothing.
        action_->onPressed([openSettings] {
            if (openSettings)
                openSettings();
        });
    } else {
        action_ = new AppActionButton(I(QStringLiteral("Retry")), AppActionKind::primary);
        action_->setIcon(AppGlyph::refresh);
        action_->onPressed([this] { retry(); });
    }
    // Follows the card's colour: set for everything but network trouble, the Configure button
    // included.
    action_->setDestructive(!network);
    col->addWidget(action_);
    // With factors 1, 100 and 1 the card takes nearly the full width until it reaches
    // kMaxCardWidth; the two stretches then share what is left, which centres it.
    centre->addStretch(1);
    centre->addWidget(card, 100, Qt::AlignTop);
    centre->addStretch(1);
    setWidget(page);
}

QString ChatErrorBody::titleText() const { return title_->text(); }

QString ChatErrorBody::contentText() const { return content_->text(); }

// Only an unknown error with a separate detail has this label.
QString ChatErrorBody::detailText() const { return detail_ ? detail_->text() : QString(); }

void ChatErrorBody::retry()
{
    // Every conversation's model is resolved again; the page replaces this body on success.
    for (const QString& key : sessionModelProvider.liveKeys())
        container_.invalidate(sessionModelProvider(key));
}

} // namespace tallisk
