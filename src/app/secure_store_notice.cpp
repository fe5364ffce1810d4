/*
 * Warns the user when keys and sign-ins are kept outside a keyring. The store's persistence and
 * file path select the text, and an empty text ends the matter. Otherwise a toast appears, and for
 * a file its path is then saved in the preferences, so the same path stays quiet next time.
 */
#include "app/secure_store_notice.h"

#include "app/components/app_toast.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QDir>
#include <QtWidgets/QWidget>

namespace tallisk {

namespace {
constexpr int kNoticeDurationMs = 15000;
const QString kToldFileKey = QStringLiteral("secure_store_file_notice_v1");
} // namespace

QString secureStoreNoticeText(const SecureStore& store)
{
    if (!store.isPersistent())
        return I(QStringLiteral("No keyring is available: API keys and sign-ins are kept for this run only and are gone "
                                "after a restart."));
    if (!store.filePath().isEmpty())
        return I(QStringLiteral("No keyring is available: API keys and sign-ins are kept in {path}, a file only you "
                                "can read."),
                 {{QStringLiteral("path"), QDir::toNativeSeparators(store.filePath())}});
    return {};
}

void showSecureStoreNotice(QWidget* window, const SecureStore& store, PreferenceStore& preferences)
{
    const QString text = secureStoreNoticeText(store);
    if (!window || text.isEmpty())
        return;
    // A persistent store without a path has already returned with empty text, so persistent here
    // means kept in a file.
    const bool inFile = store.isPersistent();
    // Comparing the path rather than a flag makes a moved file count as new.
    if (inFile && preferences.getString(kToldFileKey) == store.filePath())
        return;
    AppToast::showOnOverlay(window->window(), text,
                            AppToastOptions{.type = AppToastType::warning, .durationMs = kNoticeDurationMs});
    if (!inFile)
        return;
    try {
        preferences.setString(kToldFileKey, store.filePath());
    } catch (const PreferenceStoreError& e) {
        // Told again next start; better than never.
        qWarning("[secure_store] cannot remember the notice: %s", e.what());
    }
}

} // namespace tallisk
