/*
 * Stacks an optional label row, the wrapped control and a note line in one column without margins.
 * The constructor builds the column once and ends with setHelperAndError, which may be called
 * again later to switch the note between helper, error and nothing. That method finds the gap
 * above the note by its place in the layout, so the spacer has to stay directly before the note.
 */
#include "app/components/app_form_field.h"

#include "app/components/app_colors.h"
#include "app/components/app_control_metrics.h"
#include "app/components/app_help_icon.h"
#include "platform/outside_text.h"

#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using namespace AppColors;

namespace {

// Falls back to the ink colour when the style carries none.
void styleLabel(QLabel* l, const AppTextStyle& s)
{
    l->setFont(s.font());
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, s.color.value_or(color(ink)));
    l->setPalette(p);
}

// The glyph before a label.
class LabelIcon : public QWidget {
public:
    LabelIcon(AppGlyph glyph, QWidget* parent) : QWidget(parent), glyph_(glyph) { setFixedSize(18, 18); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paintAppGlyph(p, QRectF(rect()), glyph_, color(muted));
    }

private:
    AppGlyph glyph_;
};

} // namespace

AppFormField::AppFormField(QWidget* child, Options options, QWidget* parent) : QWidget(parent), child_(child)
{
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    // The icon and the help mark live in the label row, so without a label both options have no
    // effect.
    if (options.label) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        if (options.labelIcon) {
            labelIcon_ = new LabelIcon(*options.labelIcon, this);
            row->addWidget(labelIcon_);
            row->addSpacing(8);
        }
        label_ = plainLabel(*options.label, this); // a field may be named by a server or a plugin
        styleLabel(label_, AppControlStyles::resolve({.size = 13, .weight = 400, .lineHeight = 1.4, .color = color(ink)}));
        // The stretch of 1 gives the label the spare width, which puts the help icon at the row's
        // right end.
        row->addWidget(label_, 1);
        if (options.help) {
            row->addSpacing(4);
            row->addWidget(new AppHelpIcon(*options.help, 14, color(muted), this));
        }
        col->addLayout(row);
        col->addSpacing(8);
    }
    // An empty alignment lets the control fill the column's width; AlignLeft keeps it at its own
    // preferred width.
    col->addWidget(child, 0, options.stretch ? Qt::Alignment() : Qt::AlignLeft);
    note_ = new QLabel(this);
    note_->setTextFormat(Qt::PlainText);
    note_->setWordWrap(true);
    // setHelperAndError looks this spacer up at the note's index minus one; nothing may be added
    // between the two.
    col->addSpacing(4);
    col->addWidget(note_);
    setHelperAndError(options.helperText, options.errorText);
}

void AppFormField::setHelperAndError(std::optional<QString> helper, std::optional<QString> error)
{
    // A present but empty string still counts as shown and keeps the line's space.
    const bool shown = error.has_value() || helper.has_value();
    note_->setVisible(shown);
    // The 4 px gap above the line goes with it.
    auto* col = static_cast<QVBoxLayout*>(layout());
    const int gapIndex = col->indexOf(note_) - 1;
    if (auto* gap = col->itemAt(gapIndex)->spacerItem())
        gap->changeSize(0, shown ? 4 : 0);
    // A spacer's new size takes effect only once the layout is invalidated.
    col->invalidate();
    if (!shown)
        return;
    // The error wins when both are given.
    setPlainText(note_, error ? *error : *helper);
    styleLabel(note_, AppControlStyles::resolve({.size = 12, .lineHeight = 1.4, .color = color(error ? danger : muted)}));
}

} // namespace tallisk
