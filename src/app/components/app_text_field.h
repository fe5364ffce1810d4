#pragma once

#include "app/components/app_glyphs.h"
#include "app/components/app_text_style.h"

#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace tallisk {

class AppFormField;
class AppTextFieldBox;

// A text owned by the caller that a field shows and edits; the field follows every change.
class AppTextController : public QObject {
    Q_OBJECT
public:
    explicit AppTextController(QString text = {}, QObject* parent = nullptr) : QObject(parent), text_(std::move(text)) {}
    const QString& text() const { return text_; }
    void setText(const QString& text)
    {
        if (text == text_)
            return;
        text_ = text;
        Q_EMIT textChanged(text_);
    }

Q_SIGNALS:
    void textChanged(const QString& text);

private:
    QString text_;
};

// A focus handle owned by the caller: it asks the field it is given to for the focus and tells
// whether that field has it.
class AppFocusNode : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool hasFocus() const { return focused_; }
    void requestFocus() { Q_EMIT focusRequested(); }
    void unfocus() { Q_EMIT unfocusRequested(); }

Q_SIGNALS:
    void focusChanged(bool focused);
    void focusRequested();
    void unfocusRequested();

private:
    friend class AppTextField;
    void setFocused(bool focused)
    {
        if (focused == focused_)
            return;
        focused_ = focused;
        Q_EMIT focusChanged(focused);
    }
    bool focused_ = false;
};

// What Enter does. A single-line field always reports it through submitted; `next` then moves
// the focus on. On a multi-line field any action but `newline` makes Enter submit instead of
// breaking the line.
enum class AppTextInputAction { none, done, go, search, send, next, previous, newline };

// The kind of text, for input methods; nothing: plain text on one line, multi-line otherwise.
enum class AppKeyboardType { text, multiline, number, phone, datetime, emailAddress, url, visiblePassword, name };

// Turns the text before an edit and the edited text into the text the field keeps.
using AppInputFormatter = std::function<QString(const QString& previous, const QString& edited)>;

struct AppTextFieldOptions {
    // Caller-owned text; when given, initialValue is ignored.
    AppTextController* controller = nullptr;
    // Caller-owned focus handle.
    AppFocusNode* focusNode = nullptr;
    std::optional<QString> label{};
    std::optional<AppGlyph> labelIcon{};
    std::optional<QString> help{};
    std::optional<QString> hint{};
    std::optional<QString> errorText{};  // wins over every other error
    std::optional<QString> helperText{};
    std::optional<QString> prefixText{};
    QString initialValue{};
    std::optional<int> maxLength{};
    std::optional<int> maxLines = 1; // nothing: unbounded
    std::optional<int> minLines{};
    // Input text style, resolved over 13 px regular ink text with line height 1.4.
    std::optional<AppTextStyle> style{};
    bool obscureText = false;
    std::optional<AppKeyboardType> keyboardType{};
    std::optional<AppTextInputAction> textInputAction{};
    QList<AppInputFormatter> inputFormatters{};
    QStringList autofillHints{}; // e.g. "password", "newPassword"
    bool autofocus = false;
    bool enabled = true;
    // Returns the error text, or nothing when the value is fine.
    std::function<std::optional<QString>(const QString&)> validator{};
};

// The kit's text input: a white rounded box whose border tells idle, focus, error and disabled,
// with the label row above and the helper or error line below.
class AppTextField : public QWidget {
    Q_OBJECT
public:
    explicit AppTextField(AppTextFieldOptions options = {}, QWidget* parent = nullptr);

    QString text() const;
    void setText(const QString& text);
    AppTextField& setErrorText(std::optional<QString> error);
    AppTextField& setHelperText(std::optional<QString> helper);
    AppTextField& setTrailing(QWidget* trailing);
    void setFieldEnabled(bool enabled);
    bool enabled() const { return options_.enabled; }
    // Runs the validator; the error it gives is shown until the next validation.
    bool validate();
    void focusInput();

    bool isCompact() const;
    // The keyboard kind in force: the given one, else by maxLines.
    AppKeyboardType keyboardType() const;
    const QStringList& autofillHints() const { return options_.autofillHints; }
    AppTextController* controller() const { return controller_; }
    bool inputHasFocus() const;
    bool showsError() const { return shownError().has_value(); }
    std::optional<QString> shownError() const;
    QColor borderColor() const;
    bool hasGlow() const;
    QWidget* input() const;
    AppFormField* formField() const { return formField_; }
    QWidget* box() const;

Q_SIGNALS:
    void changed(const QString& text);
    void submitted(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    // One edit by the user: formatters, then controller and listeners.
    void edited(const QString& text);
    void submit();

    AppTextFieldOptions options_;
    std::optional<QString> validationError_;
    AppFormField* formField_ = nullptr;
    AppTextFieldBox* box_ = nullptr;
    QLineEdit* line_ = nullptr;
    QPlainTextEdit* multi_ = nullptr;
    QPointer<AppTextController> controller_;
    QPointer<AppFocusNode> focusNode_;
    QString lastText_;
    bool applying_ = false;
};

// Moves Tab and Shift+Tab between the fields inside it in reading order (top to bottom, then
// left to right) and takes the focus itself when first shown, so keys reach it at once.
class AppFormFocusScope : public QWidget {
    Q_OBJECT
public:
    explicit AppFormFocusScope(QWidget* parent = nullptr);
    // Focusable widgets inside, in reading order.
    QList<QWidget*> traversalOrder() const;
    // Validates every text field inside; true when all pass.
    bool validate();

protected:
    bool focusNextPrevChild(bool next) override;
    void showEvent(QShowEvent*) override;
    bool event(QEvent* e) override;

private:
    bool focusedOnce_ = false;
};

} // namespace tallisk
