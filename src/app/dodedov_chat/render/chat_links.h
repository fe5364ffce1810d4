#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

// What a tapped link in the chat may do; a handler left empty makes that kind of link inert.
struct ChatLinkHandlers {
    std::function<void(const QString& url)> openUrlInEditor;
    std::function<void(const QString& path, std::optional<int> line, std::optional<int> column)> openFileInEditor;
    std::function<void(const QString& route)> pushRoute;
    std::function<void()> onOpenFeaturePage;
    // The workspace browser's tab of a browser tool call.
    std::function<void(const QString& pageId, const QString& url)> activateBrowserTab;
};

// Rewrites absolute and ./ ../ file paths with a known extension into Markdown links that open
// the file; a ":line[:col]" suffix moves into the link target.
QString linkifyFilePaths(const QString& text);

// Taps on links in assistant prose: web links and "qv" open_file links.
void handleMarkdownLinkTap(const ChatLinkHandlers& handlers, const std::optional<QString>& target);

// Taps on links in a bubble: prose links plus the app's tree and feature-page links.
void handleBubbleLinkTap(const ChatLinkHandlers& handlers, const std::optional<QString>& target);

// Strict decodeURIComponent: none for a stray "%" or bytes that are not UTF-8.
std::optional<QString> decodeUriComponent(const QString& text);

// Bubbles closer than five minutes share one timestamp.
bool shouldShowMergedTimestamp(const QDateTime& time, const std::optional<QDateTime>& previous);

// "14:05", "Yesterday 14:05", "Monday 14:05", "Dec 3 14:05" or "Dec 3, 2024 14:05", in the
// app's translation locale; now is the caller's clock.
QString formatMergedTimestamp(const QDateTime& time, const QDateTime& now);

} // namespace tallisk
