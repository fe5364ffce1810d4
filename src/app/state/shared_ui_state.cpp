/*
 * Holds small pieces of interface state that separate parts of the application share through
 * providers, most of them plain notifiers that start out empty. The permission-mode notice has
 * behaviour of its own: it holds a conversation id for kShowMs and drops it earlier when the open
 * conversation changes.
 */
#include "app/state/shared_ui_state.h"

#include "utils/delay_timer.h"
#include "utils/state/state_container.h"

#include <QtWidgets/QWidget>

namespace tallisk {

PermissionModeNotice::PermissionModeNotice(Notifier<QString>* openConversation)
{
    // Without a notifier the notice still works, and ends by its timer or a direct clear().
    if (openConversation)
        QObject::connect(openConversation, &NotifierBase::changed, this, [this] { clear(); });
}

PermissionModeNotice::~PermissionModeNotice()
{
    delete timer_;
}

void PermissionModeNotice::show(const QString& conversationId)
{
    // Dropping the running timer restarts the full time on a repeated call; otherwise the first
    // call's timeout would cut the second notice short.
    delete timer_;
    timer_ = new DelayTimer(this);
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_, &DelayTimer::timeout, this, [this] { clear(); });
    timer_->start(kShowMs);
    set(conversationId);
}

void PermissionModeNotice::clear()
{
    if (timer_) {
        timer_->stop();
        // clear() also runs from this timer's own timeout signal, so the timer must not be deleted
        // on the spot. Resetting the pointer keeps show() and the destructor from deleting it
        // again.
        timer_->deleteLater();
        timer_ = nullptr;
    }
    set(std::nullopt);
}

const Provider<Notifier<QString>> openConversationIdProvider(QStringLiteral("openConversationIdProvider"),
                                                             [](StateContainer&) { return Notifier<QString>(); });

const Provider<PermissionModeNotice> permissionModeNoticeProvider(
    QStringLiteral("permissionModeNoticeProvider"),
    [](StateContainer& c) { return PermissionModeNotice(&c.read(openConversationIdProvider)); });

const Provider<Notifier<TaskPanelView>> taskPanelViewProvider(
    QStringLiteral("taskPanelViewProvider"), [](StateContainer&) { return Notifier<TaskPanelView>(TaskPanelView::none); });

const Provider<Notifier<std::optional<QString>>> taskPanelExpandedTaskIdProvider(
    QStringLiteral("taskPanelExpandedTaskIdProvider"), [](StateContainer&) { return Notifier<std::optional<QString>>(); });

const ProviderFamily<Notifier<std::optional<QString>>, QString> pendingInputProvider(
    QStringLiteral("pendingInputProvider"), [](StateContainer&, const QString&) { return Notifier<std::optional<QString>>(); });

const Provider<Notifier<std::optional<QString>>> pendingComposerAppendProvider(
    QStringLiteral("pendingComposerAppendProvider"), [](StateContainer&) { return Notifier<std::optional<QString>>(); });

const Provider<Notifier<std::shared_ptr<QWidget>>> localCommandJsxProvider(
    QStringLiteral("localCommandJsxProvider"), [](StateContainer&) { return Notifier<std::shared_ptr<QWidget>>(); });

} // namespace tallisk
