/*
 * Draws a card that takes a conversation, its files or both back to an earlier message. The
 * constructor draws it and starts a diff check, whose result decides whether files can be restored
 * and so which options are offered. restore() then runs the chosen rewind as a detached task.
 * Either task may outlive the card, so both share the alive_ flag with it and call back only while
 * that is true. Changes of state end in rebuild(), which draws the card anew from its fields.
 */
#include "app/dodedov_chat/cards/rewind_card.h"
#include "utils/shown_failure.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_toast.h"
#include "app/dodedov_chat/cards/chat_card_parts.h"
#include "app/state/session_scope_providers.h"
#include "services/state/session_scope.h"
#include "utils/exception_text.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/state/state_container.h"

#include <QtCore/QPointer>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

// Gives one line to recognise the message by: the first line of its text, cut after 60 characters.
// A line of 60 is shown whole; one of 61 becomes its first 60 and an ellipsis.
QString rewindPreview(const UserMessage& message)
{
    const QString text = textForResubmit(message);
    // The resubmitted text keeps what was typed around it; a blank one still shows as empty.
    if (text.trimmed().isEmpty())
        return I("(empty)");
    const QString first = text.section(u'\n', 0, 0);
    return first.size() <= 60 ? first : first.left(60) + QStringLiteral("…");
}

namespace {

std::shared_ptr<FileHistoryState> historyOf(StateContainer& container, const QString& conversationId)
{
    std::shared_ptr<SessionScope> scope = container.read(sessionScopeProvider(conversationId));
    // The pointer refers to the fileHistory member but shares ownership of the whole scope, so the
    // scope stays alive as long as a running task holds the history.
    return std::shared_ptr<FileHistoryState>(scope, &scope->fileHistory);
}

// An 18-point radio glyph and the label; taps only while enabled.
class RestoreOptionRow : public QWidget {
public:
    RestoreOptionRow(const QString& label, bool selected, bool enabled, std::function<void()> tap)
        : selected_(selected), enabled_(enabled), tap_(std::move(tap))
    {
        setObjectName(QStringLiteral("rewind-option"));
        setProperty("selected", selected);
        setEnabled(enabled);
        auto* l = new QHBoxLayout(this);
        // The left margin of 26 leaves room for the glyph that paintEvent draws: a gap of 4, the
        // 18 of the circle and another 4. Change both together.
        l->setContentsMargins(4 + 18 + 4, 4, 4, 4);
        QLabel* text = cardText(label, 13, AppColors::ink, selected ? QFont::DemiBold : QFont::Medium);
        // Lets clicks on the text fall through to the row, which handles them.
        text->setAttribute(Qt::WA_TransparentForMouseEvents);
        l->addWidget(text, 1);
        setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Centres the glyph vertically: in a row 30 high it starts at y = 6.
        const QRectF box(4, (height() - 18) / 2.0, 18, 18);
        const QColor c = QColor::fromRgba(selected_ ? AppColors::deepGreen : AppColors::muted);
        p.setPen(QPen(c, 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(box.adjusted(1.5, 1.5, -1.5, -1.5));
        if (selected_) {
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            // Taking 5 off each side of the 18-point box leaves a dot 8 across inside the ring.
            p.drawEllipse(box.adjusted(5, 5, -5, -5));
        }
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // The button must also be released inside the row, so dragging away before letting go
        // cancels the tap.
        if (enabled_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
            tap_();
    }

private:
    bool selected_;
    bool enabled_;
    std::function<void()> tap_;
};

// Arguments are taken by value because the coroutine may still run after its caller has returned.
// A failure is not reported: done then gets an empty result, which the card shows as having no
// code to restore.
Task<void> loadDiff(StateContainer* container, PendingRewind pending, std::shared_ptr<bool> alive, std::function<void(std::optional<DiffStats>)> done)
{
    std::optional<DiffStats> stats;
    try {
        stats = co_await fileHistoryGetDiffStats(historyOf(*container, pending.conversationId), pending.target->uuid);
    } catch (...) {
    }
    // The callback uses the card, so it must not run once the destructor has cleared the flag.
    if (*alive)
        done(stats);
}

// A failed file restore fails the rewind: a conversation taken back over files that did not
// come back would no longer match them.
Task<void> restoreFiles(std::shared_ptr<FileHistoryState> history, QString messageId)
{
    co_await fileHistoryRewind(std::move(history), std::move(messageId));
}

// Runs one rewind and reports the outcome. An empty code function means that files are left alone,
// and a null target that the conversation is. Failures end here as a toast and finished(false),
// and do not leave the coroutine.
Task<void> runRewind(std::shared_ptr<DodedovChatSessionController> chat, std::function<Task<void>()> code,
                     std::shared_ptr<const UserMessage> target, std::shared_ptr<bool> alive, QPointer<QWidget> toastContext,
                     std::function<void(bool ok)> finished)
{
    // Taken before the first wait, while the card is still there to find it from. A rewind that
    // fails after the card has gone can then still show its message, provided the overlay itself
    // exists.
    QPointer<QWidget> overlay = AppToast::captureOverlay(toastContext);
    bool ok = true;
    try {
        co_await chat->restoreForRewind(std::move(code), std::move(target));
    } catch (...) {
        ok = false;
        if (overlay)
            AppToast::showOnOverlay(overlay, I("Rewind failed: {error}", {{"error", shownFailureText(std::current_exception())}}),
                                    {.type = AppToastType::error});
    }
    if (*alive)
        finished(ok);
}

} // namespace

RewindCard::RewindCard(StateContainer& container, PendingRewind pending, std::function<void()> onClosed, QWidget* parent)
    : QFrame(parent), container_(container), pending_(std::move(pending)), onClosed_(std::move(onClosed))
{
    setObjectName(QStringLiteral("rewind-card"));
    setStyleSheet(QStringLiteral("#rewind-card { background: white; border: 1px solid rgba(34,197,94,115); border-radius: 12px; }"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(8, 8, 8, 8);
    // Drawn before the check starts, so the card has content while the diff is being worked out.
    rebuild();
    watchI18n(this, [this] { rebuild(); });
    spawnDetached(loadDiff(&container_, pending_, alive_, [this](std::optional<DiffStats> stats) {
        stats_ = std::move(stats);
        checking_ = false;
        rebuild();
    }), "rewind diff stats");
}

// The tasks hold their own reference to the flag, so they can still read it after the card is
// gone.
RewindCard::~RewindCard() { *alive_ = false; }

// False while the check runs, after it failed, and when it found no changed files.
bool RewindCard::canRestoreCode() const { return stats_ && !stats_->filesChanged.isEmpty(); }

// Without files to restore, the stored selection is ignored and the rewind covers the conversation
// only. Use this rather than selected_ when acting on the choice.
RewindOption RewindCard::effectiveOption() const { return canRestoreCode() ? selected_ : RewindOption::conversation; }

// The choice is frozen during a rewind, so the row shown as selected stays the one being carried
// out.
void RewindCard::selectOption(RewindOption option)
{
    if (restoring_ || !canRestoreCode())
        return;
    selected_ = option;
    rebuild();
}

// Only tells the owner; the card does not remove itself.
void RewindCard::dismiss()
{
    if (onClosed_)
        onClosed_();
}

void RewindCard::restore()
{
    // Waiting for the check matters: before it ends effectiveOption() gives conversation only, and
    // the files would be left out without a word.
    if (restoring_ || checking_)
        return;
    std::shared_ptr<DodedovChatSessionController> chat = container_.read(chatStateProvider(pending_.conversationId));
    if (!chat)
        return;
    // Set before the redraw, so the new buttons come without handlers and show the loading state.
    restoring_ = true;
    rebuild();
    const RewindOption option = effectiveOption();
    std::function<Task<void>()> code;
    // The lambda is not a coroutine itself: it passes copies to restoreFiles, whose frame keeps
    // them, so the task does not depend on the lambda's captures staying alive.
    if (option != RewindOption::conversation)
        code = [history = historyOf(container_, pending_.conversationId), id = pending_.target->uuid] { return restoreFiles(history, id); };
    // Both passes code and target, conversation only passes an empty code and the target, and code
    // only passes code and a null target.
    std::shared_ptr<const UserMessage> target = option == RewindOption::code ? nullptr : pending_.target;
    spawnDetached(runRewind(chat, std::move(code), std::move(target), alive_, QPointer<QWidget>(this), [this](bool ok) {
        // After a failure the card stays open with working buttons, so the user can try again or
        // cancel. Only success closes it.
        restoring_ = false;
        rebuild();
        if (ok && onClosed_)
            onClosed_();
    }), "rewind");
}

void RewindCard::rebuild()
{
    // A rebuild can start from a tap on a row inside the old content, so deleting that at once
    // would destroy the row in the middle of its own handler. It is hidden right away because the
    // deletion waits for the event loop.
    if (content_) {
        content_->hide();
        content_->deleteLater();
    }
    content_ = new QWidget;
    auto* l = new QVBoxLayout(content_);
    l->setContentsMargins(8, 12, 8, 0);
    l->setSpacing(0);
    l->addWidget(cardText(I("Rewind to this message?"), 13, AppColors::ink, QFont::DemiBold));
    l->addSpacing(12);
    QLabel* preview = cardText(rewindPreview(*pending_.target), 13, AppColors::ink);
    preview->setObjectName(QStringLiteral("rewind-preview"));
    // Limits the preview to two lines and a little slack: with a line spacing of 16 that is 34.
    preview->setMaximumHeight(preview->fontMetrics().lineSpacing() * 2 + 2);
    l->addWidget(preview);
    l->addSpacing(4);
    QLabel* status = nullptr;
    // This case must come first: stats_ is also empty during the check, and the next branch would
    // claim that no restore is possible.
    if (checking_)
        status = cardText(I("Checking for code changes…"), 12, AppColors::muted);
    else if (!stats_)
        status = cardText(I("No code restore for this message."), 12, 0xFFF97316);
    else if (!stats_->filesChanged.isEmpty())
        status = cardText(ICount(stats_->filesChanged.size(), QStringLiteral("1 file, +{insertions} -{deletions}"), QStringLiteral("{count} files, +{insertions} -{deletions}"),
                                 {{"insertions", stats_->insertions},
                                                                         {"deletions", stats_->deletions}}),
                      12, AppColors::muted);
    else
        status = cardText(I("No code changes."), 12, AppColors::muted);
    status->setObjectName(QStringLiteral("rewind-status"));
    l->addWidget(status);
    if (stats_ && !stats_->filesChanged.isEmpty()) {
        l->addSpacing(4);
        l->addWidget(cardText(I("Rewinding does not affect files edited manually or via bash."), 12, 0xFFF97316));
    }
    l->addSpacing(8);
    if (canRestoreCode()) {
        const std::pair<RewindOption, QString> rows[] = {{RewindOption::both, I("Conversation and code")},
                                                         {RewindOption::conversation, I("Conversation only")},
                                                         {RewindOption::code, I("Code only")}};
        for (const auto& [option, label] : rows) {
            // option refers into the local rows array, which is gone when rebuild() returns, so
            // the handler keeps a copy.
            l->addWidget(new RestoreOptionRow(label, selected_ == option, !restoring_, [this, o = option] { selectOption(o); }));
            l->addSpacing(4);
        }
    } else {
        // A fixed, disabled row that shows what effectiveOption() returns in this state. It also
        // stands here while the check is running.
        l->addWidget(new RestoreOptionRow(I("Conversation only"), true, false, [] {}));
        l->addSpacing(4);
    }
    l->addSpacing(4);
    auto* row = new QHBoxLayout;
    auto* cancel = new AppActionButton(I("Cancel"), AppActionKind::text);
    cancel->setObjectName(QStringLiteral("rewind-cancel"));
    // With no handler during a rewind, this button cannot close the card halfway through.
    if (!restoring_)
        cancel->onPressed([this] { dismiss(); });
    row->addWidget(cancel);
    row->addStretch();
    auto* rewind = new AppActionButton(I("Rewind"), AppActionKind::primary);
    rewind->setObjectName(QStringLiteral("rewind-run"));
    // Follows the same two conditions that restore() checks, so the button does nothing when a
    // call would be refused.
    if (!checking_ && !restoring_)
        rewind->onPressed([this] { restore(); });
    rewind->setLoading(restoring_);
    row->addWidget(rewind);
    l->addLayout(row);
    layout_->addWidget(content_);
    // Applies the layout now instead of at the next pass of the event loop, so the new content has
    // its geometry on return.
    layout_->activate();
}

} // namespace tallisk
