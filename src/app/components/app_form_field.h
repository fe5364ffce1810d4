#pragma once

#include "app/components/app_glyphs.h"

#include <QtWidgets/QWidget>

#include <optional>

class QLabel;

namespace tallisk {

class AppHelpIcon;

// A control with an optional label row above and a helper or error line below.
class AppFormField : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::optional<QString> label{};
        std::optional<AppGlyph> labelIcon{}; // before the label, 18 px, muted
        std::optional<QString> help{};
        std::optional<QString> helperText{};
        std::optional<QString> errorText{}; // replaces the helper line
        bool stretch = true;
    };
    AppFormField(QWidget* child, Options options, QWidget* parent = nullptr);

    void setHelperAndError(std::optional<QString> helper, std::optional<QString> error);
    QLabel* labelView() const { return label_; }
    QWidget* labelIconView() const { return labelIcon_; }
    QLabel* noteView() const { return note_; }
    QWidget* child() const { return child_; }

private:
    QWidget* child_;
    QLabel* label_ = nullptr;
    QWidget* labelIcon_ = nullptr;
    QLabel* note_ = nullptr;
};

} // namespace tallisk
