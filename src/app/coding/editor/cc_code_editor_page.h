#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QObject>

#include <memory>

class QWidget;

namespace tallisk {

// The web page that runs the code editor: a view that loads the shipped editor page and carries
// scripts into it and its messages out. It lives in the web view library, which the application
// loads on the first web view.
class CodeEditorPage : public QObject {
    Q_OBJECT
public:
    ~CodeEditorPage() override = default;

    virtual QWidget* widget() const = 0;
    // Runs an expression in the page and yields its value as JSON; a page error throws.
    virtual Task<Json> evaluate(QString expression) = 0;
    // Loads the page again (as after the web view's process restarted).
    virtual void reload() = 0;
    // The script that runs in each later load of the page before the editor loads.
    virtual void setStartScript(const QString& script) = 0;

Q_SIGNALS:
    // The editor's scripts are up in a freshly loaded page.
    void loaded();
    // The editor's scripts could not be loaded.
    void loadFailed(const QString& error);
    // One {kind: "event", name, data} message of the page.
    void message(const tallisk::Json& envelope);
};

// A new editor page inside parent, startScript run in each load before the editor loads; fails
// when the web view library cannot be loaded.
std::unique_ptr<CodeEditorPage> createCodeEditorPage(QWidget* parent, const QString& startScript = {});

} // namespace tallisk
