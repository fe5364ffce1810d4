#pragma once

#include "app/components/app_glyphs.h"

#include <QtWidgets/QAbstractButton>

#include <optional>

namespace tallisk {

class SpinnerAnimation;

enum class AppActionKind { primary, secondary, text };
QString toString(AppActionKind kind);

// The 32 px button of dialogs and settings pages: filled (primary), outlined (secondary) or
// text. Loading shows a spinner and ignores presses.
class AppActionButton : public QAbstractButton {
    Q_OBJECT
public:
    AppActionButton(const QString& label, AppActionKind kind, QWidget* parent = nullptr);

    AppActionButton& setLoading(bool loading);
    AppActionButton& setIcon(std::optional<AppGlyph> glyph);
    // Danger-red fill for destructive confirmations (filled buttons only).
    AppActionButton& setDestructive(bool destructive);
    AppActionButton& onPressed(std::function<void()> action);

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
    AppActionKind kind_;
    bool loading_ = false;
    bool destructive_ = false;
    bool hovered_ = false;
    std::optional<AppGlyph> glyph_;
    SpinnerAnimation* spin_ = nullptr;
};

} // namespace tallisk
