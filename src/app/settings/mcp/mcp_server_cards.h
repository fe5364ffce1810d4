#pragma once

#include "services/mcp/mcp_config.h"
#include "services/mcp/mcp_connection_manager.h"
#include "utils/async/task_scope.h"

#include <QtGui/QColor>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QGraphicsOpacityEffect;
class QLabel;
class QVariantAnimation;

namespace tallisk {

class StateContainer;

QString mcpStatusText(McpConnectionStatus status);
QColor mcpStatusColor(McpConnectionStatus status);
// "stdio · npx -y pkg", "http · https://…", with "(missing command)" / "(missing url)".
QString mcpTransportSubtitle(const McpServerConfig& config);
// What approving a project server lets this machine do: the command line it runs, or the address
// it connects to. Arguments with spaces, quotes or control characters are quoted and escaped, so
// that no argument passes for two or hides a second line.
QString mcpApprovalText(const McpServerConfig& config);
// "project", "local", "plugin"; none for a user server.
std::optional<QString> mcpScopeBadge(ConfigScope scope);
// The live status, else disabled for a disabled entry, else connecting.
McpConnectionStatus mcpCardStatus(const McpServerConfig& config, const McpConnectionState* state);

// Switches one server of a layer on or off on this machine. A project server is switched
// through the personal layer; switching it back on drops the personal copy rather than
// enabling it, so an unapproved project server never starts without its approval.
void switchMcpServer(const McpConfigLoader& loader, ConfigScope layer, const QString& name, bool on);

// Shows an action while force-visible or while the keyboard focus is inside it, fading 150 ms;
// a hidden action takes no pointer input.
class McpRowActionVisibility : public QWidget {
    Q_OBJECT
public:
    McpRowActionVisibility(QWidget* action, bool forceVisible, QWidget* parent = nullptr);
    void setForceVisible(bool visible);
    bool actionShown() const { return shown_; }
    QWidget* action() const { return action_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void sync();
    QWidget* action_;
    QGraphicsOpacityEffect* effect_;
    QVariantAnimation* fade_;
    bool force_ = false;
    bool focused_ = false;
    bool shown_ = false;
};

struct McpRuntimeServerCardOptions {
    QString name;
    McpServerConfig config;
    std::optional<McpConnectionState> state;
    bool expanded = false;
    std::function<void(bool)> onExpandedChanged{};
    // After a switch: the page reloads what it shows of the configuration.
    std::function<void()> onConfigChanged{};
    // The store the card writes through; the application's when none.
    std::shared_ptr<McpConfigLoader> store{};
};

// One configured server with its live connection, its actions and, expanded, what it offers.
class McpRuntimeServerCard : public QWidget {
    Q_OBJECT
public:
    McpRuntimeServerCard(StateContainer& container, McpRuntimeServerCardOptions options, QWidget* parent = nullptr);
    ~McpRuntimeServerCard() override;

    const QString& name() const { return o_.name; }
    McpConnectionStatus status() const { return mcpCardStatus(o_.config, o_.state ? &*o_.state : nullptr); }
    bool isExpanded() const { return o_.expanded; }
    void setExpanded(bool expanded);
    // The values of the "more" menu, in order.
    const QStringList& menuValues() const { return menuValues_; }
    void runAction(const QString& value);
    McpRowActionVisibility* menuVisibility() const { return menuVisibility_; }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void buildDetails();
    Task<void> loadCatalog();
    Task<void> toggleEnabled();
    Task<void> remove();
    Task<void> clearAuth();
    std::shared_ptr<McpConfigLoader> store() const;

    StateContainer& container_;
    McpRuntimeServerCardOptions o_;
    QStringList menuValues_;
    McpRowActionVisibility* menuVisibility_ = nullptr;
    QWidget* details_ = nullptr;
    TaskScope scope_;
};

struct McpConfigServerRowOptions {
    QString name;
    std::optional<QString> subtitle{};
    // None: a read-only line without switch or delete button.
    std::optional<bool> value{};
    std::function<void(bool)> onChanged{};
    std::function<void()> onDelete{};
};

// One server of one configuration layer.
class McpConfigServerRow : public QWidget {
    Q_OBJECT
public:
    explicit McpConfigServerRow(McpConfigServerRowOptions options, QWidget* parent = nullptr);
    const McpConfigServerRowOptions& options() const { return o_; }
    McpRowActionVisibility* deleteVisibility() const { return deleteVisibility_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    McpConfigServerRowOptions o_;
    McpRowActionVisibility* deleteVisibility_ = nullptr;
};

// Shown when the user has no MCP server.
class McpEmptyServersCard : public QWidget {
    Q_OBJECT
public:
    explicit McpEmptyServersCard(QWidget* parent = nullptr);
};

} // namespace tallisk
