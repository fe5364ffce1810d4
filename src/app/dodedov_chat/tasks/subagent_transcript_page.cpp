/*
 * Draws one subagent run as a read-only page: a title bar with a status badge, an approval banner
 * and the transcript's chat rows. The constructor builds the widgets, starts a first read and, for
 * a running agent, a poll timer. Each tick goes through readOnce to a worker and comes back to
 * applyRead, which stores the messages, may move the status to completed and rebuilds the rows.
 * status_ is the shared switch: it decides the badge, the banner, the polling and how messages are
 * normalized. pushOverlayPage lays such a page over a window and keeps it that size.
 */
#include "app/dodedov_chat/tasks/subagent_transcript_page.h"
#include "app/dodedov_chat/cards/permission_card_model.h"
#include "app/components/account_overlays.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/components/app_colors.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_label.h"
#include "app/components/spinner_glyph.h"
#include "app/dodedov_chat/render/chat_row_renderer.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/mcp/mcp_ui_providers.h"
#include "app/state/preference_providers.h"
#include "platform/outside_text.h"
#include "services/dodedov_chat/normalized_row.h"
#include "services/mcp/mcp_progress_reporter.h"
#include "tool_registry.h"
#include "utils/async/on_worker.h"
#include "utils/delay_timer.h"
#include "utils/error.h"
#include "utils/i18n/i18n.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"

#include <QtGui/QPainter>
#include <QtGui/QResizeEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

struct BadgeLook {
    AppGlyph glyph;
    QRgb color;
    QString label;
};

// Any string other than the three tested ones gets the running look. The labels go through I() on
// every call, so after a language change another syncBadge is enough to show the new text.
BadgeLook badgeLook(const QString& status)
{
    if (status == QLatin1String("completed"))
        return {AppGlyph::checkCircle, AppColors::deepGreen, I(QStringLiteral("done"))};
    if (status == QLatin1String("failed"))
        return {AppGlyph::errorCircle, AppColors::danger, I(QStringLiteral("failed"))};
    if (status == QLatin1String("killed"))
        return {AppGlyph::infoCircle, AppColors::muted, I(QStringLiteral("stopped"))};
    return {AppGlyph::infoCircle, AppColors::muted, I(QStringLiteral("running"))};
}

// The badge's 14 px mark: the kit's check and error circles; a square in a ring for stopped, a
// bare ring while running.
class BadgeMark : public QWidget {
public:
    explicit BadgeMark(QWidget* parent) : QWidget(parent) { setFixedSize(14, 14); }
    void setStatus(const QString& status)
    {
        status_ = status;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const BadgeLook look = badgeLook(status_);
        const QColor c = AppColors::color(look.color);
        if (status_ == QLatin1String("completed") || status_ == QLatin1String("failed")) {
            paintAppGlyph(p, QRectF(rect()), look.glyph, c);
            return;
        }
        // The inset of 1 leaves a ring 12 px across; its 1.4 px pen reaches 0.7 px beyond that and
        // so stays inside the 14 px widget. The square is centered, since 4.5 + 5 + 4.5 = 14.
        p.setPen(QPen(c, 1.4));
        p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
        if (status_ == QLatin1String("killed"))
            p.fillRect(QRectF(4.5, 4.5, 5, 5), c);
    }

private:
    QString status_;
};

// The agent type in semi-bold and " (description)" muted, on one line cut with an ellipsis.
class PageTitle : public QWidget {
public:
    PageTitle(const QString& type, const QString& detail, QWidget* parent)
        : QWidget(parent), type_(withVisibleControls(type)), detail_(withVisibleControls(detail))
    {
        // Ignored lets the layout squeeze the title below its size hint, so a long description
        // gives way and the badge keeps its room at the right.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setMinimumWidth(0);
    }
    QSize sizeHint() const override { return {200, QFontMetrics(typeFont()).height() + 4}; }
    // The two runs as they fit the width now.
    std::pair<QString, QString> shown() const
    {
        const QFontMetrics tf(typeFont()), df(detailFont());
        const int w = width();
        // The type has priority. With 200 px and a type 60 px wide, the detail is cut to the
        // remaining 140; a type of 200 px or more is itself cut and the detail is dropped.
        if (tf.horizontalAdvance(type_) >= w)
            return {tf.elidedText(type_, Qt::ElideRight, w), QString()};
        return {type_, df.elidedText(detail_, Qt::ElideRight, w - tf.horizontalAdvance(type_))};
    }
    QString text() const
    {
        const auto [a, b] = shown();
        return a + b;
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const auto [type, detail] = shown();
        p.setFont(typeFont());
        p.setPen(AppColors::color(AppColors::ink));
        // Centers the text by its font metrics: with height 20, ascent 12 and descent 4 the
        // baseline is (20 + 12 - 4) / 2 = 14, so the text spans 2 to 18. Both runs are drawn on
        // this one baseline.
        const int base = (height() + QFontMetrics(typeFont()).ascent() - QFontMetrics(typeFont()).descent()) / 2;
        p.drawText(QPoint(0, base), type);
        if (detail.isEmpty())
            return;
        p.setFont(detailFont());
        p.setPen(AppColors::color(AppColors::muted));
        p.drawText(QPoint(QFontMetrics(typeFont()).horizontalAdvance(type), base), detail);
    }

private:
    QFont typeFont() const
    {
        QFont f = font();
        f.setPixelSize(13);
        f.setWeight(QFont::DemiBold);
        return f;
    }
    QFont detailFont() const
    {
        QFont f = font();
        f.setPixelSize(13);
        return f;
    }
    QString type_, detail_;
};

// Keeps an overlay page the size of the window it covers.
class OverlayFollower : public QObject {
public:
    // As a child of the page the follower dies with it, and Qt then drops the filter from the
    // window, so nobody has to uninstall it.
    OverlayFollower(QWidget* window, QWidget* page) : QObject(page), page_(page)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            page_->setGeometry(QRect(QPoint(0, 0), static_cast<QResizeEvent*>(event)->size()));
        // The base class returns false, so the window still receives its own resize event.
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget* page_;
};

} // namespace

// Only the last message counts, and it must be an assistant one. Every block is looked at, since a
// tool call may stand after the text: text plus a tool use gives false, text alone gives true, and
// a message with neither gives false.
bool subagentTranscriptEnded(const QList<MessagePtr>& messages)
{
    if (messages.isEmpty())
        return false;
    const auto* a = messageAs<AssistantMessage>(messages.last());
    if (!a)
        return false;
    bool text = false;
    for (const ContentBlock& b : a->contentBlocks) {
        if (std::holds_alternative<ToolUseBlock>(b))
            return false;
        text = text || std::holds_alternative<TextBlock>(b);
    }
    return text;
}

// status_ is initialized from the member args_, because the parameter has been moved from by then;
// this relies on args_ being declared before status_. The timer, the spinner and the row list must
// exist before readOnce, since applyRead and rebuildRows use them without a null check.
SubagentTranscriptPage::SubagentTranscriptPage(StateContainer* container, SubagentPageArgs args, QWidget* parent)
    : QWidget(parent), container_(container), args_(std::move(args)), status_(args_.status)
{
    setObjectName(QStringLiteral("subagent-transcript-page"));
    fillBackground(this, Qt::white);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(8, 8, 16, 8);
    bar->setSpacing(8);
    auto* back = new AppGlyphButton(AppGlyph::arrowBack, 18, AppColors::color(AppColors::slate), this);
    back->setObjectName(QStringLiteral("subagent-back"));
    back->setAccessibleName(I(QStringLiteral("Back")));
    connect(back, &QAbstractButton::clicked, this, &SubagentTranscriptPage::close);
    bar->addWidget(back);
    // The model named the agent and described its task.
    const QString description = args_.descriptionIsDefault ? I(QStringLiteral("Subagent")) : displayText(OutsideText(args_.description));
    // An empty description leaves out the parentheses as well, so the title is then the agent type
    // alone.
    title_ = new PageTitle(displayText(OutsideText(args_.agentType)), description.isEmpty() ? QString() : QStringLiteral(" (") + description + u')', this);
    bar->addWidget(title_, 1);
    badgeMark_ = new BadgeMark(this);
    bar->addWidget(badgeMark_);
    badge_ = appLabel(QString(), 13, AppColors::color(AppColors::muted));
    QFont italic = badge_->font();
    italic.setItalic(true);
    badge_->setFont(italic);
    bar->addWidget(badge_);
    col->addLayout(bar);

    banner_ = new QWidget(this);
    banner_->setObjectName(QStringLiteral("subagent-waiting-banner"));
    banner_->setStyleSheet(QStringLiteral("#subagent-waiting-banner { background: rgba(245,158,11,20); border: 1px solid rgba(245,158,11,153);"
                                          " border-radius: 6px; }"));
    {
        auto* outer = new QHBoxLayout(banner_);
        outer->setContentsMargins(12, 12, 12, 12);
        outer->setSpacing(8);
        auto* ring = new SpinnerGlyph(14, AppColors::color(AppColors::warningAmber), banner_);
        outer->addWidget(ring, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(appLabel(I(QStringLiteral("Waiting for approval in the main conversation")), 13,
                                  AppColors::color(AppColors::warningAmber), QFont::DemiBold));
        bannerTool_ = appLabel(QString(), 12, AppColors::color(AppColors::slate));
        texts->addWidget(bannerTool_);
        bannerTitle_ = appLabel(QString(), 13, AppColors::color(AppColors::ink));
        bannerTitle_->setWordWrap(true);
        // With word wrap on, a long title would make the banner grow; the cap holds it to two
        // lines.
        bannerTitle_->setMaximumHeight(2 * bannerTitle_->fontMetrics().lineSpacing());
        texts->addWidget(bannerTitle_);
        outer->addLayout(texts, 1);
    }
    auto* bannerInset = new QVBoxLayout;
    bannerInset->setContentsMargins(16, 8, 16, 0);
    bannerInset->addWidget(banner_);
    col->addLayout(bannerInset);

    // The spinner and the scroll area take the same stretch, and rebuildRows shows one or the
    // other, so they trade places once the first read is in.
    spinner_ = new SpinnerGlyph(20, AppColors::color(AppColors::primaryGreen), this);
    col->addWidget(spinner_, 1, Qt::AlignCenter);
    auto* scroller = new QScrollArea(this);
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    rows_ = new QWidget;
    rowList_ = new QVBoxLayout(rows_);
    rowList_->setContentsMargins(16, 12, 16, 12);
    rowList_->setSpacing(4);
    // This stretch stays the last item of the list: it pushes the rows to the top, and rebuildRows
    // counts on it when it clears and refills.
    rowList_->addStretch(1);
    scroller->setWidget(rows_);
    scroller->hide();
    col->addWidget(scroller, 1);

    syncBadge();
    // A provider that throws is tolerated here: the page still opens and reads its file, only
    // without following the changes it could not connect to.
    if (container_) {
        try {
            ActiveChat* active = container_->read(activeChatStateProvider).get();
            connect(active, &ActiveChat::stateChanged, this, &SubagentTranscriptPage::syncBanner);
            connect(&container_->read(chatDisplayModeProvider), &NotifierBase::changed, this, &SubagentTranscriptPage::rebuildRows);
        } catch (const std::exception&) {
        }
    }
    connect(&I18n::revision(), &I18nRevision::changed, this, &SubagentTranscriptPage::syncBadge);

    timer_ = new DelayTimer(this);
    connect(timer_, &DelayTimer::timeout, this, &SubagentTranscriptPage::readOnce);
    readOnce();
    // Whatever its status, a page reads once; only a running one goes on to poll.
    if (status_ == QLatin1String("running") && !timer_->isActive())
        timer_->start(kPollMs);
    syncBanner();
}

SubagentTranscriptPage::~SubagentTranscriptPage() { timer_->stop(); }

bool SubagentTranscriptPage::polling() const { return timer_->isActive(); }

// The timer stops at once because deleteLater takes effect only back in the event loop, and a tick
// before that would start a read for a page already hidden.
void SubagentTranscriptPage::close()
{
    timer_->stop();
    hide();
    deleteLater();
}

// A tick that arrives during a read is dropped, not queued; a later tick picks up whatever the
// file holds by then.
void SubagentTranscriptPage::readOnce()
{
    // One read at a time, on a worker: the poll never holds the window.
    if (reading_)
        return;
    reading_ = true;
    scope_.spawn([this] { return readInBackground(); }, "subagent transcript read");
}

Task<void> SubagentTranscriptPage::readInBackground()
{
    co_await scope_.enter();
    // The lambda carries its own copy of the path, so the work on the other thread does not touch
    // the page's members.
    Task<std::optional<SidechainRead>> reading =
        onWorker<std::optional<SidechainRead>>([path = args_.sidechainPath] { return readSidechainFile(path); });
    std::optional<SidechainRead> read = co_await std::move(reading);
    // Cleared only once the result is back; until then the flag makes readOnce return early.
    reading_ = false;
    applyRead(std::move(read));
}

// Even a failed first read ends the loading state, so the page shows an empty list instead of a
// spinner that never goes away.
void SubagentTranscriptPage::applyRead(std::optional<SidechainRead> read)
{
    const bool wasLoading = loading_;
    loading_ = false;
    if (!read) {
        // Missing or unreadable: keep what was shown; a running page tries again.
        if (wasLoading)
            rebuildRows();
        return;
    }
    // An unchanged line count is taken as an unchanged transcript, so messages and row widgets
    // stay as they are. The first read must get past this test even when it finds 0 lines, equal
    // to the initial lineCount_, because the spinner still has to give way.
    if (read->lineCount == lineCount_ && !wasLoading)
        return;
    lineCount_ = read->lineCount;
    messages_ = read->messages;
    // The one place where status_ changes after construction, and only from running to completed.
    // The banner has to follow, because it is shown only for a running agent.
    if (status_ == QLatin1String("running") && subagentTranscriptEnded(messages_)) {
        status_ = QStringLiteral("completed");
        syncBadge();
        syncBanner();
    }
    // Comes after the check above, so the read that finds the final answer is also the last one.
    if (status_ != QLatin1String("running"))
        timer_->stop();
    rebuildRows();
}

void SubagentTranscriptPage::rebuildRows()
{
    spinner_->setVisible(loading_);
    // The scroll area puts rows_ inside its viewport, so the grandparent is the scroll area
    // itself.
    rows_->parentWidget()->parentWidget()->setVisible(!loading_);
    // Stops at one item to spare the trailing stretch. A layout item does not own its widget, so
    // both are deleted.
    while (rowList_->count() > 1) {
        QLayoutItem* item = rowList_->takeAt(0);
        delete item->widget();
        delete item;
    }
    ChatRowContext context;
    // Keeps the registry alive while the rows are built, as the context holds just a raw pointer
    // to it. It stays null without a container or when a provider throws.
    std::shared_ptr<ToolRegistry> tools;
    if (container_) {
        context.displayMode = container_->read(chatDisplayModeProvider).value();
        context.mcpProgress = container_->read(mcpProgressReporterProvider).get();
        try {
            const QString id = container_->read(currentDodedovChatIdProvider)->value();
            const auto& value = container_->read(toolRegistryProvider(id)).value();
            if (value.value)
                tools = *value.value;
        } catch (const std::exception&) {
        }
    }
    context.tools.registry = tools.get();
    // Expansion is remembered by row key in the page, not in the row widgets, so an open group
    // stays open when a poll rebuilds the list.
    context.isGroupExpanded = [this](const NormalizedRow& row) { return expanded_.contains(row.key); };
    context.onToggleGroup = [this](const NormalizedRow& row) {
        // remove returns true if the key was there, so one call both tests and collapses;
        // otherwise the key goes in and the group opens.
        if (!expanded_.remove(row.key))
            expanded_.insert(row.key);
        // Out of the row's own click: the rebuild deletes the row.
        QMetaObject::invokeMethod(this, &SubagentTranscriptPage::rebuildRows, Qt::QueuedConnection);
    };
    context.isFrozen = [](const NormalizedRow&) { return false; };
    const QList<NormalizedRow> rows = normalizeMessages(status_ == QLatin1String("running"), messages_, context.displayMode);
    // Advances only for rows that yield a widget, so a row without a view leaves no gap and each
    // insertion lands before the stretch.
    int at = 0;
    for (const NormalizedRow& row : rows)
        if (QWidget* view = ChatRowRenderer::build(row, context))
            rowList_->insertWidget(at++, view);
}

// Works from the chat's present state on each call. With no container, no state or a provider that
// throws, pending stays empty and the banner is hidden.
void SubagentTranscriptPage::syncBanner()
{
    std::optional<PendingPermission> pending;
    if (container_) {
        try {
            if (std::shared_ptr<const ChatState> s = container_->read(activeChatStateProvider)->state())
                pending = s->pendingPermission;
        } catch (const std::exception&) {
        }
    }
    const bool show = pending && pending->kind == PendingPermission::Kind::confirm && pending->isSubagent
                      && status_ == QLatin1String("running");
    banner_->setVisible(show);
    if (!show)
        return;
    setPlainText(bannerTool_, I(QStringLiteral("Tool: {name}"), {{"name", pending->toolName}}));
    // The question's title as its card shows it, in the language of now.
    const QString title = permissionCardInput(*pending, nullptr, nullptr).title;
    setPlainText(bannerTitle_, title);
    bannerTitle_->setVisible(!title.isEmpty());
}

// The mark and its label must change together, so both are set here. The cast relies on the
// constructor storing a BadgeMark in badgeMark_, which is typed as a plain QWidget because that
// class is local to this source.
void SubagentTranscriptPage::syncBadge()
{
    setPlainText(badge_, badgeLook(status_).label);
    static_cast<BadgeMark*>(badgeMark_)->setStatus(status_);
}

QString SubagentTranscriptPage::titleText() const { return static_cast<PageTitle*>(title_)->text(); }
QString SubagentTranscriptPage::badgeText() const { return badge_->text(); }
// isVisibleTo leaves aside whether the page itself is on screen, so the answer also holds before
// the page is shown.
bool SubagentTranscriptPage::bannerShown() const { return banner_->isVisibleTo(this); }

// The order matters: setParent hides a widget and moves it to its new parent's origin, so
// geometry, raise and show come after it. Focus is taken last, when the page is visible.
void pushOverlayPage(QWidget* anchor, QWidget* page)
{
    QWidget* window = anchor->window();
    page->setParent(window);
    page->setGeometry(window->rect());
    attachToAccount(page);
    new OverlayFollower(window, page);
    page->raise();
    page->show();
    page->setFocus();
}

} // namespace tallisk
