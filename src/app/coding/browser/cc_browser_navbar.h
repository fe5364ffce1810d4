#pragma once

#include "app/components/app_popup_menu.h"

#include <QtCore/QPointer>
#include <QtGui/QColor>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QGraphicsOpacityEffect;
class QPropertyAnimation;
class QTimer;

namespace tallisk {

struct AppContextKeys;
class CcBrowserEditorController;
class StateContainer;
struct AppUserKeybindingsState;

// The glyphs of the browser's bars, by code point of the "codicon" icon font.
namespace BrowserGlyph {
inline constexpr char32_t back = 0xEA9B;
inline constexpr char32_t forward = 0xEA9C;
inline constexpr char32_t reload = 0xEB37;
inline constexpr char32_t autoReload = 0xEA77;
inline constexpr char32_t actions = 0xEA7C;
inline constexpr char32_t zoomedIn = 0xEB81;
inline constexpr char32_t zoomedOut = 0xEB82;
inline constexpr char32_t matchCase = 0xEAB1;
inline constexpr char32_t previous = 0xEAA1;
inline constexpr char32_t next = 0xEA9A;
inline constexpr char32_t close = 0xEA76;
inline constexpr char32_t globe = 0xEB01;
inline constexpr char32_t swap = 0xEBCB;
inline constexpr char32_t presets = 0xEB9C;
inline constexpr char32_t userAgent = 0xEA66;
inline constexpr char32_t reset = 0xEAE2;
} // namespace BrowserGlyph

QString browserGlyphText(char32_t glyph);
// The icon font at a pixel size; loaded from the assets on first use.
QFont browserCodiconFont(double size);
// A label showing the glyph at that size in the normal icon colour unless one is given.
QLabel* browserCodicon(char32_t glyph, double size, std::optional<QColor> color = std::nullopt, QWidget* parent = nullptr);

// The shortcut a menu label shows for a command: the user's binding, none when the user removed
// it, else the first default binding.
std::optional<QString> browserShortcutLabel(const QString& commandId, const AppContextKeys* keys, const AppUserKeybindingsState* user);

// The small icon button of the browser's bars.
class BrowserToolbarButton : public QWidget {
    Q_OBJECT
public:
    explicit BrowserToolbarButton(char32_t icon, QWidget* parent = nullptr);

    char32_t icon() const { return icon_; }
    void setIcon(char32_t icon);
    bool isButtonEnabled() const { return enabled_; }
    void setButtonEnabled(bool enabled);
    bool isActive() const { return active_; }
    void setActive(bool active);
    void setButtonWidth(int width);
    void setTip(const QString& tooltip);
    void setOnPressed(std::function<void()> action) { onPressed_ = std::move(action); }
    // Used instead of onPressed: the global point 2 px below the button's bottom-left corner.
    void setOnPressedAt(std::function<void(QPoint)> action) { onPressedAt_ = std::move(action); }
    void tap();
    bool isHovered() const { return hovered_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    char32_t icon_;
    bool enabled_ = true;
    bool active_ = false;
    bool hovered_ = false;
    int width_ = 26;
    std::function<void()> onPressed_;
    std::function<void(QPoint)> onPressedAt_;
};

// The URL field: selects everything on focus, puts the page's address back on Escape and when
// the focus leaves.
class BrowserUrlField : public QLineEdit {
    Q_OBJECT
public:
    explicit BrowserUrlField(QWidget* parent = nullptr);
    std::function<void()> onEscape;
    std::function<void()> onFocusLost;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

// The bar over a browser tab's page: back, forward, reload, the URL field with its zoom
// indicator, the "Agent" mark of a shared page and the actions menu.
class CcBrowserNavBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kZoomPillMs = 750;

    CcBrowserNavBar(StateContainer& container, CcBrowserEditorController& controller, QWidget* parent = nullptr);
    ~CcBrowserNavBar() override;

    void setAutoReloadEnabled(bool enabled);
    void setAgentShared(bool shared);
    // None: the bar offers no share action.
    void setOnAgentShareChanged(std::function<void(bool)> onChanged);

    QList<AppPopupMenuOption> actionsMenuOptions() const;
    Task<void> runMenuChoice(QVariant value);
    Task<void> showActionsMenu(QPoint at);
    void submit(const QString& text);

    BrowserToolbarButton* backButton() const { return back_; }
    BrowserToolbarButton* forwardButton() const { return forward_; }
    BrowserToolbarButton* reloadButton() const { return reload_; }
    BrowserToolbarButton* actionsButton() const { return actions_; }
    BrowserUrlField* urlField() const { return url_; }
    QLabel* agentMark() const { return agent_; }
    bool zoomPillVisible() const { return zoomPillVisible_; }
    QWidget* zoomPill() const { return pill_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void sync();
    void updateHint();
    void setZoomPillVisible(bool visible);

    StateContainer& container_;
    CcBrowserEditorController& controller_;
    bool autoReloadEnabled_ = false;
    bool agentShared_ = false;
    std::function<void(bool)> onAgentShareChanged_;
    int seenUrlFocusSerial_ = 0;
    int seenZoomPillSerial_ = 0;
    bool zoomPillVisible_ = false;
    BrowserToolbarButton* back_ = nullptr;
    BrowserToolbarButton* forward_ = nullptr;
    BrowserToolbarButton* reload_ = nullptr;
    BrowserToolbarButton* actions_ = nullptr;
    BrowserUrlField* url_ = nullptr;
    QWidget* pill_ = nullptr;
    QLabel* pillGlyph_ = nullptr;
    QLabel* pillText_ = nullptr;
    QGraphicsOpacityEffect* pillOpacity_ = nullptr;
    QPropertyAnimation* pillFade_ = nullptr;
    QTimer* pillTimer_ = nullptr;
    QLabel* agent_ = nullptr;
};

} // namespace tallisk
