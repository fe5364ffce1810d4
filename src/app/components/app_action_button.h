#pragma once

#include "app/components/app_glyphs.h"

#include <QtWidgets/QAbstractButton>

#include <functional>
#include <optional>

namespace tallisk {

class SpinnerAnimation;

enum class AppActionKind { primary, secondary, text };
QString toString(AppActionKind kind);

// The 32 px button of dialogs and settings pages: filled (primary), outlined (secondary) or
// text. It is enabled only while its owner has it enabled, it has an action and it is not
// loading; otherwise it draws disabled and ignores presses. Loading shows a spinner.
class AppActionButton : public QAbstractButton {
    Q_OBJECT
public:
    AppActionButton(const QString& label, AppActionKind kind, QWidget* parent = nullptr);

    AppActionButton& setLoading(bool loading);
    AppActionButton& setIcon(std::optional<AppGlyph> glyph);
    // Danger-red fill for destructive confirmations (filled buttons only).
    AppActionButton& setDestructive(bool destructive);
    // The press action; an empty one (and a button that was never given one) disables it.
    AppActionButton& onPressed(std::function<void()> action);
    // The owner's switch, kept apart from loading and the action: hides QWidget::setEnabled
    // so that a load cycle never enables a button its owner has disabled.
    void setEnabled(bool enabled);
    void setDisabled(bool disabled) { setEnabled(!disabled); }
    bool isEnabledByOwner() const { return ownerEnabled_; }
    bool hasAction() const { return static_cast<bool>(action_); }

    bool isLoading() const { return loading_; }
    AppActionKind kind() const { return kind_; }
    QColor backgroundColor() const;
    QColor foregroundColor() const;
    // Whether the leading spinner or icon box is shown.
    bool hasLeadingBox() const { return loading_ || glyph_.has_value(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    void applyEnabled();
    QString shownLabel() const;

    AppActionKind kind_;
    std::function<void()> action_;
    bool ownerEnabled_ = true;
    bool loading_ = false;
    bool destructive_ = false;
    bool hovered_ = false;
    std::optional<AppGlyph> glyph_;
    SpinnerAnimation* spin_ = nullptr;
};

} // namespace tallisk
