/*
 * Turns two kinds of notice from background reading, a folder walk that was cut and a damaged
 * subagent transcript, into warning toasts. Both handlers pass a text maker to one helper, which
 * queues it on the application object's thread, so translation and widgets are touched there and
 * not on the reading worker.
 */
#include "app/state/background_read_notices.h"

#include "app/components/app_toast.h"
#include "app/state/sync/sync_service_providers.h"
#include "services/sync/dodedov_chat/sidechain_reader.h"
#include "utils/files/folder_walk.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtWidgets/QWidget>

#include <functional>

namespace tallisk {

namespace {

constexpr int kLeftOutNoticeMs = 12000;

// Told from the reading worker; the text is made and shown on the UI thread.
void showLeftOut(std::function<QString()> text)
{
    QMetaObject::invokeMethod(
        qApp,
        [text = std::move(text)] {
            // With no window to show it on, the notice is dropped and its text is not even made.
            if (QWidget* window = backgroundNoticeWindow())
                AppToast::showOnOverlay(window->window(), text(),
                                        AppToastOptions{.type = AppToastType::warning, .durationMs = kLeftOutNoticeMs});
        },
        Qt::QueuedConnection);
}

} // namespace

void installBackgroundReadNotices()
{
    FolderWalk::setCutNotice([](const QString& root) {
        showLeftOut([folder = QDir::toNativeSeparators(root)] {
            return I(QStringLiteral("{folder} is too deep or holds too many entries; what lies beyond was left out"),
                     {{QStringLiteral("folder"), folder}});
        });
    });
    setSidechainDamageNotice([](const QString&) {
        showLeftOut([] { return I(QStringLiteral("A subagent's transcript is damaged: what could not be read was set aside, the rest is kept")); });
    });
}

} // namespace tallisk
