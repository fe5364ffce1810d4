/*
 * Shows the controller's pending MCP elicitation, which is either a form to fill out or a web page
 * to visit. Each change signal leads to rebuild, which takes the new state into pending_ and
 * replaces body_ as a whole. The buttons do not alter the card themselves: they tell the
 * controller, whose next state redraws it. The browser and the form dialog run in detached
 * coroutines, so the card does not wait for them.
 */
#include "app/dodedov_chat/cards/mcp_elicitation_card.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_glyph_view.h"
#include "app/components/mcp_elicitation_dialog.h"
#include "app/components/spinner_glyph.h"
#include "app/dodedov_chat/cards/chat_card_parts.h"
#include "platform/outside_text.h"
#include "utils/outside_text.h"
#include "utils/async/task.h"
#include "utils/i18n/i18n.h"
#include "utils/open_url.h"

#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtGui/QFontMetrics>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// The address is taken by value so that the coroutine owns it after the caller has returned.
Task<void> openQuietly(QUrl url)
{
    try {
        co_await openUrlInSystemBrowser(std::move(url));
    } catch (...) {
        // The controller already has the user's confirmation; a refused link changes nothing.
    }
}

// The QPointer turns null if the card is destroyed before this runs, and then no dialog opens. The
// other two are held by value, so they do not depend on the card either.
Task<void> showForm(QPointer<QWidget> context, McpPendingElicitationPtr pending,
                    std::shared_ptr<McpElicitationController> controller)
{
    if (context)
        co_await McpElicitationDialog::show(context, std::move(pending), std::move(controller));
}

} // namespace

McpElicitationCard::McpElicitationCard(std::shared_ptr<McpElicitationController> controller, QWidget* parent)
    : QFrame(parent), controller_(std::move(controller))
{
    setObjectName(QStringLiteral("mcp-elicitation-card"));
    setStyleSheet(QStringLiteral("QFrame#mcp-elicitation-card { background: rgba(229,229,229,128); border: 1px solid #DADCE0; "
                                 "border-radius: 12px; }"));
    // Its own height in the column, never the column's spare room.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(14, 12, 14, 10);
    // With this as the receiver, Qt drops the connection when the card is destroyed.
    connect(controller_.get(), &McpElicitationController::changed, this, &McpElicitationCard::rebuild);
    // An elicitation may already be pending when the card is made, and no signal would announce
    // it; with none pending, this hides the card.
    rebuild();
}

// Empty when nothing is pending. Every mode other than url gets the form title, in line with how
// rebuild picks the buttons.
QString McpElicitationCard::titleText() const
{
    if (!pending_)
        return {};
    return pending_->mode == McpElicitationMode::url ? I(QStringLiteral("Complete an action on a web page")) : I(QStringLiteral("Fill out a form"));
}

// Empty in form mode and for a missing or empty address. rebuild relies on this to leave out both
// the host line and the link.
QString McpElicitationCard::urlText() const
{
    if (!pending_ || pending_->mode != McpElicitationMode::url || !pending_->url || pending_->url->isEmpty())
        return {};
    return *pending_->url;
}

// True between the link being reported as opened and the elicitation ending. It reads pending_, so
// it changes when rebuild takes up a new state and not at the moment of the click.
bool McpElicitationCard::isWaiting() const
{
    return pending_ && pending_->mode == McpElicitationMode::url && pending_->opened;
}

// These are the labels as drawn, in the interface language, and they are what press() expects. The
// list is empty when nothing is pending.
QStringList McpElicitationCard::actionLabels() const
{
    QStringList out;
    if (body_)
        for (AppActionButton* b : body_->findChildren<AppActionButton*>())
            out << b->text();
    return out;
}

bool McpElicitationCard::press(const QString& label)
{
    if (!body_)
        return false;
    for (AppActionButton* b : body_->findChildren<AppActionButton*>())
        if (b->text() == label) {
            // Nothing touches b or the list after the click, because the action can lead to a
            // rebuild that deletes body_ and the buttons in it.
            b->click();
            return true;
        }
    return false;
}

void McpElicitationCard::openLink()
{
    if (!pending_ || !pending_->url || pending_->url->isEmpty())
        return;
    // The address is copied before the controller is told, since that call can bring a new state
    // and replace pending_.
    const QString url = *pending_->url;
    controller_->confirmUrlOpened();
    // Strict mode refuses a malformed address instead of repairing it. One without a scheme, such
    // as "example.com/form", parses as a relative path and is not handed to the browser either.
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty())
        return;
    spawnDetached(openQuietly(parsed), "elicitation link");
}

void McpElicitationCard::rebuild()
{
    McpPendingElicitationPtr next = controller_->state();
    // The comparison is by pointer. A signal for the same state object keeps the present widgets,
    // so a change such as opened turning true shows up only if the controller publishes a new
    // object.
    if (body_ && next == pending_)
        return;
    pending_ = std::move(next);
    // Deleting at once, not later, takes the old body out of the layout before the new one joins
    // it, and leaves no old buttons for actionLabels and press to find.
    delete body_;
    body_ = nullptr;
    // With nothing pending the card is hidden and body_ stays null, which the functions above test
    // for.
    setVisible(pending_ != nullptr);
    if (!pending_)
        return;

    body_ = new QWidget(this);
    layout()->addWidget(body_);
    auto* l = new QVBoxLayout(body_);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);

    const bool url = pending_->mode == McpElicitationMode::url;
    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    title->addWidget(new AppGlyphView(url ? AppGlyph::laptop : AppGlyph::note, 16, QColor::fromRgba(AppColors::primaryGreen)));
    QLabel* titleLabel = cardText(titleText(), 13, AppColors::ink, QFont::DemiBold);
    titleLabel->setObjectName(QStringLiteral("mcp-elicitation-title"));
    title->addWidget(titleLabel, 1);
    l->addLayout(title);

    // In URL mode the card is all the user sees before a sign-in page: it says who asks.
    QLabel* asker = cardText(I(QStringLiteral("Asked by the MCP server “{server}”"), {{QStringLiteral("server"), displayText(OutsideText(pending_->serverName))}}),
                             12, AppColors::ink);
    asker->setObjectName(QStringLiteral("mcp-elicitation-asker"));
    l->addWidget(asker);

    QLabel* message = cardText(displayText(OutsideText(pending_->message), OutsideLines::many), 13, AppColors::ink);
    message->setObjectName(QStringLiteral("mcp-elicitation-message"));
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    l->addWidget(message);

    if (!urlText().isEmpty()) {
        // The host the page is on, as the browser will read it: the address's own text can
        // spell another host before it (user info, look-alike slashes, bidi overrides).
        const QString host = QUrl(urlText()).host(QUrl::FullyEncoded);
        QLabel* where = cardText(I(QStringLiteral("Opens a page on {host}"), {{QStringLiteral("host"), displayText(OutsideText(host))}}), 12, AppColors::ink);
        where->setObjectName(QStringLiteral("mcp-elicitation-host"));
        l->addWidget(where);
        // Shown only: the link opens through "Open link", after the controller has been told.
        QLabel* link = cardText(QString(), 12, AppColors::primaryGreen);
        link->setObjectName(QStringLiteral("mcp-elicitation-url"));
        // Rich text is needed for the underline, which is why the address has to be escaped before
        // it goes between the tags.
        link->setTextFormat(Qt::RichText);
        const QFontMetrics fm(link->font());
        QString shown = displayText(OutsideText(urlText()));
        // The width allowed is 880 pixels, meant to fill two lines, and it goes with the height
        // limit set below.
        const int budget = 2 * 440;
        if (fm.horizontalAdvance(shown) > budget)
            shown = fm.elidedText(shown, Qt::ElideRight, budget);
        // Escaping comes after eliding. The other way round, the width would be measured on the
        // markup and the cut could split an entity such as &amp;.
        link->setText(QStringLiteral("<u>") + markupEscaped(shown) + QStringLiteral("</u>"));
        // With a line spacing of 16 this allows 34 pixels, which is two lines and a little room.
        link->setMaximumHeight(2 * fm.lineSpacing() + 2);
        link->setWordWrap(true);
        l->addWidget(link);
    }

    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    // The button actions capture this shared pointer and not the card, so the controller stays
    // alive for as long as an action holds it.
    std::shared_ptr<McpElicitationController> controller = controller_;
    auto add = [&](const QString& label, AppActionKind kind, std::function<void()> action) {
        auto* b = new AppActionButton(label, kind);
        b->onPressed(std::move(action));
        actions->addWidget(b);
    };
    if (isWaiting()) {
        actions->addWidget(new SpinnerGlyph(14, QColor::fromRgba(AppColors::slate)));
        QLabel* wait = cardText(I(QStringLiteral("Waiting for the web action to complete…")), 12, AppColors::slate);
        wait->setObjectName(QStringLiteral("mcp-elicitation-waiting"));
        actions->addWidget(wait, 1);
    }
    // The stretch pushes the buttons that follow to the right edge.
    actions->addStretch(1);
    if (!url) {
        // The dialog gets the elicitation this button was drawn for, even if pending_ has moved on
        // by the time the coroutine runs. The card itself is passed as a QPointer because it may
        // be gone by then.
        McpPendingElicitationPtr pending = pending_;
        QPointer<QWidget> self = this;
        add(I(QStringLiteral("Reject")), AppActionKind::text, [controller] { controller->cancel(); });
        add(I(QStringLiteral("Open form")), AppActionKind::primary,
            [self, pending, controller] { spawnDetached(showForm(self, pending, controller), "elicitation form"); });
    } else if (isWaiting()) {
        add(I(QStringLiteral("Skip")), AppActionKind::text, [controller] { controller->cancel(); });
        add(I(QStringLiteral("I'm done")), AppActionKind::primary, [controller] { controller->confirmUrlCompleted(); });
    } else {
        add(I(QStringLiteral("Reject")), AppActionKind::text, [controller] { controller->cancel(); });
        // Capturing this is enough here, since the button is a descendant of the card and is
        // destroyed with it.
        add(I(QStringLiteral("Open link")), AppActionKind::primary, [this] { openLink(); });
    }
    l->addLayout(actions);
}

} // namespace tallisk
