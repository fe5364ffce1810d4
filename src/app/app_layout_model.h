#pragma once

#include "utils/json.h"

#include <QtCore/QRectF>
#include <QtCore/QString>

#include <optional>
#include <utility>

namespace tallisk {

// The remembered window arrangement of one user. Frames are outer window frames in logical
// screen coordinates.
struct AppLayoutSnapshot {
    double explorerWidth = 300;
    double editorWidth = 500;
    bool panelOpen = false;
    bool hasStored = false; // while false, restoring leaves the window as it is
    bool explorerHidden = false;
    bool chatHidden = false;
    std::optional<QRectF> openFrame;
    std::optional<QRectF> closeFrame;
    bool operator==(const AppLayoutSnapshot&) const = default;

    // Eight keys in a fixed order; numbers as reals, frames as {"x","y","w","h"} or null.
    Json toJson() const;
    // Nothing when a key holds a value of the wrong kind; the caller then treats the file as
    // absent. Missing keys take their defaults; an incomplete frame is no frame.
    static std::optional<AppLayoutSnapshot> fromJson(const Json& json);
};

enum class AppMainLayoutMode { compactChat, desktop };

// "AppMainLayoutMode." and the value's name.
QString toString(AppMainLayoutMode mode);

struct AppLayoutPlan {
    AppMainLayoutMode mode = AppMainLayoutMode::desktop;
    double codingWidth = 0;
    double chatWidth = 0;
    bool showDivider = false;
    bool operator==(const AppLayoutPlan&) const = default;
};

// Sizing rules of the chat and the coding panel; pure.
class AppLayoutPolicy {
public:
    AppLayoutPolicy() = delete;

    static AppLayoutPlan forWidth(const AppLayoutSnapshot& snapshot, double width);
    static double minimumWindowWidth(const AppLayoutSnapshot& snapshot);
    static double codingMinimumWidth(bool chatVisible, bool explorerVisible);
    // The (editor, explorer) widths that fit the window, taken from the editor first.
    static std::pair<double, double> fitCodingWidths(bool chatVisible, bool explorerVisible, double editorWidth,
                                                     double explorerWidth, double windowWidth);
    // The user resized the window by delta while the panel is open.
    static AppLayoutSnapshot resizeCodingWidths(const AppLayoutSnapshot& snapshot, double delta);
    // Keeps a stored frame usable on the present screen area; nothing for an unusable frame.
    static std::optional<QRectF> validateFrame(const QRectF& frame, const std::optional<QRectF>& area);
    static QRectF frameWithMinimumWidth(const QRectF& frame, const std::optional<QRectF>& area, double minimumWidth);
};

} // namespace tallisk
