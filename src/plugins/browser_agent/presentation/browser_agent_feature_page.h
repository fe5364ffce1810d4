#pragma once

#include "app/settings/settings_scaffold.h"

#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QStringList>

#include <functional>
#include <memory>

namespace tallisk {

class AppDialogRoute;
class BrowserAgentService;
class StateContainer;
struct BrowserMcpConflict;

struct BrowserAgentFeatureLists {
    QStringList enabled;
    QStringList disabled;
    bool operator==(const BrowserAgentFeatureLists&) const = default;
};
// The feature id lists after switching the browser agent on or off: on adds it once to the
// enabled ids and drops it from the disabled ones; off does the reverse.
BrowserAgentFeatureLists switchBrowserAgentFeature(QStringList enabled, QStringList disabled, bool on);

// The browser agent's screen: its switch, the clash with MCP servers that drive a browser of
// their own, a way to open a page, and the pages shared with the agent.
class BrowserAgentFeaturePage : public SettingsScaffold {
    Q_OBJECT
public:
    // pushRoute opens a location on top of this screen; none: the root navigator's.
    explicit BrowserAgentFeaturePage(StateContainer& container, std::function<void(const QString&)> pushRoute = {}, QWidget* parent = nullptr);

    // The conflict dialog while it is open.
    AppDialogRoute* conflictDialog() const { return dialog_; }

private:
    void rebuild();
    void watchService();
    void setEnabled(bool on);
    void explainConflict(const QList<BrowserMcpConflict>& conflicts);
    QWidget* conflictCard(const QStringList& names);
    QWidget* sharedPages();

    StateContainer& container_;
    std::function<void(const QString&)> pushRoute_;
    std::weak_ptr<BrowserAgentService> watched_;
    QPointer<QObject> serviceWatch_;
    QPointer<AppDialogRoute> dialog_;
    bool dialogShown_ = false;
};

} // namespace tallisk
