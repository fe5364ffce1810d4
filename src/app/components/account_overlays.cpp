#include "app/components/account_overlays.h"

#include <QtCore/QPointer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QWidget>

#include <utility>

namespace tallisk {

namespace {

struct Attached {
    QPointer<QWidget> overlay;
    std::function<void()> dismiss;
};

QList<Attached>& attached()
{
    static QList<Attached> list;
    return list;
}

struct Typed {
    QPointer<QWidget> overlay;
    QString key;
    std::optional<QString> account;
    std::function<QString()> typed;
};

QList<Typed>& typedTexts()
{
    static QList<Typed> list;
    return list;
}

OverlayDrafts& drafts()
{
    static OverlayDrafts d;
    return d;
}

// Before the overlays go: what their fields hold goes to the drafts of the account they opened for.
void keepTypedTexts()
{
    const QList<Typed> now = std::exchange(typedTexts(), {});
    for (const Typed& t : now) {
        if (!t.overlay || !t.account || !t.typed || !drafts().keep)
            continue;
        const QString text = t.typed();
        if (!text.trimmed().isEmpty())
            drafts().keep(*t.account, t.key, text);
    }
}

QList<QPointer<QWidget>>& kept()
{
    static QList<QPointer<QWidget>> list;
    return list;
}

bool isKept(QWidget* w)
{
    kept().removeIf([](const QPointer<QWidget>& k) { return k.isNull(); });
    for (QWidget* x = w; x; x = x->parentWidget())
        if (kept().contains(x))
            return true;
    return false;
}

void forgetGone()
{
    attached().removeIf([](const Attached& a) { return a.overlay.isNull(); });
}

} // namespace

void attachToAccount(QWidget* overlay, std::function<void()> dismiss)
{
    if (!overlay)
        return;
    forgetGone();
    if (!dismiss) {
        QPointer<QWidget> guarded(overlay);
        dismiss = [guarded] {
            if (!guarded)
                return;
            if (auto* dialog = qobject_cast<QDialog*>(guarded.data())) {
                dialog->reject();
                return;
            }
            guarded->close();
            guarded->deleteLater();
        };
    }
    attached().append({overlay, std::move(dismiss)});
}

void keepAcrossAccounts(QWidget* overlay)
{
    attached().removeIf([overlay](const Attached& a) { return a.overlay.isNull() || a.overlay == overlay; });
    if (overlay && !isKept(overlay))
        kept().append(overlay);
}

void dismissAccountOverlays()
{
    // Menus and other popups first: one open runs a loop of its own over what is below it.
    while (QWidget* popup = QApplication::activePopupWidget()) {
        if (isKept(popup))
            break;
        popup->close();
        if (QApplication::activePopupWidget() == popup)
            break;
    }
    keepTypedTexts();
    // Dismissing one may open or close others: the list is taken first.
    QList<Attached> now = std::exchange(attached(), {});
    for (auto it = now.rbegin(); it != now.rend(); ++it)
        if (it->overlay)
            it->dismiss();
    // A dialog of the toolkit is a window of its own, whoever made it (a file chooser, a message
    // box, one run by exec()): every one still open is the account's, unless kept.
    QList<QPointer<QDialog>> dialogs;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible() && !isKept(dialog))
            dialogs.append(dialog);
    for (const QPointer<QDialog>& dialog : std::as_const(dialogs))
        if (dialog)
            dialog->reject();
}

void keepTypedText(QWidget* overlay, const QString& key, std::function<QString()> typed, std::function<void(const QString&)> giveBack)
{
    if (!overlay)
        return;
    typedTexts().removeIf([](const Typed& t) { return t.overlay.isNull(); });
    const std::optional<QString> account = drafts().account ? drafts().account() : std::nullopt;
    if (account && drafts().take && giveBack)
        if (const QString back = drafts().take(key); !back.isEmpty())
            giveBack(back);
    typedTexts().append({overlay, key, account, std::move(typed)});
}

void setOverlayDrafts(OverlayDrafts d)
{
    drafts() = std::move(d);
}

QList<QWidget*> accountOverlays()
{
    forgetGone();
    QList<QWidget*> out;
    for (const Attached& a : std::as_const(attached()))
        out.append(a.overlay.data());
    return out;
}

} // namespace tallisk
