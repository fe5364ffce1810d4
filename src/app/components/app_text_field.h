#pragma once

#include "app/components/app_text_style.h"

#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace tallisk {

class AppFormField;
class AppTextFieldBox;

struct AppTextFieldOptions {
    std::optional<QString> label{};
    std::optional<QString> help{};
    std::optional<QString> hint{};
    std::optional<QString> errorText{};  // wins over every other error
    std::optional<QString> helperText{};
    std::optional<QString> prefixText{};
    QString initialValue{};
    std::optional<int> maxLength{};
    std::optional<int> maxLines = 1; // nothing: unbounded
    std::optional<int> minLines{};
    bool obscureText = false;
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

    AppTextFieldOptions options_;
    std::optional<QString> validationError_;
    AppFormField* formField_ = nullptr;
    AppTextFieldBox* box_ = nullptr;
    QLineEdit* line_ = nullptr;
    QPlainTextEdit* multi_ = nullptr;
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
