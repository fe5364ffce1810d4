#pragma once

#include "app/settings/settings_icons.h"
#include "utils/async/task.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_event.h"

#include <QtWidgets/QWidget>

#include <functional>
#include <optional>
#include <utility>

class QVBoxLayout;

namespace tallisk {

class AppDialogRoute;
class McpRowActionVisibility;
class StateContainer;

int hookCount(HookEvent event, const HooksConfig& hooks);
int totalHookCount(const HooksConfig& hooks);
// Events with hooks first, then the rest, each part in canonical order.
QList<HookEvent> orderedHookEvents(const HooksConfig& hooks);
std::pair<SettingsIcon, QString> hookTypeInfo(const HookConfig& config);
// (label, value) rows of the detail dialog.
QList<std::pair<QString, QString>> hookFields(const HookConfig& config);
QString hookSourceLabel(HookSource source);
// A hook's or a group list's JSON with the values of HTTP headers replaced, unless a value only
// names an environment variable: what leaves the screen (clipboard, model) carries no secret.
Json redactHookJson(const Json& json);
QString buildHookAddPrompt(const HooksConfig& hooks, bool add, HookEvent event, const QString& targetLabel,
                           const std::optional<QString>& writeHint = std::nullopt);
QString buildHookEditPrompt(const HookConfig& config, const QString& targetLabel, const std::optional<QString>& writeHint = std::nullopt);
// The prompt goes to the clipboard, then (context still shown) into the chat composer, and
// the app shows the main page.
void handoffHookPrompt(QWidget* context, StateContainer& container, const QString& prompt);
// Whether a detail row's label fits beside its value.
bool hookDetailLabelBeside(int width, double textScale);

// The green count pill.
class HookCountBadge : public QWidget {
    Q_OBJECT
public:
    explicit HookCountBadge(int count, QWidget* parent = nullptr);
    int count() const { return count_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int count_;
};

// The 25 events with their counts, in a group.
class HookEventList : public QWidget {
    Q_OBJECT
public:
    HookEventList(const HooksConfig& hooks, std::function<void(HookEvent)> onTap, QWidget* parent = nullptr);
    // Event wire names in the order shown.
    QStringList shownEvents() const { return shown_; }

private:
    QStringList shown_;
};

class HookSourceChip : public QWidget {
    Q_OBJECT
public:
    explicit HookSourceChip(HookSource source, QWidget* parent = nullptr);
    QString text() const { return text_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString text_;
};

// One hook: type, main text, remove button (on hover) and chevron.
class HookRow : public QWidget {
    Q_OBJECT
public:
    HookRow(HookConfigPtr config, std::function<void()> onTap, std::function<void()> onDelete, bool showSource, QWidget* parent = nullptr);
    const HookConfig& config() const { return *config_; }
    QWidget* removeButton() const { return remove_; }
    McpRowActionVisibility* removeVisibility() const { return removeVisibility_; }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    HookConfigPtr config_;
    std::function<void()> onTap_;
    QWidget* remove_ = nullptr;
    McpRowActionVisibility* removeVisibility_ = nullptr;
};

// Title and subtitle on the left, a close cross on the right.
class HookDialogHeader : public QWidget {
    Q_OBJECT
public:
    HookDialogHeader(const QString& title, const std::optional<QString>& subtitle, std::function<void()> onClose, QWidget* parent = nullptr);
};

class HookEmptyState : public QWidget {
    Q_OBJECT
public:
    explicit HookEmptyState(QWidget* parent = nullptr);
};

struct HookEventDialogOptions {
    HookEvent event = HookEvent::preToolUse;
    QList<HookMatcherGroup> groups;
    std::optional<HooksConfig> layerHooks{};
    QString targetLabel;
    std::optional<QString> writeHint{};
    bool showSource = false;
    std::function<void(QString)> onAskAi{};
    std::function<void(const HookMatcherGroup&, HookConfigPtr)> onDelete{};
    std::function<bool(const HookConfig&)> canDelete{};
    // Built anew with every rebuild, shown first.
    std::function<QWidget*()> header{};
};

// The groups of one event, each hook a row; Ask AI to add or edit.
class HookEventDialog : public QWidget {
    Q_OBJECT
public:
    explicit HookEventDialog(HookEventDialogOptions options, QWidget* parent = nullptr);
    static HookEventDialog* open(QWidget* context, HookEventDialogOptions options);

    // The host gives new inputs when the settings behind them change.
    void setOptions(HookEventDialogOptions options);
    const HookEventDialogOptions& options() const { return o_; }
    bool hasHooks() const;
    QString askAiLabel() const;
    // The prompt the Ask AI button hands on.
    QString askAiPrompt() const;
    void askAi();
    QList<HookRow*> rows() const;

private:
    void rebuild();
    HookEventDialogOptions o_;
    QVBoxLayout* column_;
    QWidget* content_ = nullptr;
};

// One hook's settings, with "Ask AI to edit this one".
class HookDetailDialog : public QWidget {
    Q_OBJECT
public:
    HookDetailDialog(HookConfigPtr config, std::function<void(QString)> onAskAi, QString targetLabel, std::optional<QString> writeHint,
                     QWidget* parent = nullptr);

private:
    HookConfigPtr config_;
};

AppDialogRoute* showHookDetailDialog(QWidget* context, HookConfigPtr config, std::function<void(QString)> onAskAi, const QString& targetLabel,
                                     const std::optional<QString>& writeHint);

} // namespace tallisk
