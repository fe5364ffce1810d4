#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <optional>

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

// What was typed into an overlay is the account's it was typed for. A field named here under a
// key (which overlay, and what it edits) is kept in that account's drafts when the end of its
// session dismisses the overlay, and given back the next time the account opens an overlay
// under the same key.
void keepTypedText(QWidget* overlay, const QString& key, std::function<QString()> typed,
                   std::function<void(const QString&)> giveBack);

// Where kept texts go: the drafts of the account signed in now, installed by the account state.
struct OverlayDrafts {
    // The account signed in now; none on the sign-in page.
    std::function<std::optional<QString>()> account;
    // Keeps text for account (ignored when the drafts at hand are not that account's).
    std::function<void(const QString& account, const QString& key, const QString& text)> keep;
    // The signed-in account's text kept under key, taken out of its drafts; empty when none.
    std::function<QString(const QString& key)> take;
};
void setOverlayDrafts(OverlayDrafts drafts);

} // namespace tallisk
