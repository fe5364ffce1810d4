/*
 * Builds the widgets with which permission rules and directories are listed, searched, edited and
 * removed. PermissionRulesGroup draws one card per bucket and refills them whenever the search
 * text changes; its rows look up their warnings by a key made of layer and rule text. Rows keep no
 * state of their own: a click on a row button only calls back to the owner with the rule and
 * bucket, or the path. PermissionRuleEditorDialog turns the typed text into a rule and awaits the
 * owner's onSubmit, closing on success and staying open with a toast on failure.
 * PermissionDirectoriesCard is filled once, in its constructor.
 */
#include "app/settings/permissions/permission_widgets.h"
#include "app/components/account_overlays.h"
#include "platform/outside_text.h"

#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_glyphs.h"
#include "app/components/app_help_icon.h"
#include "app/components/app_select.h"
#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "app/settings/settings_scaffold.h"
#include "app/settings/settings_status.h"
#include "app/settings/settings_typography.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/shown_failure.h"

#include <QtCore/QEvent>
#include <QtCore/QVariantAnimation>
#include <QtGui/QFontDatabase>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QFrame>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {
const TypedTextKind permissionRuleText_("permission-rule");
} // namespace

namespace {

// The order here is the order of the cards. fillCards() treats a name that is neither allow nor
// ask as deny, so a fourth bucket needs its own case there as well as in permissionBucketLabel()
// and permissionBucketColor().
const char* const kRuleBuckets[] = {"allow", "ask", "deny"};

QColor ruleGreyColor()
{
    return QColor::fromRgba(0xFF64748B);
}

// The text is forced to plain because scope names and badges come from callers, and QLabel would
// otherwise guess at rich text and interpret markup. The colour goes into the palette after the
// typography role is applied, so it has the last word.
QLabel* ruleGreyLabel(const QString& text, QWidget* parent = nullptr)
{
    auto* label = plainLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    SettingsTypography::apply(label, SettingsTextRole::bodySmall);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, ruleGreyColor());
    label->setPalette(pal);
    return label;
}

// QFont::pixelSize() is -1 when a font was sized in points, hence the fallback: a base of 15 px
// gives 15, a base set in points gives 13.
QFont ruleMonoFont(const QFont& base)
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(base.pixelSize() > 0 ? base.pixelSize() : 13);
    return f;
}

// A frame without a shape paints nothing itself; the line is the widget's background, filled from
// the Window colour at alpha 0x14, about 8 percent black. It is returned without a parent and gets
// one from the layout it is added to.
QWidget* ruleDivider()
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::NoFrame);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette pal = line->palette();
    pal.setColor(QPalette::Window, QColor::fromRgba(0x14000000));
    line->setPalette(pal);
    return line;
}

enum class RuleIcon { pencil, cross, plus };

// A small compact icon button of a row.
class RuleIconButton : public QAbstractButton {
public:
    // The name serves as tooltip and accessible name because the button draws only a glyph. With
    // NoFocus a click leaves keyboard focus where it was, for instance in the search field. An
    // empty onPressed is allowed and makes the click do nothing.
    RuleIconButton(RuleIcon icon, const QString& name, std::function<void()> onPressed, QWidget* parent = nullptr)
        : QAbstractButton(parent), icon_(icon)
    {
        setAccessibleName(name);
        setToolTip(name);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        connect(this, &QAbstractButton::clicked, this, [onPressed] {
            if (onPressed)
                onPressed();
        });
    }
    QSize sizeHint() const override { return {26, 26}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor::fromRgba(0x14000000));
            p.drawRoundedRect(rect().adjusted(1, 1, -1, -1), 6, 6);
        }
        QPen pen(QColor::fromRgba(0xFF64748B), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // At the hinted 26 by 26 the inset of 8 leaves a box of 10 by 10, from (8, 8) to (18, 18),
        // in which the glyphs are drawn.
        const QRectF b = QRectF(rect()).adjusted(8, 8, -8, -8);
        switch (icon_) {
        case RuleIcon::cross:
            p.drawLine(b.topLeft(), b.bottomRight());
            p.drawLine(b.topRight(), b.bottomLeft());
            break;
        case RuleIcon::plus:
            p.drawLine(QPointF(b.center().x(), b.top()), QPointF(b.center().x(), b.bottom()));
            p.drawLine(QPointF(b.left(), b.center().y()), QPointF(b.right(), b.center().y()));
            break;
        // The outline starts at the tip in the lower left and runs round the shaft. In the 10 by
        // 10 box its points are (8, 18), (9.5, 14), (15, 8), (18, 11) and (12, 16.5), and
        // closeSubpath() returns to the tip.
        case RuleIcon::pencil: {
            QPainterPath path;
            path.moveTo(b.left(), b.bottom());
            path.lineTo(b.left() + 1.5, b.bottom() - 4);
            path.lineTo(b.right() - 3, b.top());
            path.lineTo(b.right(), b.top() + 3);
            path.lineTo(b.left() + 4, b.bottom() - 1.5);
            path.closeSubpath();
            p.drawPath(path);
            break;
        }
        }
    }
    // paintEvent() reads underMouse() for the hover background, so entering and leaving must each
    // ask for a repaint; without it the background would appear or vanish only at the next
    // unrelated paint.
    void enterEvent(QEnterEvent* e) override
    {
        QAbstractButton::enterEvent(e);
        update();
    }
    void leaveEvent(QEvent* e) override
    {
        QAbstractButton::leaveEvent(e);
        update();
    }

private:
    RuleIcon icon_;
};

// The bucket's label in its colour on a light tint of it.
class BucketChip : public QLabel {
public:
    // The colour is kept in color_ because paintEvent() derives the tint from it. The content
    // margins make room for the tint around the text, and the Fixed policy stops the header row
    // from stretching the chip.
    explicit BucketChip(const QString& bucket, QWidget* parent = nullptr) : QLabel(permissionBucketLabel(bucket), parent)
    {
        setTextFormat(Qt::PlainText);
        setObjectName(QStringLiteral("permissionBucketChip"));
        color_ = permissionBucketColor(bucket);
        QFont f = SettingsTypography::font(SettingsTextRole::labelMedium, font());
        f.setWeight(QFont::DemiBold);
        setFont(f);
        QPalette pal = palette();
        pal.setColor(QPalette::WindowText, color_);
        setPalette(pal);
        setContentsMargins(8, 2, 8, 2);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent* e) override
    {
        {
            // The surrounding block destroys this painter before QLabel::paintEvent() opens its
            // own, since Qt allows one active painter per widget. The tint is drawn first so that
            // the text lies on top of it.
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            QColor tint = color_;
            tint.setAlphaF(0.12);
            p.setPen(Qt::NoPen);
            p.setBrush(tint);
            p.drawRoundedRect(rect(), 6, 6);
        }
        QLabel::paintEvent(e);
    }

private:
    QColor color_;
};

// One line with an optional warning triangle, the rule text and the hover buttons, and below it
// the notice that explains the warning. The notice pointer is read only during construction, so it
// need not outlive the call.
class RuleRow : public QWidget {
public:
    RuleRow(const PermissionRule& rule, const UnreachableRule* notice, std::function<void()> onEdit, std::function<void()> onRemove,
            QWidget* parent = nullptr)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("permissionRuleRow"));
        // shownRules() finds rows by this object name and reads the full text from this property,
        // so both must be changed together with it.
        setProperty("ruleText", permissionRuleText(rule));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 6, 0, 6);
        column->setSpacing(4);
        auto* line = new QHBoxLayout;
        line->setSpacing(6);
        if (notice) {
            // Red marks a rule shadowed by a deny rule, amber any other kind of shadowing. The
            // notice below makes the same choice between error and warning, so keep the two
            // conditions alike.
            const QColor color = QColor::fromRgba(notice->shadowType == ShadowType::deny ? 0xFFEF4444 : 0xFFF59E0B);
            auto* warn = new AppGlyphView(AppGlyph::warningTriangle, 16, color, this);
            warn->setObjectName(QStringLiteral("permissionRuleWarning"));
            line->addWidget(warn);
        }
        auto* text = new AppElidedLabel(this);
        text->setObjectName(QStringLiteral("permissionRuleText"));
        text->setFont(ruleMonoFont(SettingsTypography::font(SettingsTextRole::bodyMedium, font())));
        text->setText(permissionRuleText(rule));
        line->addWidget(text, 1);
        // With neither callback the row is read-only and gets no button area at all, which leaves
        // the whole width to the rule text.
        if (onEdit || onRemove) {
            auto* actions = new PermissionHoverActions(this, this);
            auto* buttons = new QHBoxLayout(actions);
            buttons->setContentsMargins(0, 0, 0, 0);
            buttons->setSpacing(2);
            if (onEdit) {
                auto* edit = new RuleIconButton(RuleIcon::pencil, I(QStringLiteral("Edit")), onEdit, actions);
                edit->setObjectName(QStringLiteral("permissionRuleEdit"));
                buttons->addWidget(edit);
            }
            if (onRemove) {
                auto* remove = new RuleIconButton(RuleIcon::cross, I(QStringLiteral("Remove")), onRemove, actions);
                remove->setObjectName(QStringLiteral("permissionRuleRemove"));
                buttons->addWidget(remove);
            }
            line->addWidget(actions);
        }
        column->addLayout(line);
        if (notice) {
            auto* n = new SettingsNotice(permissionNoticeText(*notice),
                                         notice->shadowType == ShadowType::deny ? SettingsNoticeKind::error : SettingsNoticeKind::warning, this);
            n->setObjectName(QStringLiteral("permissionRuleNotice"));
            column->addWidget(n);
        }
    }
};

// Shows one directory with a badge for its origin. Every row but the first draws the divider above
// itself, so the list needs no separate divider handling and ends without a line.
class DirectoryRow : public QWidget {
public:
    DirectoryRow(const QString& badge, const QString& path, bool removable, bool first, std::function<void(const QString&)> onRemove,
                 QWidget* parent = nullptr)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("permissionDirectoryRow"));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        if (!first)
            column->addWidget(ruleDivider());
        auto* line = new QHBoxLayout;
        line->setContentsMargins(0, 8, 0, 8);
        line->setSpacing(10);
        auto* chip = ruleGreyLabel(badge, this);
        chip->setObjectName(QStringLiteral("permissionDirectoryBadge"));
        chip->setAlignment(Qt::AlignCenter);
        // The same width for every badge makes the paths of all rows start at the same x, whatever
        // the length of the translated badge.
        chip->setFixedWidth(84);
        chip->setAutoFillBackground(true);
        QPalette pal = chip->palette();
        pal.setColor(QPalette::Window, QColor::fromRgba(0xFFF1F5F9));
        chip->setPalette(pal);
        line->addWidget(chip);
        auto* text = new AppElidedLabel(this);
        text->setObjectName(QStringLiteral("permissionDirectoryPath"));
        text->setFont(ruleMonoFont(SettingsTypography::font(SettingsTextRole::bodyMedium, font())));
        text->setText(path);
        line->addWidget(text, 1);
        if (removable) {
            auto* actions = new PermissionHoverActions(this, this);
            auto* buttons = new QHBoxLayout(actions);
            buttons->setContentsMargins(0, 0, 0, 0);
            // The path is captured by value, since the button has to name its directory long after
            // the constructor's arguments are gone.
            auto* remove = new RuleIconButton(RuleIcon::cross, I(QStringLiteral("Remove")), [onRemove, path] {
                if (onRemove)
                    onRemove(path);
            }, actions);
            remove->setObjectName(QStringLiteral("permissionDirectoryRemove"));
            buttons->addWidget(remove);
            line->addWidget(actions);
        }
        column->addLayout(line);
    }
};

} // namespace

// This one form is used for display, for searching, for the notice keys and as the initial text of
// the editor, so a change to it affects all four.
QString permissionRuleText(const PermissionRule& rule)
{
    return QString::fromStdString(permissionRuleValueToString(rule));
}

// Both the filling of the notice map and the lookup in fillCards() build their key here. A key
// made any other way would miss, and the row would silently show no warning.
QString permissionNoticeKey(PermissionRuleLayer layer, const PermissionRule& rule)
{
    return permissionRuleLayerName(layer) + QLatin1Char('|') + permissionRuleText(rule);
}

PermissionNoticeMap permissionNoticeMap(const std::vector<UnreachableRule>& entries)
{
    PermissionNoticeMap out;
    for (const UnreachableRule& e : entries)
        out.insert(permissionNoticeKey(e.rule.layer, e.rule.rule), e);
    return out;
}

// The comparison is exact and in lower case. An unknown bucket is shown under its raw name, and
// permissionBucketColor() gives it a neutral grey, so neither function fails on one.
QString permissionBucketLabel(const QString& bucket)
{
    if (bucket == QLatin1String("allow"))
        return I(QStringLiteral("Allow"));
    if (bucket == QLatin1String("ask"))
        return I(QStringLiteral("Ask"));
    if (bucket == QLatin1String("deny"))
        return I(QStringLiteral("Deny"));
    return bucket;
}

QColor permissionBucketColor(const QString& bucket)
{
    if (bucket == QLatin1String("allow"))
        return QColor::fromRgba(0xFF22C55E);
    if (bucket == QLatin1String("ask"))
        return QColor::fromRgba(0xFFF59E0B);
    if (bucket == QLatin1String("deny"))
        return QColor::fromRgba(0xFFEF4444);
    return QColor::fromRgba(0xFF475569);
}

// The template adds a full stop after the reason and nothing after the fix, so a reason that
// already ends in a full stop would show two.
QString permissionNoticeText(const UnreachableRule& notice)
{
    return I(QStringLiteral("{reason}. {fix}"), {{QStringLiteral("reason"), notice.reason}, {QStringLiteral("fix"), notice.fix}});
}

// ---- hover actions ----

PermissionHoverActions::PermissionHoverActions(QWidget* row, QWidget* parent) : QWidget(parent)
{
    // The buttons are made invisible by opacity, not hidden, so they keep their place in the row's
    // layout and the rule text does not change width on hover. They start at opacity 0 and
    // transparent to the mouse, so an unseen button cannot be clicked.
    setObjectName(QStringLiteral("permissionHoverActions"));
    effect_ = new QGraphicsOpacityEffect(this);
    effect_->setOpacity(0);
    setGraphicsEffect(effect_);
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    animation_ = new QVariantAnimation(this);
    animation_->setDuration(120);
    // The running value is stored so that a fade which is reversed halfway can start from what is
    // on screen.
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        opacity_ = v.toDouble();
        effect_->setOpacity(opacity_);
    });
    watch(row);
}

// WA_Hover makes Qt send HoverEnter and HoverLeave to the row, and the event filter lets this
// widget see them without the row knowing about it. A null row is ignored.
void PermissionHoverActions::watch(QWidget* row)
{
    if (!row)
        return;
    row->setAttribute(Qt::WA_Hover, true);
    row->installEventFilter(this);
}

// Only observes: the events still reach the row, as the base class does not consume them. A single
// mouse move can bring both Enter and HoverEnter; the second asks for the same target and is
// dropped in fadeTo().
bool PermissionHoverActions::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Enter || event->type() == QEvent::HoverEnter)
        fadeTo(1);
    else if (event->type() == QEvent::Leave || event->type() == QEvent::HoverLeave)
        fadeTo(0);
    return QWidget::eventFilter(watched, event);
}

// Returns early for an unchanged target so that a repeated event does not restart the fade. Clicks
// are switched with the target, not at the end of the animation, so buttons that are fading out
// already ignore the mouse.
void PermissionHoverActions::fadeTo(double target)
{
    if (target == target_)
        return;
    target_ = target;
    // Hidden buttons take no clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents, target < 0.5);
    // The animation has to be stopped first, because start() does nothing on one that is running.
    // If the mouse leaves at opacity 0.4, the new fade runs from 0.4 to 0 instead of jumping to 1
    // first.
    animation_->stop();
    animation_->setStartValue(opacity_);
    animation_->setEndValue(target);
    animation_->start();
}

// ---- rules group ----

PermissionRulesGroup::PermissionRulesGroup(PermissionRulesGroupOptions options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), query_(options_.query ? options_.query : std::make_shared<QString>())
{
    // query_ is shared with the caller when options.query is set, so the search text can outlive
    // this widget and be handed to the next one; otherwise the group makes its own. The
    // initialiser reads options_, since the parameter has been moved from.
    setObjectName(QStringLiteral("permissionRulesGroup"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto* header = new QHBoxLayout;
    auto* title = plainLabel(options_.title, this);
    title->setTextFormat(Qt::PlainText);
    title->setObjectName(QStringLiteral("permissionRulesTitle"));
    QFont tf = SettingsTypography::font(SettingsTextRole::titleSmall, title->font());
    tf.setWeight(QFont::DemiBold);
    title->setFont(tf);
    header->addWidget(title, 1);
    if (options_.onAdd) {
        add_ = new AppActionButton(I(QStringLiteral("Add")), AppActionKind::secondary, this);
        add_->setObjectName(QStringLiteral("permissionRulesAdd"));
        add_->onPressed(options_.onAdd);
        header->addWidget(add_);
    }
    column->addLayout(header);

    // The search field is built from the stored query, so a group that is rebuilt with the same
    // shared string shows the text by which its cards are filtered.
    if (options_.searchable && !options_.rules.isEmpty()) {
        AppTextFieldOptions fo;
        fo.hint = I(QStringLiteral("Search rules (tool name / content)"));
        fo.initialValue = *query_;
        search_ = new AppTextField(fo, this);
        search_->setObjectName(QStringLiteral("permissionRulesSearch"));
        // The query and the cards are reset here directly, so the filter is cleared whether or not
        // setText() reports a change.
        auto* clear = new RuleIconButton(RuleIcon::cross, I(QStringLiteral("Clear")), [this] {
            search_->setText(QString());
            *query_ = QString();
            fillCards();
        });
        clear->setObjectName(QStringLiteral("permissionRulesSearchClear"));
        clear->setVisible(!query_->isEmpty());
        search_->setTrailing(clear);
        // The query is stored trimmed and in lower case, as matches() expects: typing " Bash "
        // stores "bash".
        connect(search_, &AppTextField::changed, this, [this, clear](const QString& text) {
            *query_ = text.trimmed().toLower();
            clear->setVisible(!query_->isEmpty());
            fillCards();
        });
        column->addWidget(search_);
    }

    // The cards have a container of their own so that fillCards() can replace them without
    // touching the search field, which must survive while the user is typing in it.
    cards_ = new QWidget(this);
    auto* cardColumn = new QVBoxLayout(cards_);
    cardColumn->setContentsMargins(0, 0, 0, 0);
    cardColumn->setSpacing(10);
    column->addWidget(cards_);

    // This text is for a group that has no rules. A search without hits shows no cards and not
    // this label.
    if (options_.rules.isEmpty()) {
        auto* empty = ruleGreyLabel(options_.emptyText, this);
        empty->setObjectName(QStringLiteral("permissionRulesEmpty"));
        column->addWidget(empty);
    }
    fillCards();
}

// Only the rule text is lowered here, so the query must already be in lower case: "bash(" finds
// Bash(ls:*), while "Bash(" would find nothing. An empty query matches every rule.
bool PermissionRulesGroup::matches(const PermissionRule& rule, const QString& query)
{
    return query.isEmpty() || permissionRuleText(rule).toLower().contains(query);
}

QStringList PermissionRulesGroup::shownRules() const
{
    QStringList out;
    for (QWidget* row : cards_->findChildren<QWidget*>(QStringLiteral("permissionRuleRow")))
        out << row->property("ruleText").toString();
    return out;
}

// Throws away the cards and builds them again from options_.rules and the current query. The cast
// relies on the constructor having given cards_ a QVBoxLayout before the first call.
void PermissionRulesGroup::fillCards()
{
    auto* column = static_cast<QVBoxLayout*>(cards_->layout());
    while (QLayoutItem* item = column->takeAt(0)) {
        // Deleting a layout item does not delete its widget, so the card is disposed of
        // separately. deleteLater() waits for the event loop, and hide() takes the old card off
        // the screen until then.
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // onRemove alone decides whether the group is editable. Without it the rows get no buttons,
    // even if onEdit is set.
    const bool editable = static_cast<bool>(options_.onRemove);
    for (const char* b : kRuleBuckets) {
        const QString bucket = QString::fromLatin1(b);
        const std::vector<PermissionRule>& all =
            bucket == QLatin1String("allow") ? options_.rules.allow : bucket == QLatin1String("ask") ? options_.rules.ask : options_.rules.deny;
        std::vector<PermissionRule> kept;
        for (const PermissionRule& r : all)
            if (matches(r, *query_))
                kept.push_back(r);
        // A bucket that is empty, or has no hits for the query, gets no card, not even a header.
        if (kept.empty())
            continue;
        auto* body = new QWidget;
        auto* rows = new QVBoxLayout(body);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(0);
        auto* head = new QHBoxLayout;
        head->setSpacing(8);
        head->addWidget(new BucketChip(bucket, body));
        // Counts the whole bucket, not the hits: with five allow rules of which two match the
        // search, the header still says 5 rules above two rows.
        auto* count = ruleGreyLabel(ICount(all.size(), QStringLiteral("1 rule"), QStringLiteral("{count} rules")), body);
        count->setObjectName(QStringLiteral("permissionBucketCount"));
        head->addWidget(count, 1);
        rows->addLayout(head);
        rows->addSpacing(4);
        bool first = true;
        for (const PermissionRule& r : kept) {
            if (!first)
                rows->addWidget(ruleDivider());
            first = false;
            // The notice belongs to the pair of this group's layer and the rule. The row receives
            // a pointer into the map, or null when the rule has no notice.
            const auto found = options_.unreachable.constFind(permissionNoticeKey(options_.layer, r));
            std::function<void()> edit, remove;
            if (editable) {
                // Rule and bucket are copied into the callbacks because kept is gone after this
                // pass of the loop, while the buttons live on. The bucket tells the owner which
                // list the rule was taken from.
                remove = [cb = options_.onRemove, r, bucket] { cb(r, bucket); };
                if (options_.onEdit)
                    edit = [cb = options_.onEdit, r, bucket] { cb(r, bucket); };
            }
            rows->addWidget(new RuleRow(r, found == options_.unreachable.constEnd() ? nullptr : &*found, edit, remove, body));
        }
        auto* card = new SettingsCard(body, 14);
        card->setObjectName(QStringLiteral("permissionBucketCard_") + bucket);
        column->addWidget(card);
    }
}

// ---- editor dialog ----

QString PermissionRuleEditorDialog::ruleHelp()
{
    // Tool names are filled in through placeholders so that a translation cannot alter what has to
    // be typed literally: {bash}(ls:*) is shown as Bash(ls:*) in every language.
    return I(QStringLiteral("Write the rule exactly like the examples below; the format is toolName(content):\n\nTool name only, no "
                            "parentheses — every use of that tool is handled this way:\n  {fileRead}\n\nA few examples with content:\n  "
                            "{bash}(ls:*) —— every command starting with ls; * stands for anything after it\n  {bash}(git status) —— "
                            "matches this one exact command\n  {fileRead}(/Users/your-name/Documents/**) —— only files in that folder; ** "
                            "means any depth\n  {webFetch}(domain:docs.example.com) —— only fetches from this site\n\nIf you don't know "
                            "the tool name, try the task once in chat and check which tool the dialog names.\n\nWhen unsure, pick "
                            "\"Ask\": try it once, see what it wants to do, then come back and switch to \"Allow\"."),
             {{QStringLiteral("fileRead"), QStringLiteral("Read")},
              {QStringLiteral("bash"), QStringLiteral("Bash")},
              {QStringLiteral("webFetch"), QStringLiteral("WebFetch")}});
}

// The returned object becomes a child of the dialog's route in the constructor, so the caller must
// not delete it, nor keep the pointer beyond the life of the route.
PermissionRuleEditorDialog* PermissionRuleEditorDialog::open(QWidget* context, PermissionRuleEditorOptions options)
{
    return new PermissionRuleEditorDialog(context, std::move(options));
}

PermissionRuleEditorDialog::PermissionRuleEditorDialog(QWidget* context, PermissionRuleEditorOptions options) : options_(std::move(options))
{
    // A rule in the options means editing: it fills the field and changes the title and the button
    // to Edit rule and Save. A missing bucket starts as allow. The context must not be null, as
    // its window hosts the dialog.
    const bool isEdit = options_.rule.has_value();
    bucket_ = options_.bucket.value_or(QStringLiteral("allow"));

    auto* heading = new QWidget;
    auto* headRow = new QHBoxLayout(heading);
    headRow->setContentsMargins(0, 0, 0, 0);
    auto* headText = new QVBoxLayout;
    headText->setSpacing(2);
    auto* title = plainLabel(isEdit ? I(QStringLiteral("Edit rule")) : I(QStringLiteral("Add rule")), heading);
    title->setObjectName(QStringLiteral("permissionRuleDialogTitle"));
    QFont tf = SettingsTypography::font(SettingsTextRole::titleMedium, title->font());
    tf.setWeight(QFont::DemiBold);
    title->setFont(tf);
    headText->addWidget(title);
    auto* scope = ruleGreyLabel(I(QStringLiteral("Applies to: {scope}"), {{QStringLiteral("scope"), options_.scope}}), heading);
    scope->setObjectName(QStringLiteral("permissionRuleDialogScope"));
    headText->addWidget(scope);
    headRow->addLayout(headText, 1);
    headRow->addWidget(new AppHelpIcon(ruleHelp(), 18, {}, heading), 0, Qt::AlignTop);

    AppSelect::Options so;
    so.value = bucket_;
    so.options = {{QStringLiteral("allow"), I(QStringLiteral("Allow"))},
                  {QStringLiteral("ask"), I(QStringLiteral("Ask"))},
                  {QStringLiteral("deny"), I(QStringLiteral("Deny"))}};
    so.label = I(QStringLiteral("Action"));
    so.appearance = AppSelectAppearance::outlined;
    bucketSelect_ = new AppSelect(so);
    bucketSelect_->setObjectName(QStringLiteral("permissionRuleBucket"));
    // An invalid value carries no choice, so the last bucket stays in force.
    connect(bucketSelect_, &AppSelect::changed, this, [this](const QVariant& v) {
        if (v.isValid())
            setBucket(v.toString());
    });

    AppTextFieldOptions fo;
    fo.label = I(QStringLiteral("Rule"));
    fo.hint = I(QStringLiteral("e.g. {bash}(ls:*) or {fileRead}"), {{QStringLiteral("bash"), QStringLiteral("Bash")}, {QStringLiteral("fileRead"), QStringLiteral("Read")}});
    fo.initialValue = isEdit ? permissionRuleText(*options_.rule) : QString();
    fo.maxLines = 3;
    fo.textInputAction = AppTextInputAction::done;
    field_ = new AppTextField(fo);
    field_->setObjectName(QStringLiteral("permissionRuleField"));
    connect(field_, &AppTextField::submitted, this, [this](const QString&) { submit(); });

    cancel_ = new AppActionButton(I(QStringLiteral("Cancel")), AppActionKind::secondary);
    cancel_->setObjectName(QStringLiteral("permissionRuleCancel"));
    submit_ = new AppActionButton(isEdit ? I(QStringLiteral("Save")) : I(QStringLiteral("Add")), AppActionKind::primary);
    submit_->setObjectName(QStringLiteral("permissionRuleSubmit"));

    AppDialogShell::Options shellOptions;
    shellOptions.titleView = heading;
    shellOptions.children = {bucketSelect_, field_};
    shellOptions.actions = {cancel_, submit_};
    shellOptions.width = 560;
    shellOptions.maxHeight = 620;
    route_ = new AppDialogRoute(context->window(), new AppDialogShell(shellOptions));
    // Ties this object to the route, so that the controller of the dialog is destroyed together
    // with the widgets it points to.
    setParent(route_);
    keepTypedText(route_, permissionRuleText_);
    cancel_->onPressed([this] {
        if (route_)
            route_->close();
    });
    submit_->onPressed([this] { submit(); });
    route_->show();
    field_->focusInput();
}

// Sets the stored bucket and the select together, so a call from code shows in the dialog just as
// a choice by the user reaches bucket_.
void PermissionRuleEditorDialog::setBucket(const QString& bucket)
{
    bucket_ = bucket;
    bucketSelect_->setValue(bucket);
}

// Reached from both the button and the field's submitted signal. Empty text and a save in progress
// are ignored.
void PermissionRuleEditorDialog::submit()
{
    const QString text = field_->text().trimmed();
    if (text.isEmpty() || saving_)
        return;
    const PermissionRule rule = permissionRuleValueFromString(text.toStdString());
    // Set before the task is spawned, so a second press of Enter finds it and does not save twice.
    // The bucket is copied at this moment, so changing the select during the save does not affect
    // it.
    saving_ = true;
    sync();
    scope_.spawn([this, rule, bucket = bucket_] { return runSubmit(rule, bucket); }, "permission rule save");
}

// The parameters are taken by value so that the coroutine frame owns them across the awaits;
// references could outlive what they point to.
Task<void> PermissionRuleEditorDialog::runSubmit(PermissionRule rule, QString bucket)
{
    co_await scope_.enter();
    // The overlay is fetched while the dialog is still there. QPointer turns null if the overlay
    // is destroyed during the save, which is checked before the toast.
    QPointer<QWidget> overlay = AppToast::captureOverlay(route_);
    std::optional<QString> failure;
    try {
        co_await options_.onSubmit(rule, bucket);
    } catch (const CancelledError&) {
        // Cancellation is not a failed save, so it is passed on and no toast is shown. This
        // handler has to stand before the general one, which would otherwise catch it.
        throw;
    } catch (...) {
        failure = shownFailureText(std::current_exception());
    }
    // Cancel stays usable during a save, so the dialog may have been closed by now; then there are
    // no controls left to update.
    if (!route_)
        co_return;
    if (!failure) {
        // The true result tells a saved rule from a cancelled dialog, which closes without a
        // value. saving_ stays set, so nothing can be submitted while the dialog closes.
        route_->close(QVariant(true));
        co_return;
    }
    // After a failure the field is enabled again with the typed rule still in it, so the user can
    // correct it or retry.
    saving_ = false;
    sync();
    if (overlay)
        AppToast::showOnOverlay(overlay, I(QStringLiteral("Save failed: {error}"), {{QStringLiteral("error"), *failure}}),
                                {.type = AppToastType::warning});
}

// Carries saving_ over to the controls; it has to be called after each change of the flag, or the
// field stays locked or the button keeps loading.
void PermissionRuleEditorDialog::sync()
{
    field_->setFieldEnabled(!saving_);
    submit_->setLoading(saving_);
}

// ---- directories card ----

PermissionDirectoriesCard::PermissionDirectoriesCard(const QString& root, const QStringList& directories, const QSet<QString>& sessionDirectories,
                                                     std::function<void(const QString&)> onRemove, QWidget* parent)
    : QWidget(parent)
{
    // Lists the root first, then the extra directories in the order given, then those of the
    // session. Only the extra ones can be removed, so the other rows get an empty callback.
    setObjectName(QStringLiteral("permissionDirectoriesCard"));
    auto* body = new QWidget;
    auto* rows = new QVBoxLayout(body);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    rows->addWidget(new DirectoryRow(I(QStringLiteral("Root")), root.isEmpty() ? I(QStringLiteral("(not set)")) : root, false, true, {}, body));
    for (const QString& d : directories)
        rows->addWidget(new DirectoryRow(I(QStringLiteral("Extra")), d, true, false, onRemove, body));
    // QSet has no defined order, so the paths are sorted; otherwise the rows could change places
    // from one build of the card to the next.
    QStringList session(sessionDirectories.begin(), sessionDirectories.end());
    session.sort();
    for (const QString& d : session)
        rows->addWidget(new DirectoryRow(I(QStringLiteral("This session")), d, false, false, {}, body));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new SettingsCard(body, 14));
}

} // namespace tallisk
