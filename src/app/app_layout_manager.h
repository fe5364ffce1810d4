#pragma once

#include "app/app_layout_model.h"
#include "utils/async/task.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QObject>

#include <functional>
#include <memory>

namespace tallisk {

class AppWindowControl;
class StateContainer;

// One field of the layout snapshot; changes only when that field does.
template <typename T>
class AppLayoutField : public Notifier<T> {
public:
    AppLayoutField(Notifier<AppLayoutSnapshot>& snapshot, std::function<T(const AppLayoutSnapshot&)> pick)
        : Notifier<T>(pick(snapshot.value()))
    {
        QObject::connect(&snapshot, &NotifierBase::changed, this,
                         [this, &snapshot, pick = std::move(pick)] { this->set(pick(snapshot.value())); });
    }
};

extern const Provider<Notifier<AppLayoutSnapshot>> appLayoutSnapshotProvider;
// The window width the manager last applied or observed; 0 before the first.
extern const Provider<Notifier<double>> lastWindowWidthProvider;
extern const Provider<AppLayoutField<bool>> codingPanelOpenProvider;
extern const Provider<AppLayoutField<double>> editorWidthProvider;
extern const Provider<AppLayoutField<double>> explorerWidthProvider;
extern const Provider<AppLayoutField<bool>> codingChatHiddenProvider;
extern const Provider<AppLayoutField<bool>> codingExplorerHiddenProvider;
// The editor, plus the explorer and its divider while the explorer shows.
extern const Provider<AppLayoutField<double>> codingPanelWidthProvider;

// Keeps the OS window and the coding panel in step for the one bound account, and stores the
// layout in the user's "ui_state.json". Window operations of all accounts run one at a time;
// each returned task ends when its operation has run or was dropped (its error reaches it).
class AppLayoutManager {
public:
    AppLayoutManager() = delete;

    // The window the operations act on (start-up sets it once); forgets the cached screen area.
    static void setWindow(std::shared_ptr<AppWindowControl> window);

    // After the signed-in user's settings are loaded: bind the container and its current user,
    // load their layout when either changed, and apply the stored frame.
    static Task<void> restoreLayout(StateContainer& container);
    // The user resized or moved the window.
    static Task<void> handleWindowResize(StateContainer& container);
    static Task<void> handleWindowMove(StateContainer& container);
    // Divider drags: widths at once without storing, then one store when the drag ends.
    static void updateCodingWidths(StateContainer& container, double editorWidth, double explorerWidth);
    static void persistCodingWidths(StateContainer& container);

    static Task<void> openCodingPanel(StateContainer& container);
    static Task<void> toggleCodingWorkspace(StateContainer& container);
    static Task<void> toggleChatHidden(StateContainer& container);
    static Task<void> toggleExplorerHidden(StateContainer& container);
};

} // namespace tallisk
