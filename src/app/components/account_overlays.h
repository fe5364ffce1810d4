#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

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

// What was typed into an overlay is the account's it was typed for. Each kind of overlay with
// text fields is one TypedTextKind, made once at namespace scope; typedTextKinds() lists them all.
class TypedTextKind {
public:
    explicit TypedTextKind(const char* name);
    TypedTextKind(const TypedTextKind&) = delete;
    TypedTextKind& operator=(const TypedTextKind&) = delete;
    const QString& name() const { return name_; }

private:
    QString name_;
};
QStringList typedTextKinds();

// Every editable text field inside overlay (line, plain and rich text edits, found when it is
// dismissed) is kept in the drafts of the account it opened for when the end of that account's
// session dismisses it, and given back now, into the fields it holds already, when that account
// kept text for the same kind, context (what it edits) and values the fields start from. Call
// once its fields are built. Fields that hide what they hold (password echo) and
// those named by neverKeepTypedText are never kept: drafts are plain files.
void keepTypedText(QWidget* overlay, const TypedTextKind& kind, const QString& context = {});
void neverKeepTypedText(QWidget* field);
// The fields keepTypedText keeps of overlay, in the order their texts are stored.
QList<QWidget*> keptTextFields(QWidget* overlay);
// The newest overlay open under the kind named; none when no such overlay is open.
QWidget* typedTextOverlay(const QString& kind);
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
