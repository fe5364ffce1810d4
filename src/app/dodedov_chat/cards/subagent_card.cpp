/*
 * Draws the compact card of a subagent call and turns the call's JSON result into a status, a
 * status word and a statistics label. The status is worked out once, in the constructor, and picks
 * one of two layouts: a clickable row for a backgrounded run, or a bordered card with a title and
 * a status line. After that, hover events and registry changes both lead to syncHover, which sets
 * which glyphs show. Stopping a run and opening its transcript look the task up by the call's tool
 * use id and run as coroutines in the card's task scope.
 */
#include "app/dodedov_chat/cards/subagent_card.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/components/app_colors.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_label.h"
#include "app/components/spinner_glyph.h"
#include "app/dodedov_chat/tasks/background_task_text.h"
#include "app/dodedov_chat/cards/card_glyph_button.h"
#include "app/dodedov_chat/tasks/subagent_transcript_page.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/auth/session_store_providers.h"
#include "app/state/shared_ui_state.h"
#include "app/state/todo_providers.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "tasks/local_agent/local_agent_state.h"
#include "tasks/task_registry.h"
#include "utils/error.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/state/state_container.h"
#include "utils/i18n/i18n_composed.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace tallisk {

namespace {

// A fraction is rounded to the nearest whole number, so 12.6 gives 13. A missing field or one that
// is not a number gives nullopt, which lets the label leave that part out instead of showing 0.
std::optional<qint64> intField(const Json& j, const char* key)
{
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number())
        return std::nullopt;
    return it->is_number_integer() ? it->get<qint64>() : qint64(std::llround(it->get<double>()));
}

// A missing field, a field of another type and an empty string all come back as an empty string. A
// caller that must tell them apart has to look at the field first, as the title code does.
QString stringField(const Json& j, const char* key)
{
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// The spinner runs for every status outside these three, so a new end status has to be added here
// and in statusWord.
bool isFinal(const QString& status)
{
    return status == QLatin1String("completed") || status == QLatin1String("failed") || status == QLatin1String("killed");
}

QString statusWord(const QString& status)
{
    if (status == QLatin1String("completed"))
        return I(QStringLiteral("Done"));
    if (status == QLatin1String("failed"))
        return I(QStringLiteral("Failed"));
    if (status == QLatin1String("killed"))
        return I(QStringLiteral("Stopped"));
    // A status text not known above also reads as running, in step with isFinal, which keeps the
    // spinner on for it.
    return I(QStringLiteral("Running"));
}

} // namespace

// A status string in the result wins over "ok" and "error". Without one the two fields decide, and
// a result that shows no failure still counts as running: {"ok": true} gives "running".
QString subagentRunStatus(const std::optional<Json>& result)
{
    if (!result || !result->is_object())
        return QStringLiteral("running");
    const Json& r = *result;
    if (const auto s = r.find("status"); s != r.end() && s->is_string())
        return QString::fromStdString(s->get<std::string>());
    const auto ok = r.find("ok");
    const auto error = r.find("error");
    // "ok" counts only as a real boolean, and an "error" of null is no error. Either sign is
    // enough for a failure.
    const bool failed = (ok != r.end() && ok->is_boolean() && !ok->get<bool>()) || (error != r.end() && !error->is_null());
    if (failed) {
        // An error that is not a string is searched as JSON text, so {"code": "Aborted"} is
        // recognised as well. With "ok" false and no error the text is empty and the run counts as
        // failed.
        const QString text = error == r.end() ? QString() : error->is_string() ? QString::fromStdString(error->get<std::string>())
                                                                               : QString::fromStdString(error->dump());
        // These are parts of words: "Interrupted by user" matches through "Interrupt". A run ended
        // on purpose then reads "Stopped" and not "Failed".
        if (text.contains(QLatin1String("Interrupt")) || text.contains(QLatin1String("Abort")) || text.contains(QLatin1String("cancel")))
            return QStringLiteral("killed");
        return QStringLiteral("failed");
    }
    return QStringLiteral("running");
}

// 999 stays "999", 1000 becomes "1.0k" and 12345 becomes "12.3k".
QString formatSubagentTokens(qint64 tokens)
{
    if (tokens < 1000)
        return QString::number(tokens);
    return QString::number(double(tokens) / 1000.0, 'f', 1) + u'k';
}

// Each part is added only if its field holds a number, so the label may have one to three parts,
// or be empty for a completed run without figures.
QString subagentStatsLabel(const std::optional<Json>& result)
{
    if (!result || !result->is_object() || stringField(*result, "status") != QLatin1String("completed"))
        return {};
    QStringList parts;
    if (const auto uses = intField(*result, "tool_uses"))
        parts << ICount(*uses, QStringLiteral("{count} tool use"), QStringLiteral("{count} tool uses"));
    if (const auto tokens = intField(*result, "total_tokens"))
        parts << I(QStringLiteral("{count} tokens"), {{"count", formatSubagentTokens(*tokens)}});
    // Rounded to the nearest second: 1499 ms gives "1s", 1500 ms gives "2s".
    if (const auto ms = intField(*result, "duration_ms"))
        parts << QString::number(std::llround(double(*ms) / 1000.0)) + u's';
    return IJoined(parts, QStringLiteral(" · "));
}

// The status is computed from result_ and not from the parameter, which has been moved from by
// then. Members are initialised in the order of their declaration, so result_ must stay declared
// before status_.
SubagentSummaryCard::SubagentSummaryCard(StateContainer& container, ToolUseBlock call, std::optional<Json> result,
                                         std::function<void(const SubagentPageArgs&)> openPage, QWidget* parent)
    : QWidget(parent), container_(container), call_(std::move(call)), result_(std::move(result)), openPage_(std::move(openPage)),
      status_(subagentRunStatus(result_))
{
    setAttribute(Qt::WA_Hover);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 4, 12, 4);
    outer->setSpacing(0);
    auto* frame = new QWidget(this);
    frame->setObjectName(QStringLiteral("subagent-card"));
    outer->addWidget(frame);

    const QRgb mutedColor = AppColors::muted;
    // The layout is settled here for the card's whole life. A backgrounded card has no title,
    // spinner or open glyph, and the other kind has no stop glyph; those pointers stay null, which
    // is why later code tests them. Only statusLabel_ is set in both branches.
    if (backgrounded()) {
        auto* row = new QHBoxLayout(frame);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        statusLabel_ = appLabel(I(QStringLiteral("Backgrounded agent · view")), 12, AppColors::color(mutedColor));
        row->addWidget(statusLabel_);
        stop_ = new CardGlyphButton(CardMark::stop, QString(), [this] { stopTask(); }, frame);
        row->addWidget(stop_);
        row->addStretch(1);
        setCursor(Qt::PointingHandCursor);
    } else {
        frame->setStyleSheet(QStringLiteral("#subagent-card { border: 1px solid #DADCE0; border-radius: 6px; }"));
        auto* col = new QVBoxLayout(frame);
        col->setContentsMargins(12, 6, 8, 6);
        col->setSpacing(2);
        auto* first = new QHBoxLayout;
        first->setSpacing(0);
        // The default stands in only for a missing type or one that is not a string. An empty
        // string that was given is kept.
        const QString type = call_.arguments.is_object() && call_.arguments.contains("subagent_type")
                                     && call_.arguments["subagent_type"].is_string()
                                 ? stringField(call_.arguments, "subagent_type")
                                 : QStringLiteral("general-purpose");
        const QString description = call_.arguments.is_object() && call_.arguments.contains("description")
                                            && call_.arguments["description"].is_string()
                                        ? stringField(call_.arguments, "description")
                                        : I(QStringLiteral("Subagent"));
        title_ = new AppElidedLabel(frame);
        title_->setText(type + QStringLiteral(": ") + description);
        title_->setTextColor(AppColors::color(mutedColor));
        QFont f = title_->font();
        f.setPixelSize(12);
        title_->setFont(f);
        first->addWidget(title_, 1);
        open_ = new CardGlyphButton(CardMark::file, QString(), [this] { openTranscript(); }, frame);
        open_->setObjectName(QStringLiteral("subagent-open"));
        first->addWidget(open_);
        // Takes the open glyph's place while that is hidden, so the title keeps room at its right
        // end whether or not the pointer is over the card.
        openBlank_ = new QWidget(frame);
        openBlank_->setFixedSize(24, 20);
        first->addWidget(openBlank_);
        col->addLayout(first);
        auto* second = new QHBoxLayout;
        second->setSpacing(8);
        spinner_ = new SpinnerGlyph(12, AppColors::color(mutedColor), frame);
        spinner_->setVisible(!isFinal(status_));
        second->addWidget(spinner_, 0, Qt::AlignTop);
        QString label = statusWord(status_);
        if (const QString stats = subagentStatsLabel(result_); !stats.isEmpty())
            label += QStringLiteral(" (") + stats + u')';
        statusLabel_ = appLabel(label, 12, AppColors::color(AppColors::slate));
        statusLabel_->setWordWrap(true);
        // Wrapped text may take two lines at most, which keeps the card compact.
        statusLabel_->setMaximumHeight(2 * statusLabel_->fontMetrics().lineSpacing());
        second->addWidget(statusLabel_, 1);
        col->addLayout(second);
    }
    // The stop glyph follows the run's task as the registry changes.
    if (TaskRegistry* r = registry()) {
        // The card stays with the registry of the conversation that is current now, even if
        // another one becomes current later. Without a registry the card is still drawn, but no
        // task can be found for it.
        watched_ = r;
        connect(r, &TaskRegistry::changed, this, [this] { syncHover(); });
    }
    syncHover();
}

QString SubagentSummaryCard::currentConversationId() const
{
    return container_.read(currentDodedovChatIdProvider)->value();
}

TaskRegistry* SubagentSummaryCard::registry() const
{
    try {
        return container_.read(tasksProvider(currentConversationId())).get();
    } catch (const std::exception&) {
        return nullptr; // the account is going away
    }
}

// Finds the task that this very call started, provided it runs in the background and its abort has
// not been triggered. The abort state decides, not the task's status. The result is null when no
// task fits or the registry has been destroyed, as watched_ is a QPointer.
std::shared_ptr<LocalAgentTaskState> SubagentSummaryCard::stoppableTask() const
{
    if (!watched_)
        return nullptr;
    for (const std::shared_ptr<TaskStateBase>& t : watched_->snapshot()) {
        auto agent = std::dynamic_pointer_cast<LocalAgentTaskState>(t);
        if (agent && agent->toolUseId == call_.toolCallId && agent->isAsync && !agent->abort.aborted())
            return agent;
    }
    return nullptr;
}

// Must run after each change of hovered_ or of the registry. The open glyph and its blank are
// shown in turn, while the stop glyph needs both the pointer and a task that can be stopped.
void SubagentSummaryCard::syncHover()
{
    if (open_) {
        open_->setVisible(hovered_);
        openBlank_->setVisible(!hovered_);
    }
    if (stop_)
        stop_->setVisible(hovered_ && stoppableTask() != nullptr);
}

QString SubagentSummaryCard::titleText() const { return title_ ? title_->shownText() : QString(); }
QString SubagentSummaryCard::statusText() const { return statusLabel_->text(); }
// isVisibleTo leaves out whether the card itself is on screen, so these answers also hold for a
// card that has not been shown.
bool SubagentSummaryCard::spinnerShown() const { return spinner_ && spinner_->isVisibleTo(this); }
bool SubagentSummaryCard::openShown() const { return open_ && open_->isVisibleTo(this); }
bool SubagentSummaryCard::stopShown() const { return stop_ && stop_->isVisibleTo(this); }

void SubagentSummaryCard::enterEvent(QEnterEvent*)
{
    hovered_ = true;
    syncHover();
}

void SubagentSummaryCard::leaveEvent(QEvent*)
{
    hovered_ = false;
    syncHover();
}

void SubagentSummaryCard::mouseReleaseEvent(QMouseEvent* event)
{
    // Cards absorb taps; the backgrounded row is itself the way into the panel.
    event->accept();
    // Qt sends the release to the widget that took the press, even after the pointer was dragged
    // away; such a release is no tap.
    if (backgrounded() && rect().contains(event->position().toPoint()))
        openBackgroundView();
}

void SubagentSummaryCard::openBackgroundView()
{
    // Only the shared panel state is set here; no page is pushed as for a transcript.
    container_.read(taskPanelViewProvider).set(TaskPanelView::background);
}

void SubagentSummaryCard::stopTask()
{
    // Looked up again at the tap, as the run may have ended since the glyph was drawn.
    std::shared_ptr<LocalAgentTaskState> task = stoppableTask();
    if (!task)
        return;
    TaskRegistry* own = nullptr;
    try {
        // The task's own session names the registry to stop it in; the current conversation is
        // used only when the task has none.
        own = container_.read(tasksProvider(task->sessionId.value_or(currentConversationId()))).get();
    } catch (const std::exception&) {
        return;
    }
    // The coroutine gets a guarded pointer and a copy of the id, so it does nothing if the
    // registry is destroyed before it runs.
    QPointer<TaskRegistry> reg = own;
    const QString id = task->id;
    tasks_.spawn([reg, id]() -> Task<void> {
        if (reg)
            co_await stopBackgroundTask(id, reg.data());
    }, "stop subagent");
}

void SubagentSummaryCard::openTranscript()
{
    tasks_.spawn([this] { return openTranscriptImpl(); }, "open subagent transcript");
}

// Collects what the transcript page needs. The agent id comes from the result under either
// spelling, else from the registry's task for this call; with no id nothing opens.
Task<void> SubagentSummaryCard::openTranscriptImpl()
{
    co_await tasks_.enter();
    QString agentId = result_ && result_->is_object() ? stringField(*result_, "agent_id") : QString();
    if (agentId.isEmpty() && result_ && result_->is_object())
        agentId = stringField(*result_, "agentId");
    QString status = status_;
    // Unlike stoppableTask this also accepts finished, aborted and foreground tasks, whose
    // transcripts can be opened too. The task's present status then replaces the one the card was
    // built with.
    if (agentId.isEmpty() && watched_) {
        for (const std::shared_ptr<TaskStateBase>& t : watched_->snapshot()) {
            auto agent = std::dynamic_pointer_cast<LocalAgentTaskState>(t);
            if (agent && agent->toolUseId == call_.toolCallId) {
                agentId = agent->id;
                status = taskStatusName(agent->status);
                break;
            }
        }
    }
    if (agentId.isEmpty())
        co_return;
    SubagentPageArgs args;
    args.agentType = call_.arguments.is_object() && call_.arguments.contains("subagent_type") && call_.arguments["subagent_type"].is_string()
                         ? stringField(call_.arguments, "subagent_type")
                         : QStringLiteral("general-purpose");
    // The page is told that the description is missing and gets an empty text, not the card's
    // translated default.
    args.descriptionIsDefault = !(call_.arguments.is_object() && call_.arguments.contains("description")
                                  && call_.arguments["description"].is_string());
    args.description = args.descriptionIsDefault ? QString() : stringField(call_.arguments, "description");
    args.status = status;
    const QString conversationId = currentConversationId();
    const std::optional<QString> userId = container_.read(currentUserIdProvider).value();
    // Without a user or a conversation the path stays empty, and the page is opened all the same.
    if (userId && !userId->isEmpty() && !conversationId.isEmpty()) {
        QString projectId;
        std::shared_ptr<SessionStore> store;
        // A store that can't be read is no reason to stop: the project id stays empty and falls
        // back to "default-sandbox" below.
        try {
            store = container_.read(dodedovChatSessionStoreProvider);
        } catch (const std::exception&) {
        }
        if (store) {
            try {
                const std::optional<LogOption> meta = co_await store->getMetadata(conversationId);
                if (meta && meta->projectId)
                    projectId = *meta->projectId;
            } catch (const CancelledError&) {
                // A cancellation has to end the coroutine. Handled like a failed lookup, it would
                // go on and open the page.
                throw;
            } catch (const std::exception&) {
            }
        }
        if (projectId.isEmpty())
            projectId = QStringLiteral("default-sandbox");
        args.sidechainPath = SessionPaths::sidechainFile(*userId, projectId, conversationId, agentId);
    }
    if (openPage_)
        openPage_(args);
    else
        pushOverlayPage(this, new SubagentTranscriptPage(&container_, args));
}

} // namespace tallisk
