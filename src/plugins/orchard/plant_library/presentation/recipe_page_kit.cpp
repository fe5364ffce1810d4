/*
 * Holds the widgets and helpers that the recipe and bundle pages share, so that they look and
 * behave alike. A page first builds its frame with a scroll area, then swaps that area's content
 * between a message, a spinner and one lasting row list. Provider helpers read the signed-in user
 * and refresh the community lists, and work that must outlast a page runs in a scope tied to the
 * state container. Publishing passes through one confirmation, whatever page asks for it.
 */
#include "plugins/orchard/plant_library/presentation/recipe_page_kit.h"

#include "app/components/app_colors.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_row_list_model.h"
#include "app/components/app_row_list_view.h"
#include "app/components/spinner_glyph.h"
#include "app/state/auth/auth_providers.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/shared/presentation/domain_page_frame.h"
#include "utils/state/provider.h"
#include "utils/state/state_container.h"
#include "utils/i18n/i18n.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// One scope per container, made on first read. The dispose callback holds its own shared pointer,
// so the scope still exists when it is cancelled.
const Provider<std::shared_ptr<TaskScope>> recipePagesWorkProvider(QStringLiteral("recipePagesWorkProvider"), [](StateContainer& c) {
    auto scope = std::make_shared<TaskScope>();
    c.onDispose([scope] { scope->cancel(); });
    return scope;
});

// The template has two slots: %1 takes the normal look and %2 the disabled one, both filled by a
// single arg call. The last look, textRed, leaves the switch and is built by the final return, so
// a style comes back on every path; a new look needs its own case or it turns out red.
QString styleOf(recipe_ui::ButtonLook look)
{
    using L = recipe_ui::ButtonLook;
    const QString base = QStringLiteral("QPushButton { border-radius: 10px; padding: 8px 14px; font-size: 13px; %1 } QPushButton:disabled { %2 }");
    switch (look) {
    case L::filledGreen:
        return base.arg(QStringLiteral("background: #22C55E; color: white; border: none; font-weight: 600;"), QStringLiteral("background: #BBF7D0; color: white;"));
    case L::filledGrey:
        return base.arg(QStringLiteral("background: #CBD5E1; color: white; border: none;"), QStringLiteral("background: #E2E8F0; color: #64748B;"));
    case L::filledAmber:
        return base.arg(QStringLiteral("background: #F59E0B; color: white; border: none; font-weight: 600;"), QStringLiteral("background: #E2E8F0; color: #94A3B8;"));
    case L::outlinedGreen:
        return base.arg(QStringLiteral("background: white; color: #16A34A; border: 1px solid #16A34A;"), QStringLiteral("color: #94A3B8; border-color: #CBD5E1;"));
    case L::outlinedRed:
        return base.arg(QStringLiteral("background: white; color: #EF4444; border: 1px solid #EF4444;"), QStringLiteral("color: #94A3B8; border-color: #CBD5E1;"));
    case L::outlinedBlue:
        return base.arg(QStringLiteral("background: white; color: #3B82F6; border: 1px solid #3B82F6;"), QStringLiteral("color: #94A3B8; border-color: #CBD5E1;"));
    case L::outlined:
        return base.arg(QStringLiteral("background: white; color: #0F172A; border: 1px solid #CBD5E1;"), QStringLiteral("color: #94A3B8;"));
    case L::text:
        return base.arg(QStringLiteral("background: transparent; color: #334155; border: none;"), QStringLiteral("color: #94A3B8;"));
    case L::textGreen:
        return base.arg(QStringLiteral("background: transparent; color: #16A34A; border: none; font-weight: 600;"), QStringLiteral("color: #94A3B8;"));
    case L::textRed:
        break;
    }
    return base.arg(QStringLiteral("background: transparent; color: #EF4444; border: none;"), QStringLiteral("color: #94A3B8;"));
}

} // namespace

namespace recipe_ui {

// The detail text and the dialog's title differ for a recipe and a bundle; the buttons are the
// same. The caller must await the answer and publish on true alone.
Task<bool> confirmPublishing(QWidget* context, PublishedKind kind)
{
    const bool bundle = kind == PublishedKind::bundle;
    AppConfirmDialog::Options o;
    o.detail = bundle ? I(QStringLiteral("Publishing cannot be undone: once published, this growing protocol can no longer be edited or deleted; to change it, clone it into a new protocol first."))
                      : I(QStringLiteral("Publishing cannot be undone: once published, this recipe can no longer be edited or deleted; to change it, clone it into a new draft first."));
    o.cancelLabel = I(QStringLiteral("Cancel"));
    auto asking = AppConfirmDialog::show(context, I(QStringLiteral("Confirm")),
                                         bundle ? I(QStringLiteral("Publish growing protocol to the community")) : I(QStringLiteral("Publish recipe to the community")), o);
    // An empty answer means the dialog went away without a choice, which counts as no.
    const std::optional<ConfirmResult> answer = co_await std::move(asking);
    co_return answer && answer->confirmed;
}

QString whole(double v)
{
    // Rounds instead of cutting off: 12.6 gives "13".
    return QString::number(v, 'f', 0);
}

QString oneDecimal(double v)
{
    // Keeps the decimal for whole numbers too: 24 gives "24.0", and 4.26 gives "4.3".
    return QString::number(v, 'f', 1);
}

std::optional<QString> signedInUser(StateContainer& c)
{
    // A failed read is turned into "nobody signed in", so callers need no handling of their own
    // but cannot tell the two apart.
    try {
        return c.read(currentUserIdProvider).value();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QPushButton* button(const QString& text, ButtonLook look, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(styleOf(look));
    // Without this, a button inside a dialog could become the one that the Enter key presses.
    b->setAutoDefault(false);
    return b;
}

void setBusyLook(QPushButton* button, bool busy, const QString& idleText)
{
    // The spinner is found again by its object name among the direct children, so repeated calls
    // reuse one spinner instead of stacking new ones. A button that has never been busy gets none.
    auto* spinner = button->findChild<SpinnerGlyph*>(QStringLiteral("buttonSpinner"), Qt::FindDirectChildrenOnly);
    if (busy && !spinner) {
        spinner = new SpinnerGlyph(16, Qt::white, button);
        spinner->setObjectName(QStringLiteral("buttonSpinner"));
    }
    if (spinner) {
        spinner->setVisible(busy);
        // Centres the 16 pixel spinner in the button's present size: a button 100 wide puts it at
        // x = 42.
        spinner->move((button->width() - 16) / 2, (button->height() - 16) / 2);
    }
    // The size is taken before the text is cleared; otherwise the empty button would shrink under
    // its spinner and the row would jump.
    const QSize kept = button->size();
    button->setText(busy ? QString() : idleText);
    if (busy)
        button->setMinimumSize(kept);
}

PageParts buildPage(QWidget* page, const QString& title, std::function<void()> onBack)
{
    PageParts parts;
    const DomainPageFrame frame = buildDomainPageFrame(page, AppColors::surface);
    // The page is the connection's context, so the callback cannot run once the page has gone. An
    // empty onBack is allowed and makes the arrow do nothing.
    QObject::connect(frame.back, &QAbstractButton::clicked, page, [onBack] {
        if (onBack)
            onBack();
    });
    parts.title = pest_ui::label(title, 20, QStringLiteral("#0F172A"), frame.bar, true);
    parts.title->setObjectName(QStringLiteral("pageTitle"));
    frame.barRow->addWidget(parts.title);
    // The stretch after the title is what pushes later actions to the right.
    frame.barRow->addStretch();
    parts.actions = frame.barRow;
    frame.bar->setStyleSheet(QStringLiteral("background: white; border-bottom: 1px solid #E2E8F0;"));
    frame.column->addWidget(frame.bar);
    parts.bar = frame.bar;
    parts.column = frame.column;
    parts.scroll = new QScrollArea(page);
    parts.scroll->setObjectName(QStringLiteral("pageScroll"));
    parts.scroll->setFrameShape(QFrame::NoFrame);
    // The body follows the viewport's width, so word-wrapped labels wrap to the page. With the
    // horizontal bar off, wider content cannot be scrolled to.
    parts.scroll->setWidgetResizable(true);
    parts.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return parts;
}

QLabel* centred(const QString& text, const QString& color, bool selectable)
{
    QLabel* l = pest_ui::label(text, 14, color);
    l->setObjectName(QStringLiteral("centredMessage"));
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    if (selectable)
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

// The box is made without a parent; whoever places it takes ownership, as a scroll area does in
// showListBody.
QWidget* loadingBody()
{
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("loadingBody"));
    auto* column = new QVBoxLayout(box);
    column->addStretch();
    column->addWidget(new SpinnerGlyph(28, QColor(0x22, 0xC5, 0x5E), box), 0, Qt::AlignCenter);
    column->addStretch();
    return box;
}

// The scope belongs to the container, so the reference must not be kept beyond the container's
// life.
TaskScope& containerWork(StateContainer& c)
{
    return *c.read(recipePagesWorkProvider);
}

QWidget* scopeSegments(int current, std::function<void(int)> onPick, QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("scopeSegments"));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    const QStringList labels{I(QStringLiteral("👥 Community")), I(QStringLiteral("👤 Mine"))};
    for (int i = 0; i < 2; ++i) {
        auto* b = new QPushButton(labels[i], box);
        b->setObjectName(i == 0 ? QStringLiteral("segmentCommunity") : QStringLiteral("segmentMine"));
        b->setCheckable(true);
        b->setChecked(i == current);
        b->setCursor(Qt::PointingHandCursor);
        const QString radius = i == 0 ? QStringLiteral("border-top-left-radius: 14px; border-bottom-left-radius: 14px;")
                                      : QStringLiteral("border-top-right-radius: 14px; border-bottom-right-radius: 14px;");
        b->setStyleSheet(QStringLiteral("QPushButton { padding: 4px 14px; font-size: 12px; border: 1px solid #CBD5E1; background: white; color: #334155; %1 }"
                                        "QPushButton:checked { background: #DCFCE7; color: #166534; border-color: #86EFAC; }")
                             .arg(radius));
        // setChecked above does not emit clicked, so marking the current segment never calls
        // onPick while the row is being built.
        QObject::connect(b, &QPushButton::clicked, box, [onPick, i] { onPick(i); });
        row->addWidget(b);
    }
    return box;
}

// Every community list of the kind, whatever key it was read with.
void invalidateCommunityRecipes(StateContainer& c, RecipeKind kind)
{
    // The families have different types, hence the generic lambda. Going through the live keys
    // refreshes the lists already read, without building others.
    auto all = [&c](const auto& family) {
        for (const auto& key : family.liveKeys())
            c.invalidate(family(key));
    };
    switch (kind) {
    case RecipeKind::soil:
        all(soilRecipesProvider);
        break;
    case RecipeKind::feeding:
        all(feedingRecipesProvider);
        break;
    case RecipeKind::pruning:
        all(pruningRecipesProvider);
        break;
    case RecipeKind::repot:
        all(repotRecipesProvider);
        break;
    }
}

void showListBody(QScrollArea* scroll, AppRowListView* list, QWidget* body)
{
    // QScrollArea deletes its old widget when it gets a new one. The list is therefore taken out
    // first, and parked under the scroll area's parent so that it still has an owner and can be
    // shown again.
    if (scroll->widget() == list) {
        scroll->takeWidget();
        list->hide();
        list->setParent(scroll->parentWidget());
    }
    if (body) {
        scroll->setWidget(body);
        return;
    }
    // This deletes the body shown before, so pointers to it are dead from here on.
    scroll->setWidget(list);
    // The list was hidden when it was parked, and a scroll area does not show a widget it is
    // given.
    list->show();
}

void showListLines(QScrollArea* scroll, AppRowListView* list, std::vector<AppListRow> lines)
{
    // Read before anything changes: it tells the model whether it refills a list already on show,
    // and it spares that list being taken out and put back.
    const bool shown = scroll->widget() == list;
    list->rowModel()->setSource(appListPages([lines = std::move(lines)] { return lines; }), shown);
    if (!shown)
        showListBody(scroll, list, nullptr);
}

} // namespace recipe_ui

} // namespace tallisk
