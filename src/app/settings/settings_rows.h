#pragma once

#include "app/settings/settings_icons.h"

#include <QtCore/QMargins>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QHBoxLayout;

namespace tallisk {

class AppElidedLabel;
class SettingsPressFade;
class SettingsProfileAvatar;
class SpinnerAnimation;

// The tappable surface of a row: at least 48 px high, a pressed background (painted by the
// group when the row is in one), and a green ring while focused from the keyboard.
class SettingsNavRowBase : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kMinHeight = 48;

    explicit SettingsNavRowBase(QWidget* parent = nullptr);

    // None makes the row inert.
    void setOnTap(std::function<void()> onTap);
    bool hasTap() const { return static_cast<bool>(onTap_); }
    void setInsets(const QMargins& insets);
    void setBorderRadius(double radius) { borderRadius_ = radius; }

    bool isRowPressed() const { return pressed_; }
    // Outside a group: how far the row's own pressed background has faded in.
    double pressLevel() const;
    // The ring shows: focused, and the focus did not come from a pointer press.
    bool showsFocusRing() const { return hasFocus() && !pointerInitiated_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    QHBoxLayout* contentLayout() const { return content_; }
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    void setRowPressed(bool pressed);

    std::function<void()> onTap_;
    QHBoxLayout* content_;
    double borderRadius_ = 0;
    bool pressed_ = false;
    bool pointerInitiated_ = false;
    SettingsPressFade* fade_;
};

struct SettingsNavRowOptions {
    QString title;
    SettingsIcon icon = SettingsIcon::none;
    QString subtitle{};
    QWidget* trailing = nullptr;
    bool destructive = false;
    bool showChevron = true;
    std::function<void()> onTap{};
};

// A row that opens another screen: icon, title and subtitle, trailing view and chevron.
class SettingsNavRow : public SettingsNavRowBase {
    Q_OBJECT
public:
    explicit SettingsNavRow(SettingsNavRowOptions options, QWidget* parent = nullptr);
    QString title() const;
    bool chevronShown() const;
    void setTitle(const QString& title);

private:
    AppElidedLabel* title_;
    QWidget* chevron_ = nullptr;
};

// The account card's row: avatar, two one-line texts and a chevron.
class SettingsAvatarNavRow : public SettingsNavRowBase {
    Q_OBJECT
public:
    SettingsAvatarNavRow(SettingsProfileAvatar* avatar, const QString& title, const QString& subtitle, std::function<void()> onTap,
                         QWidget* parent = nullptr);
    QString title() const;
    QString subtitle() const;

private:
    AppElidedLabel* title_;
    AppElidedLabel* subtitle_;
};

struct AppSettingRowSplit {
    int labelSlot = 0;
    int controlSlot = 0;
    bool operator==(const AppSettingRowSplit&) const = default;
};

struct AppSettingRowOptions {
    SettingsIcon icon = SettingsIcon::none;
    QString label;
    QWidget* child = nullptr;
    QString helpText{};
};

// A label with a control on the right; the control never takes more than 55 % of the row,
// and a long label is cut with an ellipsis rather than pushing the control.
class AppSettingRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kGap = 12;
    static constexpr int kIconExtra = 26;
    static constexpr int kHelpExtra = 22;

    explicit AppSettingRow(AppSettingRowOptions options, QWidget* parent = nullptr);

    // The slots for a row width and the label's natural width.
    static AppSettingRowSplit split(int width, int labelWidth, bool hasIcon, bool hasHelp);

    QString label() const;
    QWidget* control() const { return child_; }
    AppElidedLabel* labelView() const { return label_; }
    AppSettingRowSplit currentSplit() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void place();

    AppSettingRowOptions options_;
    QWidget* icon_ = nullptr;
    AppElidedLabel* label_;
    QWidget* help_ = nullptr;
    QWidget* child_;
};

// The kit's switch, drawn at 70 % of a 52 x 32 switch.
class SettingsSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit SettingsSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {36, 22}; }

protected:
    void paintEvent(QPaintEvent*) override;
};

enum class AppSettingToggleActionPlacement { leading, trailing };

struct AppSettingToggleRowOptions {
    SettingsIcon icon = SettingsIcon::none;
    QString label;
    bool value = false;
    // None disables the switch.
    std::function<void(bool)> onChanged{};
    QString helpText{};
    QString switchKey{};
    // Shown under the row.
    QWidget* supportingText = nullptr;
    // Beside the switch.
    QWidget* action = nullptr;
    AppSettingToggleActionPlacement actionPlacement = AppSettingToggleActionPlacement::trailing;
};

// A labelled switch (with an optional action beside it and a text under it).
class AppSettingToggleRow : public QWidget {
    Q_OBJECT
public:
    explicit AppSettingToggleRow(AppSettingToggleRowOptions options, QWidget* parent = nullptr);
    SettingsSwitch* settingSwitch() const { return switch_; }
    AppSettingRow* row() const { return row_; }
    bool value() const;

private:
    SettingsSwitch* switch_;
    AppSettingRow* row_;
};

// The semi-bold title of the group or card that follows it.
class SettingsSectionLabel : public QLabel {
    Q_OBJECT
public:
    explicit SettingsSectionLabel(const QString& label, QWidget* parent = nullptr);
};

// A small square icon button named for accessibility tools; busy shows a ring instead.
class SettingsIconActionButton : public QAbstractButton {
    Q_OBJECT
public:
    SettingsIconActionButton(const QString& label, SettingsIcon icon, std::function<void()> onPressed, bool busy = false,
                             QWidget* parent = nullptr);
    void setBusy(bool busy);
    bool isBusy() const { return busy_; }
    void setOnPressed(std::function<void()> onPressed);
    QSize sizeHint() const override { return {32, 32}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void sync();

    SettingsIcon icon_;
    std::function<void()> onPressed_;
    bool busy_ = false;
    SpinnerAnimation* spin_;
};

} // namespace tallisk
