#pragma once

#include "app/coding/browser/cc_browser_emulation.h"
#include "utils/async/task.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <optional>

class QHBoxLayout;
class QLineEdit;

namespace tallisk {

class AppSelect;
class BrowserToolbarButton;
class CcBrowserEditorController;

// The bar under the navigation bar while a tab emulates a device: the viewport's width and
// height, the display scale, presets, the user agent, reset and close.
class CcBrowserEmulationToolbar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kScaleChoices = 7;

    explicit CcBrowserEmulationToolbar(CcBrowserEditorController& controller, QWidget* parent = nullptr);
    ~CcBrowserEmulationToolbar() override;

    // The inputs follow the profile unless they are being edited; the editor calls it on
    // every change of the tab.
    void sync();
    void commit();
    Task<void> pickPreset(QPoint at);
    Task<void> editUserAgent();

    QLineEdit* widthInput() const { return width_; }
    QLineEdit* heightInput() const { return height_; }
    AppSelect* scaleSelect() const { return scale_; }
    BrowserToolbarButton* swapButton() const { return swap_; }
    BrowserToolbarButton* presetsButton() const { return presets_; }
    BrowserToolbarButton* userAgentButton() const { return userAgent_; }
    BrowserToolbarButton* resetButton() const { return reset_; }
    BrowserToolbarButton* closeButton() const { return close_; }
    // "Auto (N%)" then 50% .. 200%.
    QStringList scaleLabels() const;
    static QStringList presetLabels();

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuildScale();

    CcBrowserEditorController& controller_;
    QHBoxLayout* row_ = nullptr;
    QLineEdit* width_ = nullptr;
    QLineEdit* height_ = nullptr;
    AppSelect* scale_ = nullptr;
    QString scaleKey_;
    BrowserToolbarButton* swap_ = nullptr;
    BrowserToolbarButton* presets_ = nullptr;
    BrowserToolbarButton* userAgent_ = nullptr;
    BrowserToolbarButton* reset_ = nullptr;
    BrowserToolbarButton* close_ = nullptr;
};

// A resize handle right of (width) or below (height) an emulated page. Dragging changes that
// dimension by twice the pointer's travel (the page stays centred); a double press unsets it.
class BrowserEmulationSash : public QWidget {
    Q_OBJECT
public:
    enum class Axis { horizontal, vertical };
    static constexpr int kDoublePressMs = 300;

    BrowserEmulationSash(Axis axis, CcBrowserEditorController& controller, QWidget* parent = nullptr);
    ~BrowserEmulationSash() override;

    // A new layout: the box's extent along the axis, its scale and the largest extent.
    void place(double extent, double scale, double maxExtent);
    Axis axis() const { return axis_; }
    bool isDragging() const { return dragging_; }
    bool isHovered() const { return hovered_; }
    // Pointer steps, positions along the axis in logical pixels (the mouse handlers use them).
    void pressAt(double position, qint64 atMs);
    void moveTo(double position);
    void release();

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void apply(double delta);
    void resetAxis();
    void end();

    Axis axis_;
    CcBrowserEditorController& controller_;
    double extent_ = 0;
    double scale_ = 1;
    double maxExtent_ = 0;
    bool hovered_ = false;
    bool dragging_ = false;
    double startExtent_ = 0;
    double startScale_ = 1;
    std::optional<double> startPointer_;
    std::optional<qint64> lastPressAt_;
    QElapsedTimer clock_;
};

// Places the two sashes of a layout inside the content area (created on first use, kept
// across layouts so a running drag survives).
void placeBrowserEmulationSashes(BrowserEmulationSash* width, BrowserEmulationSash* height, const BrowserContainerLayout& layout,
                                 double maxWidth, double maxHeight);

} // namespace tallisk
