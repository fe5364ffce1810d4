#pragma once

#include <QtCore/QList>

#include <functional>

class QWidget;

namespace tallisk {

// What a window shows over its pages (dialogs, sheets, pickers, file choosers) belongs to the
// account signed in when it opened. A widget laid over a window's pages is attached here when it
// is made (AppDialogRoute does so for every dialog built on it); the toolkit's dialogs, windows
// of their own, and open popups are found without it. When that account's session ends, by
// sign-out, expiry, deletion or a switch, every one of them is dismissed as if the user had
// cancelled it, so nothing of the old account stays over the next one's pages.

// dismiss: how the overlay ends unanswered; without one a dialog is rejected and any other
// widget closed and deleted. An overlay deleted on its own is let go of.
void attachToAccount(QWidget* overlay, std::function<void()> dismiss = {});
// For the few overlays that are the device's, not the account's (the update download, the
// notice of why the session ended): they stay over the next account's pages.
void keepAcrossAccounts(QWidget* overlay);
// Dismisses open popups, every attached overlay (the newest first) and every toolkit dialog
// shown, but those kept across accounts.
void dismissAccountOverlays();
QList<QWidget*> accountOverlays();

} // namespace tallisk
