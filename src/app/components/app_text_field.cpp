/*
 * Implements a text field around either a one-line or a multi-line Qt editor, and a form container
 * that steers Tab between fields. Typing reaches edited(), which runs the formatters, then updates
 * the controller and emits changed(); a change made on the controller takes the opposite way into
 * the editor. The applying_ flag is raised during such writes so that the two directions don't
 * trigger each other. Border and glow aren't stored: the box asks the field for them while
 * painting, so a state change has to end in refresh() or a repaint of the box.
 */
#include "app/components/app_text_field.h"

#include "app/components/app_colors.h"
#include "app/components/app_control_metrics.h"
#include "app/components/app_form_field.h"
#include "platform/outside_text.h"

#include <QtCore/QEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>

#include <algorithm>

namespace tallisk {

using namespace AppColors;

// The rounded box; it paints the border and glow its field asks for.
class AppTextFieldBox : public QWidget {
public:
    AppTextFieldBox(AppTextField* field, bool compact) : QWidget(field), field_(field)
    {
        row_ = new QHBoxLayout(this);
        // Room on each side for the focus glow. It is added to the minimum height as well, so a
        // compact box is at least 34 + 6 = 40 px high and a normal one 44 + 6 = 50.
        const int glow = 3;
        const int v = compact ? 4 : 8;
        row_->setContentsMargins(12 + glow, v + glow, 12 + glow, v + glow);
        row_->setSpacing(8);
        setMinimumHeight((compact ? 34 : 44) + 2 * glow);
    }
    QHBoxLayout* row() const { return row_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // 3 px leave room for the glow, and the extra half pixel centres the 1 px border on whole
        // pixels so it stays sharp.
        const QRectF r = QRectF(rect()).adjusted(3.5, 3.5, -3.5, -3.5);
        if (field_->hasGlow()) {
            p.setPen(Qt::NoPen);
            p.setBrush(color(primaryGreen, 0.12));
            // Growing the shape by 3 px takes the corner radius from 10 to 13, which keeps the
            // glow's curve parallel to the border.
            p.drawRoundedRect(r.adjusted(-3, -3, 3, 3), 13, 13);
        }
        p.setBrush(color(white));
        p.setPen(QPen(field_->borderColor(), 1));
        p.drawRoundedRect(r, 10, 10);
    }

private:
    AppTextField* field_;
    QHBoxLayout* row_;
};

namespace {

Qt::InputMethodHints inputHints(AppKeyboardType type, bool obscure, const QStringList& autofill)
{
    Qt::InputMethodHints hints;
    switch (type) {
    case AppKeyboardType::text: break;
    case AppKeyboardType::multiline: hints |= Qt::ImhMultiLine; break;
    case AppKeyboardType::number: hints |= Qt::ImhFormattedNumbersOnly; break;
    case AppKeyboardType::phone: hints |= Qt::ImhDialableCharactersOnly; break;
    case AppKeyboardType::datetime: hints |= Qt::ImhPreferNumbers; break;
    case AppKeyboardType::emailAddress: hints |= Qt::ImhEmailCharactersOnly; break;
    case AppKeyboardType::url: hints |= Qt::ImhUrlCharactersOnly; break;
    case AppKeyboardType::visiblePassword: hints |= Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase; break;
    case AppKeyboardType::name: break;
    }
    // Secrecy comes on top of the keyboard kind: an unobscured field with the "password" autofill
    // hint is also marked sensitive, with prediction and automatic capitals off.
    const bool secret = obscure || autofill.contains(QStringLiteral("password"))
        || autofill.contains(QStringLiteral("newPassword"));
    if (secret)
        hints |= Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase;
    return hints;
}

} // namespace

// controller_ and focusNode_ are read from options_ after the move into it, which works because
// options_ is declared before them. Both are guarded pointers that turn null when the caller
// destroys the object, so code after construction tests them and not the raw pointers in options_.
AppTextField::AppTextField(AppTextFieldOptions options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), controller_(options_.controller), focusNode_(options_.focusNode)
{
    box_ = new AppTextFieldBox(this, isCompact());
    const AppTextStyle inputStyle = AppControlStyles::resolve(
        options_.style.value_or(AppTextStyle{.size = 13, .weight = 400, .lineHeight = 1.4, .color = color(ink)}));
    QPalette pal;
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, inputStyle.color.value_or(color(ink)));
    pal.setColor(QPalette::PlaceholderText, color(muted));
    if (options_.prefixText) {
        auto* prefix = plainLabel(*options_.prefixText, box_);
        prefix->setFont(inputStyle.font());
        prefix->setPalette(pal);
        box_->row()->addWidget(prefix);
    }
    // A caller's controller wins over initialValue.
    const QString initial = controller_ ? controller_->text() : options_.initialValue;
    lastText_ = initial;
    QWidget* editor = nullptr;
    // An unset maxLines doesn't equal 1, so an unbounded field takes the multi-line branch.
    if (options_.maxLines == 1) {
        line_ = new QLineEdit(initial, box_);
        line_->setFrame(false);
        line_->setPlaceholderText(options_.hint.value_or(QString()));
        if (options_.maxLength)
            line_->setMaxLength(*options_.maxLength);
        if (options_.obscureText) {
            line_->setEchoMode(QLineEdit::Password);
        }
        // Text written back by edited() or by the controller also raises this signal; applying_
        // keeps it from being handled as a new edit.
        connect(line_, &QLineEdit::textChanged, this, [this](const QString& t) {
            if (!applying_)
                edited(t);
        });
        connect(line_, &QLineEdit::returnPressed, this, [this] { submit(); });
        editor = line_;
    } else {
        multi_ = new QPlainTextEdit(initial, box_);
        multi_->setFrameShape(QFrame::NoFrame);
        // Lets Tab leave the editor instead of inserting a tab character, which AppFormFocusScope
        // depends on.
        multi_->setTabChangesFocus(true);
        multi_->setPlaceholderText(options_.hint.value_or(QString()));
        multi_->document()->setDocumentMargin(0);
        const int lineH = inputStyle.lineBoxHeight();
        multi_->setMinimumHeight(lineH * options_.minLines.value_or(1));
        if (options_.maxLines)
            multi_->setMaximumHeight(lineH * *options_.maxLines + 4);
        connect(multi_, &QPlainTextEdit::textChanged, this, [this] {
            if (applying_)
                return;
            QString t = multi_->toPlainText();
            // QPlainTextEdit has no length limit of its own, so a longer text is cut here. With a
            // limit of 5, "abcdef" becomes "abcde"; setting that raises textChanged again, and the
            // nested run passes it to edited(). That is why this run returns without reporting.
            if (options_.maxLength && t.size() > *options_.maxLength) {
                t.truncate(*options_.maxLength);
                multi_->setPlainText(t);
                multi_->moveCursor(QTextCursor::End);
                return;
            }
            edited(t);
        });
        editor = multi_;
    }
    editor->setFont(inputStyle.font());
    editor->setPalette(pal);
    // The box draws the focus border, so the native macOS focus ring would double it.
    editor->setAttribute(Qt::WA_MacShowFocusRect, false);
    editor->setInputMethodHints(inputHints(keyboardType(), options_.obscureText, options_.autofillHints));
    editor->installEventFilter(this);
    box_->row()->addWidget(editor, 1);
    // Focus given to the field lands in the editor. traversalOrder() skips widgets with a focus
    // proxy, so the field isn't a second Tab stop next to its editor.
    setFocusProxy(editor);

    if (controller_) {
        connect(controller_, &AppTextController::textChanged, this, [this](const QString& t) {
            // Returns when the change came from edited(), or when the editor already shows the
            // text. Otherwise the caller's text is shown as given, without passing through the
            // formatters, and is reported by changed().
            if (applying_ || t == text())
                return;
            applying_ = true;
            line_ ? line_->setText(t) : multi_->setPlainText(t);
            applying_ = false;
            lastText_ = t;
            Q_EMIT changed(t);
        });
    }
    if (focusNode_) {
        connect(focusNode_, &AppFocusNode::focusRequested, this, [this] { focusInput(); });
        connect(focusNode_, &AppFocusNode::unfocusRequested, this, [this] { input()->clearFocus(); });
    }

    formField_ = new AppFormField(
        box_, {.label = options_.label, .labelIcon = options_.labelIcon, .help = options_.help, .stretch = true}, this);
    // The box keeps 3 px around its border for the focus glow; the label and note line up with
    // the border, not with that margin.
    for (QLabel* l : {formField_->labelView(), formField_->noteView()})
        if (l)
            l->setContentsMargins(3, 0, 3, 0);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(formField_);
    // Has to follow the creation of formField_, because it ends in refresh(), which uses it.
    setFieldEnabled(options_.enabled);
    refresh();
    // Queued, so the focus is requested from the event loop after construction and not while the
    // widget is still being built.
    if (options_.autofocus)
        QMetaObject::invokeMethod(this, [this] { focusInput(); }, Qt::QueuedConnection);
}

void AppTextField::edited(const QString& text)
{
    QString value = text;
    // The formatters form a chain: each gets the previous one's result as the edited text, but all
    // of them get the same lastText_, the text before this edit.
    for (const AppInputFormatter& format : options_.inputFormatters)
        if (format)
            value = format(lastText_, value);
    if (value != text) {
        // The formatted text replaces the edit; the cursor keeps its distance from the end.
        applying_ = true;
        if (line_) {
            // For "12a3" with the cursor after the "a", one character follows it; if the formatter
            // returns "123", the cursor goes to 3 - 1 = 2. The clamp covers a result shorter than
            // the part behind the cursor.
            const int fromEnd = int(text.size()) - line_->cursorPosition();
            line_->setText(value);
            line_->setCursorPosition(std::clamp(int(value.size()) - fromEnd, 0, int(value.size())));
        } else {
            multi_->setPlainText(value);
            multi_->moveCursor(QTextCursor::End);
        }
        applying_ = false;
    }
    lastText_ = value;
    if (controller_) {
        // The controller's signal comes straight back to this field, and the flag makes the
        // field's handler ignore it, so changed() isn't emitted twice for one edit.
        applying_ = true;
        controller_->setText(value);
        applying_ = false;
    }
    Q_EMIT changed(value);
}

void AppTextField::submit()
{
    Q_EMIT submitted(text());
    const auto action = options_.textInputAction;
    if (action == AppTextInputAction::next || action == AppTextInputAction::previous) {
        // A made-up Tab press reuses Qt's own handling, which passes the request up through the
        // parents, so a surrounding AppFormFocusScope chooses the next field.
        QKeyEvent tab(QEvent::KeyPress, action == AppTextInputAction::next ? Qt::Key_Tab : Qt::Key_Backtab,
                      action == AppTextInputAction::next ? Qt::NoModifier : Qt::ShiftModifier);
        QCoreApplication::sendEvent(input(), &tab);
    }
}

AppKeyboardType AppTextField::keyboardType() const
{
    return options_.keyboardType.value_or(options_.maxLines == 1 ? AppKeyboardType::text : AppKeyboardType::multiline);
}

QWidget* AppTextField::input() const
{
    // Exactly one of the two editors exists once the constructor has run; before that this gives
    // null, which inputHasFocus() allows for.
    return line_ ? static_cast<QWidget*>(line_) : multi_;
}

QWidget* AppTextField::box() const
{
    return box_;
}

QString AppTextField::text() const
{
    return line_ ? line_->text() : multi_->toPlainText();
}

void AppTextField::setText(const QString& text)
{
    // Goes through the editor's change signal, so formatters, controller and changed() run as they
    // do for typed text.
    line_ ? line_->setText(text) : multi_->setPlainText(text);
}

AppTextField& AppTextField::setErrorText(std::optional<QString> error)
{
    options_.errorText = std::move(error);
    refresh();
    return *this;
}

AppTextField& AppTextField::setHelperText(std::optional<QString> helper)
{
    options_.helperText = std::move(helper);
    refresh();
    return *this;
}

AppTextField& AppTextField::setTrailing(QWidget* trailing)
{
    // The box becomes the owner. A second call adds another widget after the first and doesn't
    // replace it.
    trailing->setParent(box_);
    box_->row()->addWidget(trailing);
    return *this;
}

void AppTextField::setFieldEnabled(bool enabled)
{
    options_.enabled = enabled;
    input()->setEnabled(enabled);
    if (!enabled && input()->hasFocus())
        input()->clearFocus();
    refresh();
}

bool AppTextField::validate()
{
    // Without a validator this clears the stored error and passes. The result speaks for the
    // validator alone: an errorText set by the caller stays visible even when this returns true.
    validationError_ = options_.validator ? options_.validator(text()) : std::nullopt;
    refresh();
    return !validationError_;
}

void AppTextField::focusInput()
{
    if (options_.enabled)
        input()->setFocus(Qt::OtherFocusReason);
}

bool AppTextField::isCompact() const
{
    // A given minLines, even 1, makes the box use the taller size.
    return options_.maxLines == 1 && !options_.minLines;
}

bool AppTextField::inputHasFocus() const
{
    return input() && input()->hasFocus();
}

std::optional<QString> AppTextField::shownError() const
{
    if (options_.errorText)
        return options_.errorText;
    return validationError_;
}

QColor AppTextField::borderColor() const
{
    // The order sets the priority: disabled hides an error, and an error hides the focus. A
    // disabled field with an error therefore gets the faint border and not the red one.
    if (!options_.enabled)
        return color(hairline, 0.4);
    if (showsError())
        return color(danger);
    if (inputHasFocus())
        return color(primaryGreen);
    return color(hairline, 0.75);
}

bool AppTextField::hasGlow() const
{
    return options_.enabled && !showsError() && inputHasFocus();
}

void AppTextField::refresh()
{
    formField_->setHelperAndError(options_.helperText, shownError());
    box_->update();
}

bool AppTextField::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == input() && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        // Border and glow depend on the focus, but the box itself gets no event when its editor
        // gains or loses it.
        box_->update();
        if (focusNode_)
            focusNode_->setFocused(event->type() == QEvent::FocusIn);
    }
    // A multi-line field with an input action other than a line break submits on Enter.
    if (watched == multi_ && event->type() == QEvent::KeyPress && options_.textInputAction
        && *options_.textInputAction != AppTextInputAction::newline) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Shift+Enter is let through and still breaks the line. Returning true below stops the
        // editor from adding a line break to the text just submitted.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & Qt::ShiftModifier)) {
            submit();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

AppFormFocusScope::AppFormFocusScope(QWidget* parent) : QWidget(parent)
{
    // The scope itself holds the focus until the user picks a field, so Tab reaches it.
    setFocusPolicy(Qt::ClickFocus);
}

QList<QWidget*> AppFormFocusScope::traversalOrder() const
{
    QList<QWidget*> result;
    for (QWidget* w : findChildren<QWidget*>()) {
        // Leaves out widgets that pass their focus on, refuse Tab, are disabled or are hidden
        // within the scope.
        if (w->focusProxy() || !(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled() || !w->isVisibleTo(this))
            continue;
        result.append(w);
    }
    std::stable_sort(result.begin(), result.end(), [this](QWidget* a, QWidget* b) {
        // Positions are mapped to the scope because the widgets have different parents. The
        // comparison is exact: (200, 40) comes before (10, 41), and one pixel is enough to count
        // as a lower row.
        const QPoint pa = a->mapTo(this, QPoint(0, 0));
        const QPoint pb = b->mapTo(this, QPoint(0, 0));
        return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    return result;
}

bool AppFormFocusScope::validate()
{
    bool ok = true;
    for (AppTextField* f : findChildren<AppTextField*>())
        ok = f->validate() && ok;
    return ok;
}

bool AppFormFocusScope::focusNextPrevChild(bool next)
{
    // The order is worked out on each move, so fields that were added, moved or disabled since are
    // taken into account.
    const QList<QWidget*> order = traversalOrder();
    if (order.isEmpty())
        return true;
    QWidget* current = QApplication::focusWidget();
    qsizetype i = order.indexOf(current);
    // The current widget isn't in the list, for instance when the scope itself has the focus:
    // start from the first field, or from the last when going back.
    if (i < 0)
        i = next ? 0 : order.size() - 1;
    else
        i = (i + (next ? 1 : order.size() - 1)) % order.size();
    order[i]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    // Reports the move as handled even with nothing to focus, so Tab doesn't leave the scope.
    return true;
}

void AppFormFocusScope::showEvent(QShowEvent*)
{
    if (focusedOnce_)
        return;
    focusedOnce_ = true;
    // Checked later from the event loop, so a field that has taken the focus by then, such as one
    // with autofocus, keeps it. Hiding and showing the scope again doesn't move the focus.
    QMetaObject::invokeMethod(this, [this] {
        if (!isAncestorOf(QApplication::focusWidget()))
            setFocus(Qt::OtherFocusReason);
    }, Qt::QueuedConnection);
}

bool AppFormFocusScope::event(QEvent* e)
{
    // Tab on the scope itself (no field focused yet) goes to the first field in reading order.
    if (e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
            // Shift+Tab can arrive as Backtab or as Tab with Shift held; both go backwards, and
            // from the scope itself that means the last field.
            focusNextPrevChild(k->key() == Qt::Key_Tab && !(k->modifiers() & Qt::ShiftModifier));
            return true;
        }
    }
    return QWidget::event(e);
}

} // namespace tallisk
