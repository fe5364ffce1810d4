/*
 * Shows a list of slash suggestions, or a single hint line in its place, and reports a tapped row
 * by its index through onSelect. setContent compares the new content with what is held and stops
 * there if nothing differs; otherwise it stores the content and calls rebuild, which deletes the
 * old rows and makes new ones. A row paints itself from its own copy of a suggestion and is told
 * at construction whether it is selected, so a moved selection also needs a rebuild. Scrolling
 * comes last, because its target is worked out from the stored suggestions and selection.
 */
#include "app/command_bar/slash_command_panel.h"

#include "app/components/shown_texts_language.h"

#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QPropertyAnimation>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

QFont nameFont()
{
    QFont f;
    f.setPointSizeF(14);
    f.setWeight(QFont::Medium);
    return f;
}

QFont descriptionFont()
{
    QFont f;
    f.setPointSizeF(13);
    return f;
}

class SuggestionRow : public QWidget {
public:
    // nameWidth is worked out by the panel over the whole list, so the descriptions of different
    // rows start at the same x.
    SuggestionRow(SlashCommandSuggestion suggestion, bool selected, int nameWidth, std::function<void()> onTap, QWidget* parent)
        : QWidget(parent), suggestion_(std::move(suggestion)), selected_(selected), nameWidth_(nameWidth), onTap_(std::move(onTap))
    {
        setFixedHeight(SlashCommandPanel::kRowHeight);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        setObjectName(QStringLiteral("slash-row"));
        setAccessibleName(suggestion_.displayText);
        // A built-in command's description comes from the catalog: it follows a change while shown.
        followKeptTexts(this, [this](const auto& follow) {
            follow(suggestion_.displayText);
            follow(suggestion_.description);
        }, [this] { update(); });
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = Qt::white;
        // Selection wins over hover. The hover colour has alpha 128, so it comes out about half as
        // strong over the white behind the row.
        if (selected_)
            fill = QColor(0xE5, 0xE5, 0xE5);
        else if (hovered_)
            fill = QColor(0xE5, 0xE5, 0xE5, 128);
        p.fillRect(rect(), fill);
        const QRectF box(12, (height() - 12) / 2.0, 12, 12);
        p.setPen(QPen(QColor(0x94, 0xA3, 0xB8), 1.5));
        p.drawRoundedRect(box, 2, 2);
        QFont bold;
        bold.setPixelSize(9);
        bold.setBold(true);
        p.setFont(bold);
        p.drawText(box, Qt::AlignCenter, QStringLiteral("/"));
        // With the box at x 12 to 24 the name starts at 32. A name column of 160 ends at 192, the
        // description starts at 200, and in a row 500 wide it gets 500 - 200 - 12 = 288.
        const qreal nameX = box.right() + 8;
        p.setFont(nameFont());
        p.setPen(QColor(0x4E, 0x50, 0x67));
        const QRectF nameRect(nameX, 0, nameWidth_, height());
        p.drawText(nameRect, Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(nameFont()).elidedText(suggestion_.displayText, Qt::ElideRight, nameWidth_));
        p.setFont(descriptionFont());
        p.setPen(QColor(0x94, 0xA3, 0xB8));
        const qreal descX = nameRect.right() + 8;
        // In a narrow panel the difference can drop below zero; the description then gets no
        // width.
        const int descWidth = std::max(0, int(width() - descX - 12));
        p.drawText(QRectF(descX, 0, descWidth, height()), Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(descriptionFont()).elidedText(suggestion_.description, Qt::ElideRight, descWidth));
    }
    void enterEvent(QEnterEvent*) override
    {
        if (!hovered_) {
            hovered_ = true;
            update();
        }
    }
    void leaveEvent(QEvent*) override
    {
        hovered_ = false;
        update();
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // The position is checked at release, so dragging off the row before letting go cancels
        // the tap.
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap_)
            onTap_();
    }

private:
    SlashCommandSuggestion suggestion_;
    bool selected_;
    bool hovered_ = false;
    int nameWidth_;
    std::function<void()> onTap_;
};

} // namespace

SlashCommandPanel::SlashCommandPanel(QWidget* parent)
    : QWidget(parent), scroll_(new QScrollArea(this)), rows_(new QWidget), rowsLayout_(new QVBoxLayout(rows_)), hintLabel_(plainLabel(this)),
      animation_(nullptr)
{
    setObjectName(QStringLiteral("slash-command-panel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(0);
    rowsLayout_->setAlignment(Qt::AlignTop);
    // rows_ was created without a parent; the scroll area takes ownership of it here.
    scroll_->setWidget(rows_);
    // The rows follow the viewport's width, which is why the horizontal bar can stay off.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    rows_->setAutoFillBackground(true);
    QPalette white = rows_->palette();
    white.setColor(QPalette::Window, Qt::white);
    rows_->setPalette(white);
    scroll_->viewport()->setPalette(white);
    hintLabel_->setObjectName(QStringLiteral("slash-hint"));
    hintLabel_->setTextFormat(Qt::PlainText); // argument hints come from skill and plugin files
    hintLabel_->setFixedHeight(kRowHeight);
    hintLabel_->setContentsMargins(12, 0, 12, 0);
    hintLabel_->setFont(descriptionFont());
    hintLabel_->setStyleSheet(QStringLiteral("color: #94A3B8;"));
    layout->addWidget(hintLabel_);
    layout->addWidget(scroll_);
    // Animates the scroll bar's own value property. It is made here rather than in the initializer
    // list because it needs the bar of the finished scroll area.
    animation_ = new QPropertyAnimation(scroll_->verticalScrollBar(), "value", this);
    animation_->setDuration(100);
    animation_->setEasingCurve(QEasingCurve::OutCubic);
    // With no suggestions and no hint yet, this first build puts up the "No matching commands"
    // line.
    rebuild();
}

void SlashCommandPanel::setContent(const QList<SlashCommandSuggestion>& suggestions, int selectedIndex, const std::optional<QString>& hint)
{
    // The sizes are compared first because std::equal with three iterators would otherwise read
    // past the end of a shorter suggestions_.
    const bool sameRows = suggestions.size() == suggestions_.size()
        && std::equal(suggestions.cbegin(), suggestions.cend(), suggestions_.cbegin(),
                      [](const auto& a, const auto& b) { return a.id == b.id && a.description == b.description; });
    const bool selectionMoved = selectedIndex != selected_;
    if (sameRows && !selectionMoved && hint == hint_)
        return;
    suggestions_ = suggestions;
    hint_ = hint;
    selected_ = selectedIndex;
    rebuild();
    // An unmoved selection leaves the scroll position alone, even when the rows are new. A
    // negative index means that no row is selected.
    if (selectionMoved && selected_ >= 0)
        scrollToSelected();
}

void SlashCommandPanel::rebuild()
{
    // takeAt hands over the layout item, and deleting an item does not delete its widget, so both
    // are deleted.
    while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // A hint that is set wins over suggestions, even when its text is empty.
    const bool rows = !hint_ && !suggestions_.isEmpty();
    hintLabel_->setVisible(!rows);
    scroll_->setVisible(rows);
    if (!rows) {
        hintLabel_->setText(hint_ ? *hint_ : I(QStringLiteral("No matching commands")));
        return;
    }
    const QFontMetrics metrics(nameFont());
    int widest = 0;
    for (const SlashCommandSuggestion& s : suggestions_)
        widest = std::max(widest, metrics.horizontalAdvance(s.displayText));
    // The column is as wide as the longest name, up to the limit: a widest name of 90 gives 90,
    // one of 300 gives 160 and is elided. The hint branch returns earlier and leaves the last
    // width in place.
    nameWidth_ = std::min(widest, kMaxNameWidth);
    for (int i = 0; i < suggestions_.size(); ++i) {
        auto* row = new SuggestionRow(suggestions_[i], i == selected_, nameWidth_,
                                      [this, i] {
                                          if (onSelect)
                                              onSelect(i);
                                      },
                                      rows_);
        rowsLayout_->addWidget(row);
        // A child added to a parent that is already visible stays hidden until it is shown.
        row->show();
    }
}

void SlashCommandPanel::scrollToSelected()
{
    QScrollBar* bar = scroll_->verticalScrollBar();
    const int viewport = scroll_->viewport()->height();
    // Puts the middle of the selected row at the middle of the viewport. For row 10 in a viewport
    // of 220 that is 440 - 110 + 22 = 352.
    const int target = selected_ * kRowHeight - viewport / 2 + kRowHeight / 2;
    // Row 0 would give a negative target and becomes 0; with 20 rows the upper end is 880 - 220 =
    // 660. The end comes from the row count, since the bar's maximum can lag behind until the new
    // rows are laid out.
    scrollTarget_ = std::clamp(target, 0, std::max(0, int(suggestions_.size()) * kRowHeight - viewport));
    animation_->stop();
    // Starts from where the bar is now, so a selection that moves during an animation carries on
    // without a jump.
    animation_->setStartValue(bar->value());
    animation_->setEndValue(scrollTarget_);
    animation_->start();
}

QStringList SlashCommandPanel::rowNames() const
{
    QStringList out;
    // isVisibleTo asks about visibility relative to the panel, so the answer also holds while the
    // panel itself is hidden.
    if (scroll_->isVisibleTo(this)) {
        for (const SlashCommandSuggestion& s : suggestions_)
            out << s.displayText;
    }
    return out;
}

QString SlashCommandPanel::hintShown() const
{
    return hintLabel_->isVisibleTo(this) ? hintLabel_->text() : QString();
}

} // namespace tallisk
