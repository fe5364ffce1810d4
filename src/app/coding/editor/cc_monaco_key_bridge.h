#pragma once

#include "app/coding/cc_view_click_hub.h"
#include "utils/async/task_scope.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>

namespace tallisk {

class CodeEditorController;

// The Ctrl/Cmd-click gesture and the click reports of one code editor page. Keys typed in the
// page reach the application's shortcuts through the web view's own key bridge.
class MonacoGestureBridge : public QObject {
    Q_OBJECT
public:
    explicit MonacoGestureBridge(CodeEditorController* controller, QObject* parent = nullptr);
    ~MonacoGestureBridge() override;

    // Runs at every load of the page: a reloaded page has lost the gesture and the click flag.
    void installGestures();
    void dispose();

    static QString gestureScript();

private:
    void onEvent(const QString& name, const Json& data);

    QPointer<CodeEditorController> controller_;
    ViewClickHub::Watcher clickWatcher_;
    bool attached_ = false;
    TaskScope scope_;
};

} // namespace tallisk
