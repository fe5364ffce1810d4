#pragma once

#include "app/coding/viewers/cc_image_zoom.h"

#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtGui/QColor>
#include <QtWidgets/QWidget>

#include <optional>

namespace tallisk {

class AppSelect;
class CcImageViewportController;
struct AppCommand;
struct AppKeybinding;

// The pixel under the mouse: its column and row and its straight (not premultiplied) colour.
struct ImagePixel {
    int x = 0;
    int y = 0;
    int r = 0;
    int g = 0;
    int b = 0;
    int a = 0;
    bool operator==(const ImagePixel&) const = default;
    // "#AARRGGBB" in upper case.
    QString argbHex() const;
    // "#FF1E90FF (12, 7)".
    QString statusText() const;
    QColor color() const;
};

size_t qHash(const ImagePixel& pixel, size_t seed = 0) noexcept;

// "512B", "1.50KB", "1024.00KB", "1.00MB" … with no space before the unit.
QString formatBinarySize(qint64 bytes);

// The menu's zoom levels, largest first, then whole image.
QList<ImageScale> imageZoomMenuScales();
// The menu entry that shows as chosen: factors match by their rounded percentage.
std::optional<ImageScale> imageZoomMenuSelection(const ImageScale& current);

// The image editor's commands (dispatched to the active viewer's handlers) and their keys;
// registered once at start-up after the application's and the browser's lists.
QList<AppCommand> imagePreviewCommands();
QList<AppKeybinding> imagePreviewKeybindings();

// The one-line bar under an image: the zoom entry with its menu, the dimensions, the file size
// and the hovered pixel. The dimensions need 360 units of width, the size 440.
class CcImageStatusBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 26;

    CcImageStatusBar(CcImageViewportController* controller, std::optional<QString> dimensions, qint64 fileSize,
                     QWidget* parent = nullptr);

    void setPixel(std::optional<ImagePixel> pixel);
    std::optional<ImagePixel> pixel() const { return m_pixel; }
    AppSelect* zoomSelect() const { return m_select; }
    QString zoomText() const;
    bool dimensionsShown() const;
    bool fileSizeShown() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    class ZoomTrigger;
    class PixelEntry;
    void syncScale();
    void syncWidths();

    QPointer<CcImageViewportController> m_controller;
    AppSelect* m_select = nullptr;
    ZoomTrigger* m_trigger = nullptr;
    QWidget* m_dimensions = nullptr;
    QWidget* m_size = nullptr;
    PixelEntry* m_pixelEntry = nullptr;
    std::optional<ImagePixel> m_pixel;
};

} // namespace tallisk
