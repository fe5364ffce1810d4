#include "app/coding/tabs/cc_editor_reopen.h"

#include "app/coding/cc_coding_providers.h"
#include "app/coding/editor/cc_code_editor_page.h"
#include "app/coding/editor/cc_file_editor_host.h"
#include "app/coding/tabs/cc_editor_association.h"
#include "app/coding/tabs/cc_editor_catalog.h"
#include "app/coding/tabs/cc_editor_resolver.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_toast.h"
#include "app/state/settings_providers.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/i18n/i18n.h"
#include "utils/files/path_style.h"
#include "utils/state/state_container.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

namespace tallisk {

bool reopenActiveEditorWith(QWidget* context, StateContainer& container, const TabItem& tab, const QString& editorId)
{
    const EditorDescriptor* descriptor = EditorCatalog::byId(editorId);
    if (!descriptor || editorIdOfTab(tab) == editorId)
        return false;
    if (tab.kind == TabKind::file && tab.isDirty) {
        if (context)
            AppToast::info(context, I(QStringLiteral("The file has unsaved changes: save it ({key}) before switching"), {{QStringLiteral("key"), ccSaveFileKeyLabel()}}));
        return false;
    }
    const std::optional<TabItem> next = EditorReopen::reopenWith(tab, *descriptor);
    if (!next)
        return false;
    OpenTabsNotifier& tabs = container.read(openTabsProvider);
    if (tabs.value().indexOfId(next->id) < 0) {
        tabs.replaceTab(tab.id, *next);
    } else {
        tabs.closeTabById(tab.id);
        tabs.switchToTab(tabs.value().indexOfId(next->id));
    }
    return true;
}

Task<void> showSetDefaultEditorMenu(QWidget* context, StateContainer& container, TabItem tab, QPoint globalPos)
{
    const std::optional<AvailableEditorTypes> types = getAvailableEditorTypes(tab);
    if (!types)
        co_return;
    const std::optional<QString> current = EditorAssociation::resolve(currentEditorAssociations(container), types->fileName);

    QList<AppPopupMenuOption> options;
    options.append({.value = QString(),
                    .label = I(QStringLiteral("Set Default for '{pattern}'"), {{QStringLiteral("pattern"), types->defaultGlob().value_or(types->fileName)}}),
                    .enabled = false});
    for (int i = 0; i < types->editors.size(); ++i) {
        const EditorDescriptor& d = types->editors[i];
        options.append({.value = d.id, .label = I(d.label), .dividerBefore = i == 0, .checked = current == d.id});
    }
    QPointer<QWidget> guard = context;
    const std::optional<QVariant> chosen = co_await showAppPopupMenu(context, options, globalPos);
    if (!chosen || !guard)
        co_return;
    const QString id = chosen->toString();
    if (!id.isEmpty())
        setEditorTypeDefault(guard, container, tab, id);
}

void setEditorTypeDefault(QWidget* context, StateContainer& container, const TabItem& tab, const QString& editorId)
{
    const std::optional<QString> glob =
        tab.filePath.isEmpty() ? std::nullopt : EditorReopen::defaultGlobFor(pathBasename(tab.filePath, hostPathStyle()));
    if (glob) {
        if (std::shared_ptr<UserSettingsController> controller = container.read(userSettingsControllerProvider)) {
            controller->update([glob = *glob, editorId](const UserSettings& doc) -> std::optional<UserSettings> {
                UserSettings next = doc;
                next.editorAssociations = EditorAssociation::setDefault(doc.editorAssociations, glob, editorId);
                return next;
            });
        }
    }
    reopenActiveEditorWith(context, container, tab, editorId);
}

} // namespace tallisk
