/*
 * Builds the small text lines, banners and selectors placed around the chat rows, and decides
 * which banners are due. visibleChatBanners turns errors, balance and dismissals into an ordered
 * list of choices, and the make functions build error and credits banners out of ChatBanner. The
 * text views share one label helper for size, colour and wrapping. Row heights take a separate
 * path: MeasuredExtent reports them through a callback, and storeMeasuredExtent filters out
 * changes too small to matter.
 */
#include "app/dodedov_chat/chat_banners.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_select.h"
#include "app/chat_session/chat_state.h"
#include "app/router/app_routes.h"
#include "app/state/credits_providers.h"
#include "platform/outside_text.h"
#include "query_engine/personas.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"

#include <QtCore/QTimer>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace tallisk {

namespace {

// Makes a wrapping label in a pixel size and colour. The 12 px size also gets 0.2 px of letter
// spacing; other sizes get none.
QLabel* line(const QString& text, int px, QRgb color, QFont::Weight weight = QFont::Normal)
{
    auto* l = plainLabel(text);
    QFont f = l->font();
    f.setPixelSize(px);
    f.setWeight(weight);
    f.setLetterSpacing(QFont::AbsoluteSpacing, px == 12 ? 0.2 : 0);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, QColor::fromRgba(color));
    l->setPalette(p);
    // Error reasons and recaps pass through here, so anything that looks like markup must be shown
    // literally.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    return l;
}

QWidget* rule()
{
    auto* r = new QWidget;
    r->setFixedHeight(1);
    // A plain QWidget does not paint its palette's Window colour unless auto-fill is on.
    r->setAutoFillBackground(true);
    QPalette p = r->palette();
    p.setColor(QPalette::Window, QColor::fromRgba(AppColors::hairline));
    r->setPalette(p);
    return r;
}

// Gives owner a layout holding just this label, so owner must not have a layout yet. The label
// becomes a child of owner.
QWidget* centred(QWidget* owner, QLabel* label, int horizontal, int vertical)
{
    label->setAlignment(Qt::AlignHCenter);
    auto* l = new QVBoxLayout(owner);
    l->setContentsMargins(horizontal, vertical, horizontal, vertical);
    l->addWidget(label);
    return owner;
}

} // namespace

CompactBoundaryDivider::CompactBoundaryDivider(QWidget* parent) : QWidget(parent)
{
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(0, 16, 0, 16);
    l->setSpacing(8);
    l->addWidget(rule(), 1, Qt::AlignVCenter);
    QLabel* t = line(I("Conversation compacted"), 12, AppColors::muted);
    // Wrapping is off so that the label keeps to one line and the two stretching rules share the
    // remaining width.
    t->setWordWrap(false);
    l->addWidget(t);
    l->addWidget(rule(), 1, Qt::AlignVCenter);
}

// Saved and Improved use complete phrases through ICount, with the singular and plural given
// separately. Another verb is joined to the count as it stands: "Consolidated" with 2 gives
// "Consolidated 2 memories". A count of 0 takes the plural in that branch.
QString MemorySavedLine::text(const QString& verb, int count)
{
    if (verb == u"Saved")
        return ICount(count, QStringLiteral("Saved 1 memory"), QStringLiteral("Saved {count} memories"));
    if (verb == u"Improved")
        return ICount(count, QStringLiteral("Improved 1 memory"), QStringLiteral("Improved {count} memories"));
    return verb + QStringLiteral(" ") + (count == 1 ? QStringLiteral("1 memory") : QString::number(count) + QStringLiteral(" memories"));
}

MemorySavedLine::MemorySavedLine(const QString& verb, int count, QWidget* parent) : QWidget(parent)
{
    centred(this, line(text(verb, count), 12, AppColors::muted), 0, 8);
}

AwaySummaryLine::AwaySummaryLine(const QString& text, QWidget* parent) : QWidget(parent)
{
    centred(this, line(text, 12, AppColors::muted), 32, 12);
}

ChatBanner::ChatBanner(AppGlyph icon, QRgb color, const QString& text, std::function<void()> onClose, QWidget* parent)
    : QWidget(parent), color_(color)
{
    setObjectName(QStringLiteral("chat-banner"));
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(12, 6, 12, 6);
    l->setSpacing(8);
    // Top alignment keeps the icon beside the first line when the text wraps or a detail is added.
    l->addWidget(new AppGlyphView(icon, 18, QColor::fromRgba(color)), 0, Qt::AlignTop);
    QLabel* t = line(text, 13, color);
    t->setObjectName(QStringLiteral("chat-banner-text"));
    t->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The text sits in a column of its own so that setDetail can add lines under it without
    // touching the row.
    texts_ = new QVBoxLayout;
    texts_->setSpacing(2);
    texts_->addWidget(t);
    l->addLayout(texts_, 1);
    row_ = l;
    auto* close = new AppActionButton(I("Close"), AppActionKind::text);
    close->setObjectName(QStringLiteral("chat-banner-close"));
    close->onPressed(std::move(onClose));
    l->addWidget(close);
}

// Appends a label on each call and does not replace an earlier one, so call it once per banner for
// a single detail.
void ChatBanner::setDetail(const QString& detail)
{
    QLabel* d = line(detail, 12, AppColors::slate);
    d->setObjectName(QStringLiteral("chat-banner-detail"));
    d->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts_->addWidget(d);
}

void ChatBanner::addAction(const QString& label, const QString& objectName, std::function<void()> onPressed)
{
    auto* action = new AppActionButton(label, AppActionKind::secondary);
    action->setObjectName(objectName);
    action->onPressed(std::move(onPressed));
    // Close is the last item in the row, so count() - 1 is its index and inserting there pushes it
    // right. The first action goes from icon, texts, Close (3 items) to index 2; a second one
    // lands between the first and Close.
    row_->insertWidget(row_->count() - 1, action);
}

void ChatBanner::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), AppColors::color(color_, 0.08));
}

ChatBanner* makeErrorBanner(const ChatErrorShown& error, std::function<void()> onClose)
{
    auto* banner = new ChatBanner(AppGlyph::errorCircle, AppColors::danger, error.sentence, std::move(onClose));
    // An empty detail adds no label, which would otherwise leave a blank line under the sentence.
    if (!error.detail.isEmpty())
        banner->setDetail(error.detail);
    if (error.opensModelSettings)
        banner->addAction(I("Settings"), QStringLiteral("chat-banner-settings"), [] {
            // After the click: the settings route replaces the page that holds this banner.
            QTimer::singleShot(0, [] {
                if (AppRouter* router = rootNavigator())
                    openModelSettings(*router);
            });
        });
    return banner;
}

ChatBanner* makeCreditsBanner(double balance, std::function<void()> onClose)
{
    // Zero and below count as used up, the same limit visibleChatBanners applies when it drops an
    // HTTP 402 error.
    if (balance <= 0)
        return new ChatBanner(AppGlyph::infoCircle, AppColors::danger, I("Credits are used up; built-in models are temporarily unavailable"),
                              std::move(onClose));
    return new ChatBanner(AppGlyph::infoCircle, AppColors::warningAmber,
                          I("Only {amount} credits left; top up soon", {{"amount", formatCredits(balance)}}), std::move(onClose));
}

// The append order is the display order: error, credits, then the small fast model's error. Each
// is judged on its own, so several can show at once.
QList<ChatBannerChoice> visibleChatBanners(const ChatBannerInputs& in)
{
    QList<ChatBannerChoice> out;
    // An unknown balance does not count as used up, so an HTTP 402 error still shows in that case.
    const bool usedUp = in.balance && *in.balance <= 0;
    // The used-up banner already says what an HTTP 402 means.
    if (in.error && !in.errorDismissed && !(usedUp && in.error->contains(QStringLiteral("HTTP 402"))))
        out.append({ChatBannerChoice::Kind::error, *in.error});
    // Closing the banner holds for that exact balance. Dismissed at 120 it stays hidden at 120 but
    // returns at 80. With nothing dismissed, the empty optional differs from a known balance and
    // the banner shows.
    if (in.balance && (*in.balance <= 0 || *in.balance < 500) && in.dismissedBalance != in.balance)
        out.append({ChatBannerChoice::Kind::credits, {}});
    if (in.smallFastError) {
        QString text = *in.smallFastError;
        // The prefix is 11 characters long, so "Bad state: no key" becomes "no key".
        if (text.startsWith(QStringLiteral("Bad state: ")))
            text = text.mid(11);
        // The comparison uses the stripped text, so a dismissal has to store the text of the
        // choice and not the raw error.
        if (in.dismissedSmallFastError != text)
            out.append({ChatBannerChoice::Kind::smallFastError, text});
    }
    return out;
}

// Lists the personas in registry order, whatever the order of the enabled ids. A current persona
// that the filter below would leave out is put first, so the selector can still show it. An id the
// registry does not know adds nothing.
QList<PersonaPtr> PersonaMenuButton::resolvePersonas(const QString& currentPersonaId, const QStringList& enabledPersonaIds)
{
    QList<PersonaPtr> out;
    const PersonaPtr current = PersonaRegistry::get(currentPersonaId);
    if (current) {
        // This must match the filter of the loop below: if the two differ, the current persona
        // could appear twice or not at all.
        const bool offered = current->id() == u"general" || current->alwaysEnabled() || enabledPersonaIds.contains(current->id());
        if (!offered)
            out << current;
    }
    for (const PersonaPtr& p : PersonaRegistry::all())
        if (p->alwaysEnabled() || p->id() == u"general" || enabledPersonaIds.contains(p->id()))
            out << p;
    return out;
}

PersonaMenuButton::PersonaMenuButton(QString currentPersonaId, QStringList enabledPersonaIds, std::function<void(const QString&)> onSelected,
                                     QWidget* parent)
    : QWidget(parent)
{
    AppSelect::Options o;
    o.value = currentPersonaId;
    for (const PersonaPtr& p : resolvePersonas(currentPersonaId, enabledPersonaIds))
        o.options.append({p->id(), p->displayName(), {}, false});
    o.width = 140;
    o.height = 34;
    o.verticalPadding = 4;
    o.appearance = AppSelectAppearance::outlined;
    o.menuAlignment = AppSelectMenuAlignment::right;
    auto* select = new AppSelect(o, this);
    select->setObjectName(QStringLiteral("persona-select"));
    // An empty id is dropped, and an empty callback is allowed.
    connect(select, &AppSelect::changed, this, [onSelected = std::move(onSelected)](const QVariant& v) {
        const QString id = v.toString();
        if (!id.isEmpty() && onSelected)
            onSelected(id);
    });
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(select);
}

MeasuredExtent::MeasuredExtent(int index, std::function<void(int, double)> onMeasured, QWidget* child, QWidget* parent)
    : QWidget(parent), index_(index), onMeasured_(std::move(onMeasured))
{
    // With zero margins the child fills this widget, so the wrapper's own height can stand for the
    // child's.
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(child);
}

void MeasuredExtent::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A height of 0 is not reported, as it would put a useless estimate in the row cache. A change
    // of width alone also lands here and repeats the same height, which storeMeasuredExtent then
    // ignores.
    if (onMeasured_ && height() > 0)
        onMeasured_(index_, height());
}

// The new height is compared with the stored one, not with the last one seen, so slow drift is
// still caught. With 40 stored, 40.5 is refused and 40 stays; 41 then differs by 1 and is stored.
bool storeMeasuredExtent(QMap<int, double>& cache, int index, double height)
{
    const auto it = cache.constFind(index);
    if (it != cache.constEnd() && std::abs(*it - height) <= 0.5)
        return false;
    cache.insert(index, height);
    return true;
}

ErrorHeader::ErrorHeader(AppGlyph icon, QColor color, const QString& title, QWidget* parent) : QWidget(parent)
{
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(12);
    l->addWidget(new AppGlyphView(icon, 28, color));
    // The stretch gives the title the width left by the icon, so a long title wraps inside the
    // header.
    l->addWidget(line(title, 18, AppColors::ink, QFont::Bold), 1);
}

} // namespace tallisk
