/*
 * Shows an account's credit balance and its ledger of top-ups, refunds, adjustments and usage. The
 * constructor builds the widgets once; after that two watched providers drive the page, the
 * balance through refreshSummary and the first ledger page through refreshLedger. Further pages
 * come from loadMore, which starts fetchMore with the oldest shown id; their rows collect in
 * morePages_ and are drawn after the first page. refresh throws the further pages away, raises
 * generation_ so that a fetch still in flight is ignored, and has both providers read again.
 */
#include "app/credits_settings_page.h"

#include "app/components/app_action_button.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_glyph_view.h"
#include "app/router/app_router.h"
#include "app/router/app_routes.h"
#include "app/state/auth/auth_providers.h"
#include "platform/outside_text.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/state/state_container.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/shown_failure.h"

#include <QtCore/QTimer>
#include <QtGui/QPainter>
#include <QtGui/QPalette>
#include <QtGui/QPainterPath>
#include <QtGui/QShortcut>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include <limits>

namespace tallisk {

namespace {

const QColor kGrey(0x94, 0xA3, 0xB8);
const QColor kAmber(0xF5, 0x9E, 0x0B);
const QColor kGreen(0x22, 0xC5, 0x5E);
const QColor kRed(0xEF, 0x44, 0x44);
const QColor kNeutral(0xDA, 0xDC, 0xE0);
const QColor kBorder(0xE2, 0xE8, 0xF0);

// A coin with a currency mark, in the balance's colour.
class MoneyIcon : public QWidget {
public:
    explicit MoneyIcon(QWidget* parent) : QWidget(parent) { setFixedSize(28, 28); }
    // Setting this does not repaint: the caller has to call update() afterwards, as refreshSummary
    // does.
    QColor color = kGrey;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(color, 2));
        p.drawEllipse(QRectF(3, 3, 22, 22));
        p.drawLine(QPointF(14, 7.5), QPointF(14, 20.5));
        // The S of the currency mark: three joined curves, starting at the upper right and ending
        // at the lower left, over the vertical stroke.
        QPainterPath s;
        s.moveTo(18, 10.5);
        s.cubicTo(16, 8.5, 10, 8.8, 10, 11.8);
        s.cubicTo(10, 15, 18, 13.4, 18, 16.6);
        s.cubicTo(18, 19.6, 12, 19.8, 10, 17.6);
        p.drawPath(s);
    }
};

// Down for credits added, up for credits taken.
class DirectionArrow : public QWidget {
public:
    DirectionArrow(bool down, QColor color, QWidget* parent) : QWidget(parent), down_(down), color_(color) { setFixedSize(20, 20); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(color_, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // Widget y grows downwards, so a down arrow runs from y 4 to its tip at 16 with the wings
        // starting at 11; the up arrow mirrors this around the middle, 10.
        const double tip = down_ ? 16 : 4, tail = down_ ? 4 : 16, wing = down_ ? 11 : 9;
        p.drawLine(QPointF(10, tail), QPointF(10, tip));
        p.drawLine(QPointF(5, wing), QPointF(10, tip));
        p.drawLine(QPointF(15, wing), QPointF(10, tip));
    }

private:
    bool down_;
    QColor color_;
};

class Card : public QWidget {
public:
    explicit Card(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(kBorder);
        p.setBrush(palette().base());
        // The half-pixel inset puts the one-pixel border on pixel centres and keeps its outer half
        // from being clipped at the widget's edge.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    }
};

// Builds one row: arrow, title over detail, amount. The parent owns the row and the row owns its
// parts, so deleting the row frees everything. The object name is how rows are found from outside.
QWidget* ledgerRow(const LedgerEntry& entry, QWidget* parent)
{
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("ledgerRow"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(12, 8, 12, 8);
    line->setSpacing(10);
    const bool credit = !entry.isDebit();
    line->addWidget(new DirectionArrow(credit, credit ? kGreen : kGrey, row), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new AppElidedLabel(row);
    title->setObjectName(QStringLiteral("ledgerTitle"));
    title->setText(ledgerTitle(entry));
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    auto* detail = new AppElidedLabel(row);
    detail->setObjectName(QStringLiteral("ledgerDetail"));
    detail->setText(ledgerDetail(entry));
    detail->setTextColor(kGrey);
    texts->addWidget(title);
    texts->addWidget(detail);
    // The texts take all the spare width and are elided labels, so a very long model id is cut
    // while the amount beside it keeps its room.
    line->addLayout(texts, 1);
    auto* amount = plainLabel(entry.formattedAmount(), row);
    amount->setObjectName(QStringLiteral("ledgerAmount"));
    QPalette colours = amount->palette();
    colours.setColor(QPalette::WindowText, credit ? kGreen : kNeutral);
    amount->setPalette(colours);
    line->addWidget(amount, 0, Qt::AlignVCenter);
    return row;
}

} // namespace

QString ledgerTimeText(const QDateTime& time)
{
    const QDateTime local = time.toLocalTime();
    const QDate d = local.date();
    const QTime t = local.time();
    return QStringLiteral("%1-%2-%3 %4:%5")
        .arg(d.year())
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(t.hour(), 2, 10, QLatin1Char('0'))
        .arg(t.minute(), 2, 10, QLatin1Char('0'));
}

// A type other than the three named here is titled like usage: by its model id, or by a general
// text when the row has none.
QString ledgerTitle(const LedgerEntry& entry)
{
    if (entry.type == QLatin1String("topup"))
        return I(QStringLiteral("Top-up"));
    if (entry.type == QLatin1String("refund"))
        return I(QStringLiteral("Refund"));
    if (entry.type == QLatin1String("adjustment"))
        return I(QStringLiteral("Adjustment"));
    return entry.modelId ? *entry.modelId : I(QStringLiteral("Model usage"));
}

// Joins the parts that apply, in a fixed order: time, then payment or model, then tokens, then the
// balance after the entry. The time and the balance are always there. A top-up paid with CNY 30
// reads "2025-03-07 09:05 · CNY 30 · Balance 130.00" when local time is UTC.
QString ledgerDetail(const LedgerEntry& entry)
{
    QStringList parts{ledgerTimeText(entry.createdAt)};
    const bool usage = entry.type == QLatin1String("usage");
    // A JSON string is taken without its quotes and any other value as its JSON text, so "CNY" and
    // the number 30 give "CNY 30". Calling get on a number would throw.
    const auto scalar = [](const Json& v) {
        return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump());
    };
    if (entry.meta && entry.meta->contains("currency") && entry.meta->contains("amount_paid"))
        parts << scalar((*entry.meta)["currency"]) + QLatin1Char(' ') + scalar((*entry.meta)["amount_paid"]);
    else if (usage && entry.modelId)
        parts << *entry.modelId;
    // Saturating: a hostile row's token counts must not overflow the sum.
    const qint64 in = entry.tokensIn.value_or(0), out = entry.tokensOut.value_or(0);
    qint64 tokens = 0;
    if (__builtin_add_overflow(in, out, &tokens))
        tokens = std::numeric_limits<qint64>::max();
    // A usage row with no tokens leaves this part out rather than showing a zero; 1000 in and 234
    // out read "1234 tokens".
    if (usage && tokens > 0)
        parts << ICount(tokens, QStringLiteral("1 token"), QStringLiteral("{count} tokens"));
    parts << I(QStringLiteral("Balance {amount}"), {{QStringLiteral("amount"), formatCredits(entry.creditsAfter)}});
    return IJoined(parts, QStringLiteral(" · "));
}

CreditsSettingsPage::CreditsSettingsPage(StateContainer& container, QWidget* parent) : QWidget(parent), container_(container)
{
    setObjectName(QStringLiteral("creditsSettingsPage"));
    setProperty("routeTitle", QStringLiteral("CreditsSettingsPage"));
    setAutoFillBackground(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 10, 12, 10);
    auto* back = new AppGlyphButton(AppGlyph::arrowBack, 20, palette().color(QPalette::WindowText), this);
    back->setObjectName(QStringLiteral("creditsBack"));
    // The move waits for the next turn of the event loop, because leaving the page may destroy it
    // while its own click or shortcut handler is still running. The delayed call holds only a weak
    // router and not the page, so it does nothing if the router is gone by then.
    const auto goBack = [this] {
        std::weak_ptr<AppRouter> router = container_.read(appRouterProvider);
        // Back to the page it was opened from (the models page); alone, to the settings.
        QTimer::singleShot(0, [router] {
            if (auto r = router.lock()) {
                if (r->canPop())
                    r->pop();
                else
                    r->go(QStringLiteral("/settings"));
            }
        });
    };
    connect(back, &QAbstractButton::clicked, this, goBack);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Escape counts only while the focus is in this page or one of its children, so other parts of
    // the window keep the key for themselves.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, goBack);
    header->addWidget(back);
    auto* title = plainLabel(I(QStringLiteral("Credits & usage")), this);
    title->setObjectName(QStringLiteral("creditsTitle"));
    QFont tf = title->font();
    tf.setPixelSize(18);
    tf.setBold(true);
    title->setFont(tf);
    header->addWidget(title, 1);
    outer->addLayout(header);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("creditsScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the body follow the viewport's width, so long texts wrap or are cut instead of making
    // the page scroll sideways.
    scroll->setWidgetResizable(true);
    auto* body = new QWidget(scroll);
    auto* centre = new QHBoxLayout(body);
    centre->setContentsMargins(16, 8, 16, 16);
    auto* content = new QWidget(body);
    content->setObjectName(QStringLiteral("creditsContent"));
    content->setMaximumWidth(kMaxContentWidth);
    centre->addWidget(content, 1);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    scroll->setWidget(body);
    outer->addWidget(scroll, 1);

    auto* summary = new Card(content);
    summary->setObjectName(QStringLiteral("creditsSummary"));
    auto* sum = new QHBoxLayout(summary);
    sum->setContentsMargins(16, 14, 16, 14);
    sum->setSpacing(12);
    moneyIcon_ = new MoneyIcon(summary);
    sum->addWidget(moneyIcon_, 0, Qt::AlignTop);
    auto* sumTexts = new QVBoxLayout;
    sumTexts->setSpacing(4);
    auto* label = plainLabel(I(QStringLiteral("Current balance")), summary);
    label->setObjectName(QStringLiteral("creditsBalanceLabel"));
    sumTexts->addWidget(label);
    amount_ = plainLabel(summary);
    amount_->setObjectName(QStringLiteral("creditsBalance"));
    QFont af = amount_->font();
    af.setPixelSize(26);
    af.setBold(true);
    amount_->setFont(af);
    sumTexts->addWidget(amount_);
    note_ = new QLabel(summary);
    // QLabel would otherwise guess the format and could render a text that looks like markup as
    // rich text.
    note_->setTextFormat(Qt::PlainText);
    note_->setObjectName(QStringLiteral("creditsBalanceNote"));
    note_->setWordWrap(true);
    sumTexts->addWidget(note_);
    sum->addLayout(sumTexts, 1);
    column->addWidget(summary);

    auto* historyHeader = new QHBoxLayout;
    auto* history = plainLabel(I(QStringLiteral("Usage history")), content);
    QFont hf = history->font();
    hf.setBold(true);
    history->setFont(hf);
    historyHeader->addWidget(history, 1);
    auto* refreshButton = new AppActionButton(I(QStringLiteral("Refresh")), AppActionKind::text, content);
    refreshButton->setObjectName(QStringLiteral("creditsRefresh"));
    refreshButton->setIcon(AppGlyph::refresh);
    refreshButton->onPressed([this] { refresh(); });
    historyHeader->addWidget(refreshButton);
    column->addLayout(historyHeader);

    ledger_ = new Card(content);
    ledger_->setObjectName(QStringLiteral("creditsLedger"));
    auto* ledgerColumn = new QVBoxLayout(ledger_);
    ledgerColumn->setContentsMargins(0, 4, 0, 4);
    ledgerColumn->setSpacing(0);
    // The rows have a layout of their own, so that clearing them leaves the message and the button
    // below in place.
    ledgerRows_ = new QVBoxLayout;
    ledgerRows_->setSpacing(0);
    ledgerColumn->addLayout(ledgerRows_);
    ledgerMessage_ = new QLabel(ledger_);
    ledgerMessage_->setTextFormat(Qt::PlainText);
    ledgerMessage_->setObjectName(QStringLiteral("creditsLedgerMessage"));
    ledgerMessage_->setAlignment(Qt::AlignCenter);
    ledgerMessage_->setWordWrap(true);
    ledgerMessage_->setContentsMargins(16, 24, 16, 24);
    ledgerColumn->addWidget(ledgerMessage_);
    loadMore_ = new AppActionButton(I(QStringLiteral("Load more")), AppActionKind::secondary, ledger_);
    loadMore_->setObjectName(QStringLiteral("creditsLoadMore"));
    loadMore_->onPressed([this] { loadMore(); });
    ledgerColumn->addWidget(loadMore_, 0, Qt::AlignHCenter);
    column->addWidget(ledger_);
    column->addStretch(1);

    // The watches cover later changes; the two direct calls after them fill the page from the
    // state as it is now.
    container_.watch(balanceStreamProvider, this, [this] { refreshSummary(); });
    container_.watch(billingLedgerProvider, this, [this] { refreshLedger(); });
    refreshSummary();
    refreshLedger();
}

CreditsSettingsPage::~CreditsSettingsPage() = default;

QString CreditsSettingsPage::balanceText() const
{
    return amount_->text();
}

QString CreditsSettingsPage::balanceNote() const
{
    // isHidden tells whether the label itself was hidden, not whether it is on screen, so the
    // answer is right even before the window is shown. The same holds for the button and the
    // ledger message.
    return note_->isHidden() ? QString() : note_->text();
}

QColor CreditsSettingsPage::balanceColor() const
{
    return balanceColor_;
}

// Further pages count only on top of a loaded first page: while that one is loading or failed, the
// list is empty even if morePages_ has rows.
QList<LedgerEntry> CreditsSettingsPage::shownEntries() const
{
    const AsyncValue<QList<LedgerEntry>>& first = container_.read(billingLedgerProvider).value();
    if (first.kind != AsyncValue<QList<LedgerEntry>>::Kind::data || !first.value)
        return {};
    return *first.value + morePages_;
}

bool CreditsSettingsPage::loadMoreShown() const
{
    return !loadMore_->isHidden();
}

bool CreditsSettingsPage::loadMoreBusy() const
{
    return loadMore_->isLoading();
}

QString CreditsSettingsPage::ledgerMessage() const
{
    return ledgerMessage_->isHidden() ? QString() : ledgerMessage_->text();
}

void CreditsSettingsPage::refreshSummary()
{
    // The last value stays on screen through a failed read.
    const AsyncValue<std::optional<CreditBalance>>& balance = container_.read(balanceStreamProvider).value();
    // Two levels: the outer optional is empty when no balance has been read, the inner one when
    // the read found none for the account. Both show the dash, and balancePendingNote picks the
    // words from the state. The kind is not checked here, which is what lets a failed read that
    // still carries a value show that value.
    const std::optional<std::optional<CreditBalance>>& value = balance.value;
    QString note;
    if (value && *value) {
        const CreditBalance& b = **value;
        setPlainText(amount_, I(QStringLiteral("{amount} credits"), {{QStringLiteral("amount"), b.formatted()}}));
        // Zero and below is tested first, so a used-up balance is red and not merely low. With the
        // low mark at 500, -3 is red, 499.99 amber and 500 green.
        balanceColor_ = b.credits <= 0 ? kRed : b.isLow() ? kAmber : kGreen;
        if (b.credits <= 0)
            note = I(QStringLiteral("Credits are used up; built-in models are temporarily unavailable"));
    } else {
        setPlainText(amount_, QStringLiteral("—"));
        balanceColor_ = kGrey;
        note = balancePendingNote(balance);
    }
    amount_->setStyleSheet(QStringLiteral("color: %1;").arg(balanceColor_.name()));
    // The cast holds because the constructor stores a MoneyIcon here; the member is a plain
    // QWidget since that class is known only in this file.
    static_cast<MoneyIcon*>(moneyIcon_)->color = balanceColor_;
    moneyIcon_->update();
    setPlainText(note_, note);
    note_->setVisible(!note.isEmpty());
}

// Brings the rows, the message and the button in line with the first page's state. Loading and
// failure drop the rows and show a message; loaded data adds or rebuilds rows as needed.
void CreditsSettingsPage::refreshLedger()
{
    // takeAt hands over the layout item, and deleting the item does not delete its widget, so both
    // are deleted. rowIds_ is cleared along with them because it must match the rows one to one.
    const auto clearRows = [this] {
        while (QLayoutItem* item = ledgerRows_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        rowIds_.clear();
    };
    const AsyncValue<QList<LedgerEntry>>& first = container_.read(billingLedgerProvider).value();
    QString message;
    bool more = false;
    if (first.kind == AsyncValue<QList<LedgerEntry>>::Kind::loading) {
        clearRows();
        message = I(QStringLiteral("Loading…"));
    } else if (first.kind == AsyncValue<QList<LedgerEntry>>::Kind::error) {
        clearRows();
        const auto text = shownFailureText;
        message = I(QStringLiteral("Could not load: {error}"), {{QStringLiteral("error"), text(first.error)}});
    } else {
        const QList<LedgerEntry> entries = shownEntries();
        if (entries.isEmpty())
            message = I(QStringLiteral("No records yet"));
        // Rebuilding a hundred rows for every further page stalls the window: rows already
        // shown stay when the list only grew.
        bool grew = rowIds_.size() <= entries.size();
        for (qsizetype i = 0; grew && i < rowIds_.size(); ++i)
            grew = entries[i].id == rowIds_[i];
        if (!grew)
            clearRows();
        for (qsizetype i = rowIds_.size(); i < entries.size(); ++i) {
            ledgerRows_->addWidget(ledgerRow(entries[i], ledger_));
            rowIds_ << entries[i].id;
        }
        // A first page shorter than kPageSize is already the whole ledger; later pages report the
        // end through reachedEnd_. A ledger of exactly one full page still shows the button, and
        // the empty page that follows removes it. The empty check comes first, as it also guards
        // the read of first.value.
        more = !entries.isEmpty() && !reachedEnd_ && first.value->size() == BillingLedgerRepository::kPageSize;
    }
    setPlainText(ledgerMessage_, message);
    ledgerMessage_->setVisible(!message.isEmpty());
    loadMore_->setVisible(more);
    loadMore_->setLoading(loading_);
}

// Asks for the page after the last shown entry, using its id as the cursor. With ids 120 to 71
// shown, the cursor is 71 and the next page starts at 70. Without a signed-in user or a shown
// entry there is nothing to ask for.
void CreditsSettingsPage::loadMore()
{
    if (loading_ || reachedEnd_)
        return;
    const std::optional<QString> user = container_.read(currentUserIdProvider).value();
    const QList<LedgerEntry> entries = shownEntries();
    if (!user || entries.isEmpty())
        return;
    // Set before the task starts, so a second press returns at the top instead of fetching the
    // same page twice.
    loading_ = true;
    loadMore_->setLoading(true);
    scope_.spawn([this, id = *user, before = entries.last().id, g = generation_] { return fetchMore(id, before, g); }, "credits load more");
}

// The parameters are taken by value so that the coroutine keeps its own copies across its
// suspensions.
Task<void> CreditsSettingsPage::fetchMore(QString userId, qint64 beforeId, int generation)
{
    co_await scope_.enter();
    // The local shared pointer keeps the repository alive while the fetch is waiting, even if the
    // provider is replaced meanwhile.
    std::shared_ptr<BillingLedgerRepository> repository = container_.read(billingLedgerRepositoryProvider);
    std::optional<QList<LedgerEntry>> page;
    try {
        page = co_await repository->fetch(userId, beforeId);
    } catch (const CancelledError&) {
        // Cancellation is passed on rather than treated as a failed page, so the code below does
        // not touch the page after it.
        throw;
    } catch (const std::exception&) {
        // Silent: the button stays for another try.
    }
    // Checked before loading_ is touched: a fetch started under generation 0 that ends after a
    // refresh made it 1 must not add old rows, nor clear the flag of a newer fetch.
    if (generation != generation_)
        co_return;
    loading_ = false;
    // A failed fetch leaves page empty and reachedEnd_ as it was, so the next press asks again
    // from the same cursor. A short page, even an empty one, marks the end.
    if (page) {
        morePages_ += *page;
        if (page->size() < BillingLedgerRepository::kPageSize)
            reachedEnd_ = true;
    }
    // Needed after a failure too, since this is what takes the button out of its loading state.
    refreshLedger();
}

// The page's own state is reset before the providers are invalidated, so that a ledger update from
// here on does not join old further pages to a new first page. A fetch under way is not stopped;
// its result is dropped by the generation check.
void CreditsSettingsPage::refresh()
{
    morePages_.clear();
    loading_ = false;
    reachedEnd_ = false;
    ++generation_;
    container_.invalidate(billingLedgerProvider);
    container_.invalidate(balanceStreamProvider);
    refreshLedger();
    refreshSummary();
}

} // namespace tallisk
