/*
 * Assembles the entries of the AI chat's plus menu and carries out the plant photo entry. Photos
 * is handled by the caller's callback. Plants opens a picker in a detached coroutine and adds the
 * chosen images to a chat session. As the picker can stay open for long, the coroutine holds the
 * screen through a QPointer and looks up the conversation only at the end.
 */
#include "app/main_page/ai_chat_plus_actions.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/components/app_glyphs.h"
#include "app/state/settings_providers.h"
#include "plugins/orchard/plant_library/presentation/plant_photo_picker_page.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QPointer>

#include <QtGui/QPainter>
#include <QtGui/QPixmap>

namespace tallisk {

namespace {

// The chosen plant photos become image chips of the conversation that is active then.
Task<void> addPlantPhotos(StateContainer* container, QPointer<QWidget> screen)
{
    if (!screen)
        co_return;
    auto picking = PlantPhotoPickerPage::show(screen, *container);
    const std::optional<QList<ChatImageRef>> refs = co_await std::move(picking);
    // Checked again because the screen may have been destroyed while the picker was open. No
    // result and an empty selection both end without touching a chat.
    if (!screen || !refs || refs->isEmpty())
        co_return;
    const QString id = container->read(currentDodedovChatIdProvider)->value();
    std::shared_ptr<DodedovChatSessionController> chat = container->read(chatStateProvider(id));
    for (const ChatImageRef& ref : *refs)
        chat->addRef(ref);
}

} // namespace

QList<CommandBarPlusAction> aiChatPlusActions(StateContainer& container, std::function<void()> onPhotos, QWidget* screen)
{
    QList<CommandBarPlusAction> actions{
        CommandBarPlusAction{.icon = appGlyphIcon(AppGlyph::camera), .label = I18N_NOOP(QStringLiteral("Photos")), .onTap = std::move(onPhotos)}};
    bool plantLibrary = false;
    try {
        const std::optional<UserSettings>& settings = container.read(userSettingsProvider).value();
        plantLibrary = settings && settings->enabledFeatureIds.contains(QStringLiteral("plant_library"));
    } catch (const std::exception&) {
        // No settings count as none.
    }
    // Without a screen there is nothing to show the picker on, so the entry is left out.
    if (plantLibrary && screen) {
        StateContainer* c = &container;
        QPointer<QWidget> target(screen);
        actions << CommandBarPlusAction{.icon = appGlyphIcon(AppGlyph::flower), .label = I18N_NOOP(QStringLiteral("Plants")),
                                        .onTap = [c, target] { spawnDetached(addPlantPhotos(c, target), "plant photos"); }};
    }
    return actions;
}

} // namespace tallisk
