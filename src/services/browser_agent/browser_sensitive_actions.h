#pragma once

#include "utils/json.h"
#include "utils/shown_text.h"

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <optional>

namespace tallisk {

struct PermissionAskConfirm;

// What the user confirmed for one browser tool call: the element on that page state, the
// wording shown, and the call's identity. Made during the permission check, used at most once.
struct BrowserPermissionTarget {
    QString pageId;
    // The navigation generation, ":" and the runtime's fingerprint of the target.
    QString fingerprint;
    QString label;
    // The form's fields as the question shows them (browserShownFormData); empty without a form.
    QString formData;
    QString host;
    QString origin;
    bool sensitive = false;
    // A page load: asked about, but not as an action that cannot be undone.
    bool navigation = false;
    std::optional<QString> toolUseId;
    std::optional<QString> agentId;
    QString permissionScope;
    QString input;
};

// Whether a text names an action that cannot be undone: paying, ordering, deleting an account.
// Look-alike letters, width variants and invisible characters are folded first.
bool browserSensitiveName(const QString& text);
// A text as the wording rules read it: in display order (bidi controls applied), compatibility
// forms unified, default-ignorable characters and combining marks gone, case folded, and every
// letter replaced by ICU's confusable skeleton, so look-alikes of any script read the same.
QString browserFoldConfusables(const QString& text);
// Whether an address names a spending or irreversible action in its path, its query's values
// (a search's words aside) or a fragment route; the host and a page anchor do not count, nor
// nouns such as an article about payments.
bool browserSensitiveUrl(const QString& url);
// What the user is asked about for a target the page runtime described: its accessible name,
// the text it shows when that differs, and where its form goes when it submits one.
QString browserTargetLabel(const Json& description, bool submitting);
// Whether a described target is sensitive: by its name, its visible text, where it leads when it
// is a link, and when it submits a form, by that form's submit controls and its action. A target
// inside a frame of another site, or whose shown text cannot be read (a closed shadow root draws
// it), is unknown, and so sensitive.
bool browserTargetSensitive(const Json& description, bool submitting);
// The positions of the sensitive entries in a page's list of the controls a script can reach.
Json browserSensitiveControls(const Json& listed);
// Whether running a script is itself the sensitive question on that page: one of its controls is
// sensitive, its list is partial (what was not walked is unknown), or the page's address is.
bool browserScriptPageSensitive(const Json& listed, const QString& pageUrl);
// The clipboard action a key chord performs: "paste", "copy", "cut", or "select" for the select-all
// that fills the primary selection; none for other keys.
std::optional<QString> browserClipboardChord(const QString& key);
// Whether a typing input submits: "submit" true, or a key (or chord) ending in Enter.
bool browserIsSubmitting(const Json& input);
// Whether the action of a tool call can be sensitive at all.
bool browserIsApprovalCandidate(const QString& toolName, const Json& input);
// A page's address from the text the view shows: that text is decoded for reading (a space in
// a path stays a space), so it is parsed back leniently instead of strictly.
QUrl browserPageAddress(const QString& shown);
// The host a confirmation names: empty for about:blank and files, "local page" when unparsable.
QString browserApprovalHost(const QUrl& url);
// The origin a question, the classifier and the page content fence name: scheme, host and port;
// "local file" for files, "local page" for what is no address. Never the path, query or fragment,
// which the page writes at will.
QString browserApprovalOrigin(const QUrl& url);
// That origin as the "origin" value of a question: a page without an address is named in the
// language of the screen that shows the question.
ShownTextArg browserApprovalOriginArg(const QUrl& url);
// The address as a tool text names it outside the fence: encoded, so no space, control or bidi
// character survives, and cut, so a page cannot make every later summary long.
QString browserModelAddress(const QUrl& url);
// A form's fields as a question shows them, from the runtime's [name, value, secret] entries:
// "name: value" in the form's order, values of secret fields and card-like numbers masked (the
// last four digits of a number stay), files by name and size, long values and long lists cut.
QString browserShownFormData(const Json& fields);
// The one-time, destructive confirmation of a sensitive target: its label, its origin, and the
// form's data when it has one.
PermissionAskConfirm browserSensitiveQuestion(const BrowserPermissionTarget& target);
// The JSON text of everything in an input that decides what the page is asked to do.
QString browserPermissionInput(const QString& toolName, const Json& input);

} // namespace tallisk
