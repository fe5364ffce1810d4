/*
 * Checks the start-up notice against three kinds of store: one backed by a file, one in memory and
 * one standing for a keyring. Each simulated start goes through a helper that clears the old
 * toast, asks for the notice and reads back what is showing. The preferences object is shared by
 * all the starts, so the order of the checks matters.
 */
#include "app/secure_store_notice.h"

#include "app/components/app_toast.h"
#include "app/components/test_window.h"
#include "platform/file_secure_store.h"
#include "platform/in_memory_secure_store.h"
#include "platform/preference_store.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// A keyring: persistent, no file of its own.
class KeyringStore final : public SecureStore {
public:
    Task<std::optional<QByteArray>> read(QString) override { co_return std::nullopt; }
    Task<void> write(QString, QByteArray) override { co_return; }
    Task<void> remove(QString) override { co_return; }
    // Together with the inherited filePath(), which is not overridden, this is the combination
    // that must produce no notice.
    bool isPersistent() const override { return true; }
};

// What the user sees after start-up with this store: the toast's text, empty for none.
QString shownAtStart(QWidget* window, const SecureStore& store, PreferenceStore& preferences)
{
    // Removes the toast of an earlier start, which could otherwise be read as the result of this
    // one.
    AppToast::dismiss();
    showSecureStoreNotice(window, store, preferences);
    AppToastSlide* toast = AppToast::current();
    // A toast on its way out can still be the current one, so it counts as none.
    return toast && !toast->isDismissing() ? toast->message() : QString();
}

} // namespace

TEST(SecureStoreNotice, SaysWhereKeysGoOnceForAFileAndAtEveryStartWhenTheyAreLost)
{
    std::unique_ptr<QWidget> window = test::makeWindow();
    InMemoryPreferenceStore preferences;
    QTemporaryDir dir;
    const FileSecureStore file(dir.filePath(QStringLiteral("secure_store/secrets.json")));
    const InMemorySecureStore memory;
    const KeyringStore keyring;

    const QString inFile = I(QStringLiteral("No keyring is available: API keys and sign-ins are kept in {path}, a file only "
                                            "you can read."),
                             {{QStringLiteral("path"), QDir::toNativeSeparators(file.filePath())}});
    EXPECT_EQ(shownAtStart(window.get(), file, preferences), inFile);
    EXPECT_TRUE(inFile.contains(QDir::toNativeSeparators(file.filePath())));
    // The first start saved the path, so this one finds it equal and stays silent.
    EXPECT_EQ(shownAtStart(window.get(), file, preferences), QString()) << "told once is enough";
    // Another file (another installation folder) is news again.
    const FileSecureStore moved(dir.filePath(QStringLiteral("elsewhere/secrets.json")));
    EXPECT_FALSE(shownAtStart(window.get(), moved, preferences).isEmpty());

    const QString lost = I(QStringLiteral("No keyring is available: API keys and sign-ins are kept for this run only and "
                                          "are gone after a restart."));
    EXPECT_EQ(shownAtStart(window.get(), memory, preferences), lost);
    EXPECT_EQ(shownAtStart(window.get(), memory, preferences), lost) << "every restart loses them again";

    EXPECT_EQ(shownAtStart(window.get(), keyring, preferences), QString());
    // Without a window nothing can be shown, even for the store that otherwise warns every time.
    EXPECT_EQ(shownAtStart(nullptr, memory, preferences), QString());
    AppToast::dismiss();
}
