#pragma once

#include "utils/async/task.h"

#include <QtCore/QUrl>

#include <functional>

namespace tallisk {

// Only web and mail links leave the application; a file, script or custom-scheme link could
// start a program on the user's machine.
bool isOpenableExternalUrl(const QUrl& url);

// Hands an http, https or mailto link to the system's default application. Throws
// std::logic_error "Failed to open browser for <uri>" when the system refuses, and
// std::invalid_argument for any other scheme.
Task<void> openUrlInSystemBrowser(QUrl url);

// A local web page the user opened: an existing regular file (after links) named .html, .htm
// or .xhtml, which the system hands to its browser and never runs.
bool isOpenableLocalPage(const QUrl& url);

// Hands such a local page to the system's default browser; throws std::invalid_argument for
// any other file and std::logic_error when the system refuses.
Task<void> openLocalPageInSystemBrowser(QUrl url);

// Hands an address of any scheme to the desktop's handler for it; only for one the user was
// shown and chose to open. False when the system refuses.
bool openUrlWithDesktopHandler(const QUrl& url);

// Replaces the system hand-off (a test records the links instead of opening a browser).
void setSystemUrlOpener(std::function<bool(const QUrl&)> opener);

} // namespace tallisk
