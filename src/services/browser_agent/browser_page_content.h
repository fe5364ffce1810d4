#pragma once

#include <QtCore/QString>
#include <QtCore/QUrl>

namespace tallisk {

// Page text as the model receives it: fenced as the website's content, with a mark the page
// cannot know, so text inside cannot close the fence and pose as the user or the application.
// Every text a page controls (its title, dialogs, events, console, script values and errors,
// snapshots) reaches the model through this one fence.
// The header names the page by its origin only.
QString browserPageContentBlock(const QUrl& url, const QString& text);

} // namespace tallisk
