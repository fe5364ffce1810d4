/*
 * Converts layout snapshots to and from JSON and computes widths and window frames from them.
 * Reading is tolerant of missing values but rejects the whole snapshot when a value has the wrong
 * kind. The policy functions hold no state and change none of their arguments: they return a plan,
 * a pair of widths, a new snapshot or a frame, and the caller applies it. They share the constants
 * below, so a changed column or divider width affects minimum sizes, fitting and resizing
 * together.
 */
#include "app/app_layout_model.h"

#include <algorithm>
#include <cmath>

namespace tallisk {

namespace {

// Exclusive: at exactly 600 the layout is already desktop.
constexpr double kCompactBelow = 600;
constexpr double kMinWidthClosed = 400;
constexpr double kChatKept = 300;
constexpr double kDivider = 4;
constexpr double kMinColumn = 246;
// Has to stay kMinColumn + kDivider, or the minimum window width and fitCodingWidths no longer
// agree.
constexpr double kExplorerSpace = 250; // column plus its divider
// Has to stay kChatKept + kDivider, because forWidth uses those two separately.
constexpr double kChatSpace = 304;     // chat plus its divider
// A frame starting closer than this to the area's right or bottom edge is pulled back inside.
constexpr double kOnScreen = 128;

// An absent frame is written as null, which readFrame turns back into an absent frame.
Json frameJson(const std::optional<QRectF>& f)
{
    if (!f)
        return nullptr;
    return Json{{"x", f->x()}, {"y", f->y()}, {"w", f->width()}, {"h", f->height()}};
}

// Thrown by the readers below and caught in fromJson, which then gives up the whole snapshot.
struct BadKind {};

// Missing and null give the fallback. The range is not checked, so a negative width gets through;
// fitCodingWidths raises such values to a column.
double readWidth(const Json& json, const char* key, double fallback)
{
    const auto it = json.find(key);
    if (it == json.end() || it->is_null())
        return fallback;
    if (!it->is_number())
        throw BadKind{};
    return it->get<double>();
}

bool readBool(const Json& json, const char* key)
{
    const auto it = json.find(key);
    if (it == json.end() || it->is_null())
        return false;
    if (!it->is_boolean())
        throw BadKind{};
    return it->get<bool>();
}

std::optional<QRectF> readFrame(const Json& json, const char* key)
{
    const auto it = json.find(key);
    // A value that is not an object counts as no frame and does not reject the snapshot, unlike a
    // wrong kind inside the object.
    if (it == json.end() || !it->is_object())
        return std::nullopt;
    double v[4];
    bool complete = true;
    const char* keys[] = {"x", "y", "w", "h"};
    for (int i = 0; i < 4; ++i) {
        const auto f = it->find(keys[i]);
        if (f == it->end() || f->is_null()) {
            // The loop goes on after a gap so that a later value of the wrong kind still rejects
            // the snapshot. The unset entry of v is not read, because an incomplete frame returns
            // early.
            complete = false;
            continue;
        }
        if (!f->is_number())
            throw BadKind{};
        v[i] = f->get<double>();
    }
    if (!complete)
        return std::nullopt;
    return QRectF(v[0], v[1], v[2], v[3]);
}

} // namespace

// The keys have to match those in fromJson; a renamed key would read back as its fallback without
// an error.
Json AppLayoutSnapshot::toJson() const
{
    return Json{{"explorerWidth", explorerWidth}, {"editorWidth", editorWidth},     {"panelOpen", panelOpen},
                {"hasStored", hasStored},         {"explorerHidden", explorerHidden}, {"chatHidden", chatHidden},
                {"openFrame", frameJson(openFrame)}, {"closeFrame", frameJson(closeFrame)}};
}

std::optional<AppLayoutSnapshot> AppLayoutSnapshot::fromJson(const Json& json)
{
    if (!json.is_object())
        return std::nullopt;
    try {
        AppLayoutSnapshot s;
        s.explorerWidth = readWidth(json, "explorerWidth", 300);
        s.editorWidth = readWidth(json, "editorWidth", 500);
        s.panelOpen = readBool(json, "panelOpen");
        s.hasStored = readBool(json, "hasStored");
        s.explorerHidden = readBool(json, "explorerHidden");
        s.chatHidden = readBool(json, "chatHidden");
        s.openFrame = readFrame(json, "openFrame");
        s.closeFrame = readFrame(json, "closeFrame");
        return s;
    } catch (const BadKind&) {
        return std::nullopt;
    }
}

QString toString(AppMainLayoutMode mode)
{
    return mode == AppMainLayoutMode::compactChat ? QStringLiteral("AppMainLayoutMode.compactChat")
                                                  : QStringLiteral("AppMainLayoutMode.desktop");
}

// With the panel open, editor 500, explorer 300 and a width of 1000, 804 is wanted but only 1000 -
// 304 = 696 is free. Coding gets 696 and the chat keeps 1000 - 696 - 4 = 300.
AppLayoutPlan AppLayoutPolicy::forWidth(const AppLayoutSnapshot& s, double width)
{
    AppLayoutPlan plan;
    plan.mode = width < kCompactBelow && !s.panelOpen ? AppMainLayoutMode::compactChat : AppMainLayoutMode::desktop;
    const bool explorerVisible = s.panelOpen && !s.explorerHidden;
    const bool chatVisible = s.panelOpen && !s.chatHidden;
    const double wanted = !s.panelOpen ? 0 : s.editorWidth + (explorerVisible ? s.explorerWidth + kDivider : 0);
    const double room = !s.panelOpen ? width : std::max(0.0, width - kChatKept - kDivider);
    const double fitted = !s.panelOpen ? 0 : std::clamp(wanted, 0.0, std::max(0.0, room));
    plan.codingWidth = s.panelOpen && s.chatHidden ? width : fitted;
    // No divider is deducted when coding has no room. At a width of 200 the chat gets all 200.
    const double divider = s.panelOpen && fitted > 0 ? kDivider : 0;
    plan.chatWidth = std::max(0.0, width - fitted - divider);
    plan.showDivider = chatVisible && plan.codingWidth > 0;
    return plan;
}

double AppLayoutPolicy::minimumWindowWidth(const AppLayoutSnapshot& s)
{
    return s.panelOpen ? codingMinimumWidth(!s.chatHidden, !s.explorerHidden) : kMinWidthClosed;
}

// The editor alone needs 246, with the explorer 496, with the chat 550 and with both 800.
double AppLayoutPolicy::codingMinimumWidth(bool chatVisible, bool explorerVisible)
{
    return kMinColumn + (explorerVisible ? kExplorerSpace : 0) + (chatVisible ? kChatSpace : 0);
}

// Raises both widths to a column, then takes the excess from the editor first. 900 and 300 in a
// window of 1200 have 892 to share, so the editor drops to 592. The window must be at least
// codingMinimumWidth wide, otherwise the result exceeds the room.
std::pair<double, double> AppLayoutPolicy::fitCodingWidths(bool chatVisible, bool explorerVisible, double editorWidth,
                                                           double explorerWidth, double windowWidth)
{
    const double room = windowWidth - (chatVisible ? kChatSpace : 0) - (explorerVisible ? kDivider : 0);
    double explorer = std::max(explorerWidth, kMinColumn);
    double editor = std::max(editorWidth, kMinColumn);
    const double needed = editor + (explorerVisible ? explorer : 0);
    if (needed <= room)
        return {editor, explorer};
    editor -= needed - room;
    if (editor < kMinColumn) {
        // The explorer pays what the editor lacks. In a window of 800 the editor would fall to
        // 192, 54 short, so the explorer goes from 300 to 246.
        if (explorerVisible)
            explorer = std::max(kMinColumn, explorer - (kMinColumn - editor));
        editor = kMinColumn;
    }
    return {editor, explorer};
}

// Growth goes to the editor alone. Shrinking takes from the editor down to a column, then from a
// visible explorer; what neither can give is dropped. With 400 and 300, a delta of -300 leaves 146
// for the explorer, which stops at 246.
AppLayoutSnapshot AppLayoutPolicy::resizeCodingWidths(const AppLayoutSnapshot& snapshot, double delta)
{
    AppLayoutSnapshot s = snapshot;
    if (delta >= 0) {
        s.editorWidth += delta;
        return s;
    }
    const double shrink = -delta;
    if (s.editorWidth - shrink >= kMinColumn) {
        s.editorWidth -= shrink;
        return s;
    }
    const double rest = shrink - s.editorWidth + kMinColumn;
    s.editorWidth = kMinColumn;
    if (rest > 0 && !s.explorerHidden) {
        const double former = s.explorerWidth;
        // A hand-edited explorer narrower than a column keeps its width.
        s.explorerWidth = std::min(std::max(former - rest, kMinColumn), former);
    }
    return s;
}

// Rejects frames with a non-finite value or without a positive size; without an area the rest pass
// unchanged. With one, the size is cut first, since pulling the frame back relies on the cut size.
// A frame may still hang over the right or bottom edge if at least 128 remains inside.
std::optional<QRectF> AppLayoutPolicy::validateFrame(const QRectF& frame, const std::optional<QRectF>& area)
{
    const double values[] = {frame.x(), frame.y(), frame.width(), frame.height()};
    for (double v : values)
        if (!std::isfinite(v))
            return std::nullopt;
    if (!(frame.width() > 0) || !(frame.height() > 0))
        return std::nullopt;
    if (!area)
        return frame;
    double left = std::max(frame.x(), area->left());
    double top = std::max(frame.y(), area->top());
    const double width = std::min(frame.width(), area->width());
    const double height = std::min(frame.height(), area->height());
    const double right = area->left() + area->width();
    const double bottom = area->top() + area->height();
    if (left > right - kOnScreen)
        left = right - width;
    if (top > bottom - kOnScreen)
        top = bottom - height;
    left = std::max(left, area->left());
    top = std::max(top, area->top());
    return QRectF(left, top, width, height);
}

QRectF AppLayoutPolicy::frameWithMinimumWidth(const QRectF& frame, const std::optional<QRectF>& area, double minimumWidth)
{
    if (frame.width() >= minimumWidth)
        return frame;
    double left = frame.x();
    if (area) {
        // std::clamp is undefined when its lower bound exceeds its upper one, so a minimum wider
        // than the area is handled apart. Otherwise the frame moves left just enough: in an area
        // from 0 to 1920, a frame at 1500 widened to 800 starts at 1120.
        if (minimumWidth > area->width())
            left = area->left();
        else
            left = std::clamp(frame.x(), area->left(), area->left() + area->width() - minimumWidth);
    }
    return QRectF(left, frame.y(), minimumWidth, frame.height());
}

} // namespace tallisk
