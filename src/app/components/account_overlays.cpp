#include "app/components/account_overlays.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QPointer>
#include <QtCore/QVariant>
#include <QtWidgets/QAbstractSpinBox>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QTextEdit>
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
    QString kind;
    QString key;
    std::optional<QString> account;
};

QList<Typed>& typedTexts()
{
    static QList<Typed> list;
    return list;
}

QStringList& kinds()
{
    static QStringList list;
    return list;
}

OverlayDrafts& drafts()
{
    static OverlayDrafts d;
    return d;
}

const char* const kNeverKept = "talliskNeverKeepTypedText";

QString fieldText(QWidget* field)
{
    if (auto* line = qobject_cast<QLineEdit*>(field))
        return line->text();
    if (auto* plain = qobject_cast<QPlainTextEdit*>(field))
        return plain->toPlainText();
    if (auto* rich = qobject_cast<QTextEdit*>(field))
        return rich->toPlainText();
    return {};
}

void setFieldText(QWidget* field, const QString& text)
{
    if (auto* line = qobject_cast<QLineEdit*>(field))
        line->setText(text);
    else if (auto* plain = qobject_cast<QPlainTextEdit*>(field))
        plain->setPlainText(text);
    else if (auto* rich = qobject_cast<QTextEdit*>(field))
        rich->setPlainText(text);
}

bool neverKept(QWidget* field)
{
    for (QWidget* w = field; w; w = w->parentWidget())
        if (w->property(kNeverKept).toBool())
            return true;
    return false;
}

QString fieldKey(const QString& key, qsizetype index)
{
    return key + u'#' + QString::number(index);
}

// Before the overlays go: what their fields hold goes to the drafts of the account they opened for.
void keepTypedTexts()
{
    const QList<Typed> now = std::exchange(typedTexts(), {});
    for (const Typed& t : now) {
        // One closed a moment ago (Cancel) is on its way out: what it held was let go of.
        if (!t.overlay || !t.overlay->isVisible() || !t.account || !drafts().keep)
            continue;
        const QList<QWidget*> fields = keptTextFields(t.overlay);
        for (qsizetype i = 0; i < fields.size(); ++i)
            if (const QString text = fieldText(fields[i]); !text.trimmed().isEmpty())
                drafts().keep(*t.account, fieldKey(t.key, i), text);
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

TypedTextKind::TypedTextKind(const char* name) : name_(QString::fromLatin1(name))
{
    Q_ASSERT(!kinds().contains(name_));
    kinds().append(name_);
}

QStringList typedTextKinds()
{
    return kinds();
}

QList<QWidget*> keptTextFields(QWidget* overlay)
{
    QList<QWidget*> out;
    if (!overlay)
        return out;
    for (QWidget* w : overlay->findChildren<QWidget*>()) {
        // A spin box's or a combo box's line holds what the control shows, not typed text.
        if (neverKept(w) || qobject_cast<QAbstractSpinBox*>(w->parentWidget()) || qobject_cast<QComboBox*>(w->parentWidget()))
            continue;
        if (auto* line = qobject_cast<QLineEdit*>(w)) {
            if (!line->isReadOnly() && line->echoMode() == QLineEdit::Normal)
                out.append(w);
        } else if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) {
            if (!plain->isReadOnly())
                out.append(w);
        } else if (auto* rich = qobject_cast<QTextEdit*>(w)) {
            if (!rich->isReadOnly())
                out.append(w);
        }
    }
    return out;
}

void neverKeepTypedText(QWidget* field)
{
    if (field)
        field->setProperty(kNeverKept, true);
}

QWidget* typedTextOverlay(const QString& kind)
{
    for (auto it = typedTexts().crbegin(); it != typedTexts().crend(); ++it)
        if (it->overlay && it->kind == kind)
            return it->overlay.data();
    return nullptr;
}

void keepTypedText(QWidget* overlay, const TypedTextKind& kind, const QString& context)
{
    if (!overlay)
        return;
    typedTexts().removeIf([overlay](const Typed& t) { return t.overlay.isNull() || t.overlay == overlay; });
    // Given back only over the same values: a draft typed over an older one would undo a change.
    // Each part is counted and sized, so that no context or value can pass for another.
    QCryptographicHash what(QCryptographicHash::Sha256);
    QStringList parts{context};
    for (QWidget* field : keptTextFields(overlay))
        parts << fieldText(field);
    for (const QString& part : std::as_const(parts)) {
        const QByteArray bytes = part.toUtf8();
        what.addData(QByteArray::number(bytes.size()).append(':'));
        what.addData(bytes);
    }
    const QString key = kind.name() + u':' + QString::fromLatin1(what.result().toHex().left(32));
    const std::optional<QString> account = drafts().account ? drafts().account() : std::nullopt;
    if (account && drafts().take) {
        const QList<QWidget*> fields = keptTextFields(overlay);
        for (qsizetype i = 0; i < fields.size(); ++i)
            if (const QString back = drafts().take(fieldKey(key, i)); !back.isEmpty())
                setFieldText(fields[i], back);
    }
    typedTexts().append({overlay, kind.name(), key, account});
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
