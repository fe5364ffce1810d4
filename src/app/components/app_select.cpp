/*
 * Draws a trigger with the current choice and opens a popup list from it. The options kept in o_
 * are the shared state: the trigger reads them when it paints, and openList builds the rows from
 * them. Events on a built-in trigger go through eventFilter, which tracks focus and hover and
 * calls openList; a custom trigger gets an open function instead. Free functions work out the
 * list's row height, width and position. A choice is only reported through changed, and the value
 * shown stays the same until the owner calls setValue.
 */
#include "app/components/app_select.h"
#include "platform/outside_text.h"

#include "app/components/app_colors.h"
#include "app/components/app_control_metrics.h"
#include "app/components/app_form_field.h"
#include "app/components/app_glyphs.h"
#include "app/components/app_popup_menu.h"
#include "app/components/shown_texts_language.h"
#include "utils/i18n/i18n.h"

#include <QtGui/QFontMetricsF>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace tallisk {

using namespace AppColors;

namespace {

// Labels are measured in the popup menu's own style, with 13 as the size when the style gives
// none, multiplied by textScale.
QFont menuFont(double textScale)
{
    AppTextStyle style = AppControlStyles::popupMenu();
    style.size = style.sizeOr(13) * textScale;
    return style.font();
}

// A single icon is enough to reserve icon space in the width of the whole list, so that labels
// share one column.
bool anyIcon(const QList<AppSelectOption>& options)
{
    return std::any_of(options.begin(), options.end(), [](const auto& o) { return !o.icon.isNull(); });
}

} // namespace

QString toString(AppSelectAppearance appearance)
{
    // Indexed by the enum's number, so the names must stay in the order of the enumerators.
    static const char* names[] = {"outlined", "settingsRow", "customTrigger"};
    return QStringLiteral("AppSelectAppearance.") + QLatin1String(names[int(appearance)]);
}

QString toString(AppSelectMenuAlignment alignment)
{
    return QStringLiteral("AppSelectMenuAlignment.") +
           (alignment == AppSelectMenuAlignment::left ? QStringLiteral("left") : QStringLiteral("right"));
}

// The outlined and settings-row lists are raised by selectedOffset, so the selected row lands on
// the trigger: with a trigger at y 200 and an offset of 68, the list starts at 132. That top is
// not clamped here and can be negative. A custom trigger's list hangs below it instead.
QPoint appSelectMenuTopLeft(const AppSelectPlacementInput& in)
{
    const QRect& t = in.trigger;
    const int right = t.x() + t.width();
    const int bottom = t.y() + t.height();
    const int w = in.listWidth;
    int left = 0;
    switch (in.appearance) {
    case AppSelectAppearance::outlined: left = t.x() - 10; break;
    case AppSelectAppearance::settingsRow: left = right - w - 26; break;
    case AppSelectAppearance::customTrigger:
        left = in.alignment == AppSelectMenuAlignment::left ? t.x() : right - w;
        break;
    }
    // Keeps 8 free at both sides. The left margin is applied last, so it wins when the window is
    // too narrow for both.
    left = std::max(std::min(left, in.overlay.width() - w - 8), 8);
    int top = 0;
    if (in.appearance == AppSelectAppearance::customTrigger) {
        top = bottom;
        // Flips above the trigger when the list would end within 8 of the bottom. For a trigger
        // from y 530 to 560, a list 100 high and a window 600 high, 660 is past 592, so the list
        // starts at 430.
        if (top + in.totalHeight > in.overlay.height() - 8)
            top = std::max(t.y() - in.totalHeight, 8);
    } else {
        top = t.y() - in.selectedOffset;
    }
    return {left, top};
}

// Gives one height for all rows, taken from the tallest label. At scale 1 the style's line is
// 18.2, so with ordinary labels the floor of 24 applies and the result is 34. At scale 1.5 the
// line is 27.3, which rounds up to 28 and gives 38 if no label is taller. An empty list gets the
// minimum.
int appSelectRowHeight(const QList<AppSelectOption>& options, int listWidth, int minHeight, double textScale)
{
    const int reserved = 32 + (anyIcon(options) ? 20 : 0);
    const double textWidth = std::max(listWidth - reserved, 0);
    const QFont font = menuFont(textScale);
    const QFontMetricsF fm(font);
    const double styleLine = 13 * textScale * 1.4;
    double tallest = 0;
    for (const auto& o : options) {
        // TextSingleLine treats line breaks as spaces, so a label is measured as one line whatever
        // its width.
        const QRectF r = fm.boundingRect(QRectF(0, 0, std::max(textWidth, 1.0), 1e6), Qt::TextSingleLine, o.label);
        tallest = std::max({tallest, styleLine, r.height()});
    }
    const int fromText = int(std::ceil(std::max(tallest, 24.0))) + 10;
    return std::max({minHeight, 34, fromText});
}

// For example, a widest label of 120.4 with icons gives 121 + 32 + 20 = 173, which is used unless
// the trigger is wider.
int appSelectSettingsMenuWidth(const QList<AppSelectOption>& options, int triggerWidth, double textScale)
{
    const QFontMetricsF fm(menuFont(textScale));
    double widest = 0;
    for (const auto& o : options)
        widest = std::max(widest, fm.horizontalAdvance(o.label));
    const int w = int(std::ceil(widest)) + 32 + (anyIcon(options) ? 20 : 0);
    return std::max(w, triggerWidth);
}

// The trigger box of the outlined and settings-row looks.
class AppSelect::Trigger : public QWidget {
public:
    // Holds no state of its own: text, colours, focus and hover are read from the select, so each
    // change there has to call update() on this widget.
    explicit Trigger(AppSelect* select) : QWidget(select), s_(select)
    {
        setFocusPolicy(select->o_.enabled ? Qt::StrongFocus : Qt::NoFocus);
        setAttribute(Qt::WA_Hover);
        setFont(AppControlStyles::resolve({.size = 13, .weight = 400, .lineHeight = 1.4}).font());
    }
    // Adds up the parts that paintEvent lays out from left to right: inset, icon with its gap,
    // text, gap, glyph and end space. A settings row with a text 60 wide and no icon asks for 8 +
    // 60 + 4 + 32 + 2 = 106. A width set in the options replaces the sum.
    QSize sizeHint() const override
    {
        const auto& o = s_->o_;
        const int textW = fontMetrics().horizontalAdvance(s_->triggerText());
        const int iconW = currentIcon().isNull() ? 0 : 22;
        const int w = o.appearance == AppSelectAppearance::settingsRow ? 8 + iconW + textW + 4 + 32 + 2
                                                                        : 12 + iconW + textW + 4 + 20 + 4;
        return {o.width.value_or(w), o.height};
    }

protected:
    QIcon currentIcon() const
    {
        const int i = s_->selectedIndex();
        return i >= 0 ? s_->o_.options[i].icon : QIcon();
    }
    void paintEvent(QPaintEvent*) override
    {
        const auto& o = s_->o_;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool settings = o.appearance == AppSelectAppearance::settingsRow;
        const QColor fg = s_->textColor();
        const bool lit = s_->hovered_ || s_->focused_;
        if (settings) {
            if (lit) {
                p.setPen(Qt::NoPen);
                p.setBrush(color(fill));
                p.drawRoundedRect(rect(), 10, 10);
            }
        } else {
            const double bw = s_->borderWidth();
            p.setPen(QPen(s_->borderColor(), bw));
            p.setBrush(color(white));
            // A pen is centred on its path, so the box is inset by half the border; without that,
            // the outer half of the line would be cut off at the widget's edge.
            p.drawRoundedRect(QRectF(rect()).adjusted(bw / 2, bw / 2, -bw / 2, -bw / 2), 10, 10);
        }
        const QRect inner = settings ? rect().adjusted(8, 0, 0, 0) : rect().adjusted(12, o.verticalPadding, -4, -o.verticalPadding);
        const int glyphW = settings ? 32 : 20;
        int x = inner.left();
        const QIcon icon = currentIcon();
        if (!icon.isNull()) {
            paintTintedIcon(p, icon, QRect(x, inner.center().y() - 9, 18, 18), fg);
            x += 22;
        }
        const int textRight = inner.right() - glyphW - 4;
        const QString text = fontMetrics().elidedText(s_->triggerText(), Qt::ElideRight, std::max(0, textRight - x));
        p.setPen(fg);
        p.drawText(QRect(x, inner.top(), textRight - x, inner.height()),
                   Qt::AlignVCenter | (settings ? Qt::AlignRight : Qt::AlignLeft), text);
        // QRect::right() is the last pixel inside the rectangle, hence the + 1 to make the box end
        // at the edge.
        const QRectF glyphBox(inner.right() - glyphW + 1, inner.center().y() - glyphW / 2.0 + 0.5, glyphW, glyphW);
        if (settings) {
            // While lit, the whole row already has this fill, so the circle behind the glyph is
            // drawn only when it is not.
            if (!lit) {
                p.setPen(Qt::NoPen);
                p.setBrush(color(fill));
                p.drawEllipse(glyphBox);
            }
            paintAppGlyph(p, glyphBox.adjusted(6, 6, -6, -6), AppGlyph::unfoldMore, fg);
        } else {
            paintAppGlyph(p, glyphBox, AppGlyph::arrowDropDown, fg);
        }
    }

private:
    AppSelect* s_;
};

namespace {

// The choices name what the backend or a peer named (a model, a voice): drawn with their
// hidden characters as markers, the trigger and the list alike.
AppSelect::Options withShownLabels(AppSelect::Options options)
{
    // A text left as it was stays the catalog's own, which follows the language.
    for (AppSelectOption& option : options.options)
        if (const QString shown = displayText(OutsideText(option.label)); shown != option.label)
            option.label = shown;
    return options;
}

} // namespace

// Only labels are changed before they are stored. The values stay as given, so selectedIndex still
// matches them and changed reports them untouched.
AppSelect::AppSelect(Options options, QWidget* parent) : QWidget(parent), o_(withShownLabels(std::move(options)))
{
    build();
    // The choices are drawn from the options kept here: those from the catalog follow the language.
    watchI18n(this, [this] {
        // A text for which no answer comes back is kept as it is, so labels from outside the
        // catalog survive a change of language.
        const auto follow = [](QString& text) {
            if (const std::optional<QString> now = shownTextInTheLanguage(text))
                text = *now;
        };
        for (AppSelectOption& option : o_.options)
            follow(option.label);
        follow(o_.placeholder);
        if (o_.label)
            follow(*o_.label);
        if (trigger_)
            trigger_->update();
    });
}

// The list is opened on the window, not on the select, so it has to be closed here. list_ is a
// QPointer and reads as null if the menu is already gone.
AppSelect::~AppSelect()
{
    if (list_)
        list_->close();
}

AppSelect::Options AppSelect::asSettingsRow(Options options)
{
    options.appearance = AppSelectAppearance::settingsRow;
    return options;
}

// Runs once, from the constructor, and must leave trigger_ set, since setValue, setSelectEnabled
// and openList use it without a check.
void AppSelect::build()
{
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    if (o_.appearance == AppSelectAppearance::customTrigger) {
        trigger_ = new QWidget(this);
        auto* tl = new QHBoxLayout(trigger_);
        tl->setContentsMargins(0, 0, 0, 0);
        // A custom trigger gets no event filter, so this function is its way to open the list.
        // Whether it is empty is decided once, here; openList still checks enabled on every call.
        std::function<void()> open;
        if (o_.enabled)
            open = [this] { openList(); };
        if (o_.triggerBuilder)
            tl->addWidget(o_.triggerBuilder(open));
        l->addWidget(trigger_, 0, Qt::AlignLeft);
        return;
    }
    trigger_ = new Trigger(this);
    trigger_->installEventFilter(this);
    trigger_->setCursor(o_.enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (o_.appearance == AppSelectAppearance::settingsRow) {
        // Here a set width takes effect through the trigger's sizeHint, which the Fixed policy
        // makes binding. The outlined look fixes the width directly.
        trigger_->setSizePolicy(o_.width ? QSizePolicy::Fixed : QSizePolicy::Preferred, QSizePolicy::Fixed);
        l->addWidget(trigger_, 0, Qt::AlignRight);
        return;
    }
    if (o_.width)
        trigger_->setFixedWidth(*o_.width);
    trigger_->setMinimumHeight(o_.height);
    auto* field = new AppFormField(trigger_, {.label = o_.label, .stretch = !o_.width}, this);
    l->addWidget(field);
}

// Does not emit changed, so an owner can call it from its changed handler without a loop. The
// geometry is updated too, because the size hint depends on the text shown. A value that matches
// no option brings up the placeholder.
AppSelect& AppSelect::setValue(const QVariant& value)
{
    o_.value = value;
    trigger_->update();
    trigger_->updateGeometry();
    return *this;
}

// Only the select's own flag changes and the widget stays enabled for Qt. The trigger therefore
// still receives events, and openList is what refuses them.
AppSelect& AppSelect::setSelectEnabled(bool enabled)
{
    o_.enabled = enabled;
    trigger_->setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
    trigger_->setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    trigger_->update();
    return *this;
}

// The first match wins when two options hold equal values; -1 means that none matches.
int AppSelect::selectedIndex() const
{
    for (int i = 0; i < o_.options.size(); ++i)
        if (o_.options[i].value == o_.value)
            return i;
    return -1;
}

QString AppSelect::triggerText() const
{
    const int i = selectedIndex();
    return i >= 0 ? o_.options[i].label : o_.placeholder;
}

QColor AppSelect::textColor() const
{
    return color(o_.enabled ? ink : muted);
}

QColor AppSelect::borderColor() const
{
    return focused_ && o_.enabled ? color(primaryGreen) : color(hairline, 0.75);
}

double AppSelect::borderWidth() const
{
    return focused_ && o_.enabled ? 1.5 : 1.0;
}

AppPopupMenu* AppSelect::openList()
{
    // Returns null without opening when the select is disabled, has no options, already has a list
    // or has a hidden trigger. Past this line there is at least one option, which first() and
    // last() below rely on.
    if (!o_.enabled || o_.options.isEmpty() || list_ || !trigger_->isVisible())
        return nullptr;
    // The rows and the close handler both work from this copy, so the index that comes back points
    // into the same options the list was built from.
    const QList<AppSelectOption> options = o_.options;
    const int selected = selectedIndex();
    QWidget* window = this->window();
    const QRect triggerRect(trigger_->mapTo(window, QPoint(0, 0)), trigger_->size());
    const int overlayW = window->width();
    // The outlined list is 10 narrower than its trigger, while the other looks grow with their
    // widest label. Taking 16 from the window's width leaves 8 at each side.
    const int listWidth = o_.appearance == AppSelectAppearance::outlined
                              ? std::min(triggerRect.width() - 10, overlayW - 16)
                              : std::min(appSelectSettingsMenuWidth(options, triggerRect.width()), overlayW - 16);
    const int rowH = appSelectRowHeight(options, listWidth, o_.height);
    int total = 0, offset = 0;
    // Each divider adds 1 to the height, and those up to and including the selected row's push
    // that row down. With rows 34 high, row 2 selected and one divider before row 1, the offset is
    // 1 + 68 = 69. With nothing selected it stays 0.
    for (int i = 0; i < options.size(); ++i) {
        total += rowH + (options[i].dividerBefore ? 1 : 0);
        if (i <= selected && options[i].dividerBefore)
            ++offset;
    }
    if (selected >= 0)
        offset += selected * rowH;

    QList<AppPopupMenu::Row> rows;
    for (int i = 0; i < options.size(); ++i)
        rows.append({.body = {.label = options[i].label,
                              .width = listWidth,
                              .height = rowH,
                              .icon = options[i].icon,
                              .checked = i == selected,
                              .highlightChecked = true},
                     .value = i,
                     .dividerBefore = options[i].dividerBefore});
    list_ = new AppPopupMenu(window, rows, listWidth);
    list_->placeAt(appSelectMenuTopLeft({.appearance = o_.appearance,
                                         .alignment = o_.menuAlignment,
                                         .trigger = triggerRect,
                                         .overlay = window->size(),
                                         .listWidth = listWidth,
                                         .selectedOffset = offset,
                                         .totalHeight = total}));
    const auto bodies = list_->rows();
    // The dismissal callback holds a guarded pointer, so it does nothing if the menu has been
    // destroyed by then.
    QPointer<AppPopupMenu> guard = list_;
    dismiss_ = std::make_unique<AppPopupMenuDismissController>(this, bodies.first(), bodies.last(), trigger_, [guard] {
        if (guard)
            guard->close();
    });
    spawnDetached(dismiss_->start(), "select dismissal start");
    connect(list_, &AppPopupMenu::closed, this, [this, options](const QVariant& v) {
        dismiss_.reset();
        // An invalid value means that the list closed without a choice. Choosing the option that
        // is already selected still emits changed, as the two are not compared.
        if (!v.isValid())
            return;
        const int i = v.toInt();
        if (i >= 0 && i < options.size())
            Q_EMIT changed(options[i].value);
    });
    return list_;
}

bool AppSelect::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != trigger_)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::FocusIn:
    case QEvent::FocusOut:
        focused_ = event->type() == QEvent::FocusIn;
        trigger_->update();
        break;
    case QEvent::HoverEnter:
    case QEvent::HoverLeave:
        // Hover changes only the look of a settings row, so the outlined trigger is spared the
        // repaint.
        if (o_.appearance == AppSelectAppearance::settingsRow) {
            hovered_ = event->type() == QEvent::HoverEnter;
            trigger_->update();
        }
        break;
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            openList();
        // Releases of every button end here and are not passed to the trigger, though only the
        // left one opens the list.
        return true;
    case QEvent::KeyPress: {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
            openList();
            return true; // consumed, also while disabled
        }
        break;
    }
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace tallisk
