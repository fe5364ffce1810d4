#pragma once

// An account's container for the workspace model: a signed-in user id, an active project whose
// folder is a temporary directory, loaded settings, a manual clock, and the real workspace state
// store below a temporary app-data root.
#include "app/coding/cc_coding_providers.h"
#include "app/coding/tabs/cc_tab_content_factory.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/workspace_state/workspace_state_store.h"
#include "tests/support/async_test.h"
#include "tests/support/memory_settings.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/state/state_container.h"
#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtWidgets/QWidget>

#include <gtest/gtest.h>

namespace tallisk::test {

// The active project the container sees; a test switches it by setting this notifier.
inline const Provider<Notifier<ResolvedProject>> testActiveProjectProvider(QStringLiteral("testActiveProjectProvider"),
                                                                           [](StateContainer&) { return Notifier<ResolvedProject>(); });

inline ResolvedProject projectAt(const QString& id, const QString& root)
{
    ResolvedProject p;
    p.meta.id = id;
    p.meta.name = id;
    p.local.rootPath = root;
    return p;
}

class CodingFixture : public ::testing::Test {
protected:
    TempAppRoot appRoot;
    QTemporaryDir projectA;
    QTemporaryDir projectB;
    ManualClock clock{QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC)};
    std::shared_ptr<StoredSettings> repo = std::make_shared<StoredSettings>();
    std::shared_ptr<UserSettingsController> settings;
    std::unique_ptr<StateContainer> container = std::make_unique<StateContainer>();

    CodingFixture() { FileToolsSandbox::warmAppDataRoot(); }
    ~CodingFixture() override
    {
        container.reset();
        FileToolsSandbox::resetForTests();
    }

    void SetUp() override
    {
        settings = std::make_shared<UserSettingsController>(repo, UserSettingsController::Options{});
        runTask(settings->loadFromServer());
        wire(*container);
    }

    void wire(StateContainer& c)
    {
        auto s = settings;
        c.overrideWith(userSettingsControllerProvider, [s](StateContainer&) { return s; });
        c.read(userSettingsControllerProvider); // as the settings gate does before the main page shows
        c.overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });
        c.read(currentUserIdProvider).set(QStringLiteral("user-1"));
        c.overrideWith(activeProjectProvider, [](StateContainer& x) { return x.track(testActiveProjectProvider).value(); });
        ManualClock* clockPtr = &clock;
        c.overrideWith(codingClockProvider, [clockPtr](StateContainer&) -> Clock* { return clockPtr; });
        c.read(testActiveProjectProvider).set(projectAt(QStringLiteral("proj-a"), projectA.path()));
    }

    OpenTabsNotifier& tabs() { return container->read(openTabsProvider); }
    // The group once its workspace was read.
    OpenTabsNotifier& restoredTabs()
    {
        OpenTabsNotifier& t = tabs();
        runTask(t.ensureRestored());
        return t;
    }
    // The viewer a tab of this kind shows for the file, in the window at its size.
    template <class V>
    V* showViewer(TabKind kind, const QString& path, QWidget* window)
    {
        const TabItem tab = TabItem::viewer(kind, QStringLiteral("viewer:") + path, path, QFileInfo(path).fileName(), newTabSessionKey());
        auto* v = qobject_cast<V*>(createCcViewerTabContent(*container, tab, window));
        EXPECT_NE(v, nullptr);
        if (v) {
            v->resize(window->size());
            v->show();
        }
        return v;
    }
    void switchProject(const QString& id, const QString& root) { container->read(testActiveProjectProvider).set(projectAt(id, root)); }

    void setPreview(bool on)
    {
        settings->update([on](const UserSettings& doc) -> std::optional<UserSettings> {
            UserSettings next = doc;
            next.ui.editorEnablePreview = on;
            return next;
        });
    }
    void setAssociations(Json associations)
    {
        settings->update([associations](const UserSettings& doc) -> std::optional<UserSettings> {
            UserSettings next = doc;
            next.editorAssociations = associations;
            return next;
        });
    }

    QString writeFile(const QString& name, const QByteArray& bytes = "text\n")
    {
        const QString path = QDir(projectA.path()).filePath(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }

    // The stored text of a workspace, read through a store of its own.
    std::optional<QString> storedTabs(const QString& projectId, const QString& root)
    {
        WorkspaceStateStore store(QStringLiteral("user-1"), projectId, root);
        std::optional<QString> text = runTask(store.getString(QString::fromLatin1(OpenTabsNotifier::kStateKey)));
        runTask(store.dispose());
        return text;
    }
};

// Web views in tests: they run as root and without a GPU.
inline void allowWebViewsInTests()
{
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
}

inline TabItem fileTab(const QString& path, bool dirty = false)
{
    const QString name = QFileInfo(path).fileName();
    return TabItem::file(QStringLiteral("workbench.editor.text:") + path, path, name, newTabSessionKey(), dirty);
}

inline QStringList namesOf(const OpenTabsState& s)
{
    QStringList out;
    for (const TabItem& t : s.tabs)
        out << QFileInfo(t.filePath.isEmpty() ? t.url : t.filePath).fileName();
    return out;
}

} // namespace tallisk::test
