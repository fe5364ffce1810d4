/*
 * Builds two list pages of protocol bundles: one for a single tree, switching between the
 * community's bundles and the user's own, the other for the user's own with editing and draft
 * deletion. In both, rebuild() turns the provider's loading, error, empty or filled state into a
 * body widget or list lines, and a watch on the provider runs it again on a change. Edits are not
 * patched into the lists; the code invalidates the provider and lets the list be read again.
 * Anything that has to wait runs as a task in the page's own scope.
 */
#include "plugins/orchard/plant_library/presentation/protocol_bundle_pages.h"

#include "app/components/app_dialogs.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_row_list_model.h"
#include "app/components/app_row_list_view.h"
#include "app/components/app_toast.h"
#include "app/router/app_router.h"
#include "app/state/async_load.h"
#include "app/state/auth/auth_providers.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/protocol_bundle_page_parts.h"
#include "plugins/orchard/plant_library/presentation/recipe_navigation.h"
#include "plugins/orchard/plant_library/presentation/recipe_page_kit.h"
#include "plugins/orchard/plant_library/presentation/recipe_pieces.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/i18n/i18n_composed.h"

#include <QtGui/QKeySequence>
#include <QtGui/QMouseEvent>
#include <QtGui/QShortcut>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using recipe_ui::kGrey;
using recipe_ui::kInk;
using recipe_ui::kRed;
using recipe_ui::oneDecimal;
using recipe_ui::signedInUser;
using recipe_ui::stateOf;
using recipe_ui::whole;
using bundle_page_parts::greyChip;

namespace {

// How long the refresh button stays disabled after a press. The time is fixed and does not follow
// the end of the reload.
constexpr int kRefreshIndicatorMs = 300;

// Reads the user's bundles and puts the latest changed first. The repository pointer is taken by
// value, so the coroutine keeps the repository alive while it waits.
Task<QList<ProtocolBundleEntity>> myBundlesOf(std::shared_ptr<ProtocolBundleRepository> bundles)
{
    auto reading = bundles->myBundles();
    QList<ProtocolBundleEntity> list = co_await std::move(reading);
    // Stable, so bundles with an equal updatedAt keep the order the repository gave them: times 3,
    // 5, 5 become 5, 5, 3 with the two fives still in their first order.
    std::stable_sort(list.begin(), list.end(), [](const ProtocolBundleEntity& a, const ProtocolBundleEntity& b) { return a.updatedAt > b.updatedAt; });
    co_return list;
}

// Each page keeps a list of its own, watched and reloaded only by that page.
const Provider<AsyncNotifier<QList<ProtocolBundleEntity>>> browserMyBundlesProvider(QStringLiteral("browserMyBundlesProvider"), [](StateContainer& c) {
    std::shared_ptr<ProtocolBundleRepository> bundles = c.track(protocolBundleRepositoryProvider);
    // The loader captures the pointer by value because the local is gone once this builder
    // returns.
    return loadAsync<QList<ProtocolBundleEntity>>(c, browserMyBundlesProvider, [bundles] { return myBundlesOf(bundles); });
});

// Runs the same loader as browserMyBundlesProvider but holds its own state, so a change that must
// show on both pages has to invalidate both.
const Provider<AsyncNotifier<QList<ProtocolBundleEntity>>> myBundlesPageProvider(QStringLiteral("myBundlesPageProvider"), [](StateContainer& c) {
    std::shared_ptr<ProtocolBundleRepository> bundles = c.track(protocolBundleRepositoryProvider);
    return loadAsync<QList<ProtocolBundleEntity>>(c, myBundlesPageProvider, [bundles] { return myBundlesOf(bundles); });
});

using BundlesWatch = Watched<AsyncNotifier<QList<ProtocolBundleEntity>>>;

QWidget* emptyState(const QStringList& lines, QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("bundleEmptyState"));
    auto* column = new QVBoxLayout(box);
    column->addStretch();
    for (int i = 0; i < lines.size(); ++i) {
        QLabel* l = pest_ui::label(lines[i], i == 0 ? 44 : i == 1 ? 15 : 12, i == 2 ? kGrey : kInk, box, i == 1);
        l->setAlignment(Qt::AlignCenter);
        l->setObjectName(i == 1 ? QStringLiteral("emptyTitle") : QStringLiteral("emptyLine"));
        column->addWidget(l);
    }
    column->addStretch();
    return box;
}

// Puts the button 24 pixels in from the right and bottom edges. No layout holds the button, so
// this has to be called after each change of the page's size or the button's text. On a page of
// 400 by 800, a button of 120 by 44 gets its top left corner at 256, 732.
void placeFab(QWidget* page, QPushButton* fab)
{
    // Must come first, as the move below works from the width and height set here.
    fab->adjustSize();
    fab->move(page->width() - fab->width() - 24, page->height() - fab->height() - 24);
    // Sibling widgets made after the button stack above it, as the list of MyBundlesPage does at
    // first, so it is lifted to the top again.
    fab->raise();
}

// The button comes back without a position; the page's resizeEvent() places it.
QPushButton* fabButton(const QString& text, QWidget* page)
{
    QPushButton* fab = recipe_ui::button(text, recipe_ui::ButtonLook::filledGreen, page);
    // Appended to the style sheet the look already set; setting the rule alone would drop that
    // look's colours.
    fab->setStyleSheet(fab->styleSheet() + QStringLiteral(" QPushButton { border-radius: 22px; padding: 12px 22px; }"));
    return fab;
}

} // namespace

namespace bundle_page_parts {

QLabel* greyChip(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    // By default QLabel renders a text that looks like markup; a chip has to show it as it stands.
    l->setTextFormat(Qt::PlainText);
    l->setObjectName(QStringLiteral("statChip"));
    l->setStyleSheet(QStringLiteral("QLabel { color: #64748B; background: #F1F5F9; border-radius: 8px; padding: 2px 8px; font-size: 11px; }"));
    return l;
}

} // namespace bundle_page_parts

// ---------------------------------------------------------------------------------------------
// Bundle browser

QStringList ProtocolBundleBrowserPage::tagsFor(const ProtocolBundleEntity& bundle, bool isMine)
{
    // An unpublished bundle gets Draft whatever isMine says, and Mine goes only on published ones.
    // The user's own published and verified bundle gives Mine, Official; somebody else's published
    // but unverified one gives an empty list.
    QStringList out;
    if (bundle.isPublished) {
        if (isMine)
            out << I(QStringLiteral("Mine"));
    } else {
        out << I(QStringLiteral("Draft"));
    }
    if (bundle.isVerified)
        out << I(QStringLiteral("Official"));
    return out;
}

// The container is held by reference and the router as a bare pointer, so both must outlive the
// page.
ProtocolBundleBrowserPage::ProtocolBundleBrowserPage(StateContainer& c, TreeEntity tree, AppRouter* router, QWidget* parent)
    : QWidget(parent), container_(c), tree_(std::move(tree)), router_(router)
{
    setObjectName(QStringLiteral("ProtocolBundleBrowserPage"));
    recipe_ui::PageParts parts = recipe_ui::buildPage(this, I(QStringLiteral("Growing Protocols")), [this] { closePage(router_, this); });
    refreshButton_ = recipe_ui::button(QStringLiteral("⟳"), recipe_ui::ButtonLook::text, parts.bar);
    refreshButton_->setObjectName(QStringLiteral("refreshButton"));
    refreshButton_->setToolTip(I(QStringLiteral("Refresh")));
    connect(refreshButton_, &QAbstractButton::clicked, this, [this] { refresh(); });
    parts.actions->addWidget(refreshButton_);
    QPushButton* mine = recipe_ui::button(QStringLiteral("📁"), recipe_ui::ButtonLook::text, parts.bar);
    mine->setObjectName(QStringLiteral("myBundlesButton"));
    mine->setToolTip(I(QStringLiteral("My Protocols")));
    connect(mine, &QAbstractButton::clicked, this, [this] { openMine(); });
    parts.actions->addWidget(mine);
    // The platform's standard refresh key, F5 on Windows, does the same as the button.
    auto* refreshKey = new QShortcut(QKeySequence::Refresh, this);
    connect(refreshKey, &QShortcut::activated, this, [this] { refresh(); });
    auto* segmentsRow = new QHBoxLayout;
    segmentsRow->setContentsMargins(16, 8, 16, 4);
    // An empty placeholder that holds the place in the row; follow() swaps it for the real
    // segments.
    segments_ = new QWidget(this);
    segmentsRow->addWidget(segments_);
    segmentsRow->addStretch();
    parts.column->addLayout(segmentsRow);
    scroll_ = parts.scroll;
    parts.column->addWidget(scroll_, 1);
    rows_ = new AppRowListModel(this);
    list_ = new AppRowListView(rows_, AppRowCardShape::line, this);
    list_->setObjectName(QStringLiteral("bundleList"));
    list_->hide();
    connect(list_, &AppRowListView::rowActivated, this, [this](const AppListRow& row) {
        // rebuild() puts the bundle's id into row.id, and only that id is handed on, not the
        // entity.
        auto* detail = new ProtocolBundleDetailPage(container_, row.id, tree_, router_);
        tasks_.spawn([router = router_, detail]() -> Task<void> { co_await pushPage(router, detail); }, "open bundle");
    });
    fab_ = fabButton(I(QStringLiteral("⚡ AI draft")), this);
    fab_->setObjectName(QStringLiteral("aiDraftFab"));
    connect(fab_, &QAbstractButton::clicked, this, [this] { aiDraft(); });
    try {
        // The Mine tag depends on who is signed in, so a change of user has to remake the lines
        // even when the list itself is the same. If the watch throws, the page is still built and
        // goes on without it.
        container_.watch(currentUserIdProvider, this, [this] { rebuild(); });
    } catch (const std::exception&) {
    }
    // Comes last because it replaces segments_ inside its layout and then fills scroll_ and list_,
    // which must all exist by now.
    follow();
}

ProtocolBundleBrowserPage::~ProtocolBundleBrowserPage() = default;

void ProtocolBundleBrowserPage::setScope(Scope scope)
{
    // Pressing the segment already chosen ends here, so the segments and the watch are not renewed
    // for nothing.
    if (scope == scope_)
        return;
    scope_ = scope;
    follow();
}

// Points the page at the current scope: fresh segments that show the choice, a watch on that
// scope's provider, then a rebuild. scope_ must be set before the call.
void ProtocolBundleBrowserPage::follow()
{
    QWidget* old = segments_;
    // Segment 0 is the community and 1 the user's own, both in the index passed in and in the
    // callback; the two mappings have to stay in step.
    segments_ = recipe_ui::scopeSegments(scope_ == Scope::community ? 0 : 1, [this](int i) { setScope(i == 0 ? Scope::community : Scope::mine); }, this);
    // The segments sit in a row nested in the page's layout, hence the recursive search.
    // replaceWidget() gives back the old widget's layout item, which the caller then owns and must
    // delete.
    if (QLayout* layout = old->parentWidget() ? old->parentWidget()->layout() : nullptr)
        if (QLayoutItem* item = layout->replaceWidget(old, segments_, Qt::FindChildrenRecursively))
            delete item;
    // Deferred because the call can come from a click inside this very widget; deleting it at once
    // would destroy the sender in the middle of its own signal.
    old->deleteLater();
    // Dropped before the new watch is made, so a change in the other scope's list no longer
    // rebuilds this page.
    listWatch_.reset();
    try {
        const Provider<AsyncNotifier<QList<ProtocolBundleEntity>>> provider =
            scope_ == Scope::community ? protocolBundlesForTreeProvider(tree_.id) : browserMyBundlesProvider;
        // Stored as shared_ptr<void>, which still runs the destructor of BundlesWatch when it is
        // reset.
        listWatch_ = std::make_shared<BundlesWatch>(container_.watch(provider, [this] { rebuild(); }));
    } catch (const std::exception&) {
    }
    // Shows the new scope's present state at once instead of waiting for its next change.
    rebuild();
}

void ProtocolBundleBrowserPage::rebuild()
{
    // Has to pick the same provider as follow(); with another one the page would show a list whose
    // changes it is not told about.
    const AsyncValue<QList<ProtocolBundleEntity>> state =
        stateOf(container_, scope_ == Scope::community ? protocolBundlesForTreeProvider(tree_.id) : browserMyBundlesProvider);
    using Kind = AsyncValue<QList<ProtocolBundleEntity>>::Kind;
    if (state.kind == Kind::loading) {
        showBody(recipe_ui::loadingBody());
        return;
    }
    if (state.kind == Kind::error) {
        showBody(recipe_ui::centred(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(state.error)}}), kRed));
        return;
    }
    // Loading and error have returned above, so the code from here on relies on value being
    // present.
    if (state.value->isEmpty()) {
        showBody(emptyState({QStringLiteral("📦"),
                                       scope_ == Scope::mine ? I(QStringLiteral("You have not created any growing protocol yet")) : I(QStringLiteral("The community has no protocol for this tree yet")),
                                       I(QStringLiteral("Tap ⚡ at the bottom right to have the AI draft one for you"))},
                                      nullptr));
        return;
    }
    // The tags and counts are made here, where the catalog is read; the view paints the lines on
    // screen only.
    const std::optional<QString> user = signedInUser(container_);
    std::vector<AppListRow> lines;
    lines.reserve(size_t(state.value->size()));
    for (const ProtocolBundleEntity& b : *state.value) {
        // With nobody signed in, the first half of the condition is false and no bundle counts as
        // the user's own.
        QStringList details = tagsFor(b, user && b.authorId == user);
        details << ICount(b.recipeCount(), QStringLiteral("Holds 1 recipe"), QStringLiteral("Holds {count} recipes"));
        // A bundle without an average gets no rating part at all, rather than a zero. An average
        // of 4.27 from 12 ratings reads ★ 4.3 · 12.
        if (b.ratingAvg)
            details << QStringLiteral("★ %1 · %2").arg(QString::number(*b.ratingAvg, 'f', 1)).arg(b.ratingCount);
        if (b.adoptionCount > 0)
            details << ICount(b.adoptionCount, QStringLiteral("Adopted by 1"), QStringLiteral("Adopted by {count}"));
        // simplified() turns line breaks and runs of blanks into single spaces, so a description
        // of several paragraphs still fits the single line of its row.
        if (b.description && !b.description->isEmpty())
            details << b.description->simplified();
        // The last field is the row's payload; it carries the id here but the published flag in
        // MyBundlesPage.
        lines.push_back(AppListRow{b.id, b.title, IJoined(details, QStringLiteral(" · ")), b.coverEmoji, b.id});
    }
    recipe_ui::showListLines(scroll_, list_, std::move(lines));
}

void ProtocolBundleBrowserPage::showBody(QWidget* body)
{
    recipe_ui::showListBody(scroll_, list_, body);
}

void ProtocolBundleBrowserPage::refresh()
{
    // Both lists are invalidated whatever the scope, so switching after a refresh does not bring
    // back a list from before it.
    container_.invalidate(protocolBundlesForTreeProvider(tree_.id));
    container_.invalidate(browserMyBundlesProvider);
    refreshButton_->setEnabled(false);
    tasks_.spawn(
        [this]() -> Task<void> {
            co_await sleepFor(kRefreshIndicatorMs);
            refreshButton_->setEnabled(true);
        },
        "refresh indicator");
}

void ProtocolBundleBrowserPage::openMine()
{
    auto* page = new MyBundlesPage(container_, router_);
    tasks_.spawn([router = router_, page]() -> Task<void> { co_await pushPage(router, page); }, "my bundles");
}

void ProtocolBundleBrowserPage::aiDraft()
{
    if (drafting_)
        return;
    tasks_.spawn([this] { return runAiDraft(); }, "bundle AI draft");
}

// Needs a species id on the tree and a species that can be read; when either is missing, a toast
// says so and the button is left as it was. After a draft, both lists are invalidated and the new
// bundle's detail page is opened.
Task<void> ProtocolBundleBrowserPage::runAiDraft()
{
    if (!tree_.speciesId) {
        AppToast::info(this, I(QStringLiteral("Choose the species on the plant's page first")));
        co_return;
    }
    // Stays empty both when the read fails and when it finds nothing, so the one check below
    // answers both cases.
    std::optional<SpeciesEntity> species;
    try {
        auto reading = firstAsyncDataOf<std::optional<SpeciesEntity>>(container_, speciesByIdProvider(*tree_.speciesId));
        species = co_await std::move(reading);
    } catch (const CancelledError&) {
        // Rethrown so that a cancelled task ends here instead of going on to the toast below.
        throw;
    } catch (const std::exception&) {
    }
    if (!species) {
        AppToast::info(this, I(QStringLiteral("The species information is missing, so nothing can be drafted")));
        co_return;
    }
    drafting_ = true;
    fab_->setEnabled(false);
    fab_->setText(I(QStringLiteral("AI drafting…")));
    // The new text has another width, and no resize event follows that would move the button.
    placeFab(this, fab_);
    try {
        auto drafting = container_.read(protocolBundleAiGeneratorProvider)->draft(*species, std::nullopt, ProtocolBundleAiGenerator::allKinds(), std::nullopt, nullptr, AbortSignal());
        const BundleAiDraftResult result = co_await std::move(drafting);
        // Done before the detail page is pushed, so the reload does not depend on how that push
        // ends.
        container_.invalidate(protocolBundlesForTreeProvider(tree_.id));
        container_.invalidate(browserMyBundlesProvider);
        // A partial failure is a result and not an exception: the bundle exists with the recipes
        // that worked, so its page is still opened.
        if (result.isPartialFailure())
            AppToast::info(this, ICount(result.recipeIds.size(), QStringLiteral("Some recipes failed to draft; the 1 that worked was kept"), QStringLiteral("Some recipes failed to draft; the {count} that worked were kept")));
        auto* detail = new ProtocolBundleDetailPage(container_, result.bundle.id, tree_, router_);
        auto showing = pushPage(router_, detail);
        co_await std::move(showing);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        AppToast::info(this, I(QStringLiteral("AI draft failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
    }
    // Success and a reported failure both come through here. The text changes back, so the button
    // is placed once more.
    drafting_ = false;
    fab_->setEnabled(true);
    fab_->setText(I(QStringLiteral("⚡ AI draft")));
    placeFab(this, fab_);
}

void ProtocolBundleBrowserPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Also gives the button its first place, as Qt sends a resize event before a widget is first
    // shown.
    placeFab(this, fab_);
}

// ---------------------------------------------------------------------------------------------
// My bundles

MyBundlesPage::MyBundlesPage(StateContainer& c, AppRouter* router, QWidget* parent) : QWidget(parent), container_(c), router_(router)
{
    setObjectName(QStringLiteral("MyBundlesPage"));
    recipe_ui::PageParts parts = recipe_ui::buildPage(this, I(QStringLiteral("My Protocols")), [this] { closePage(router_, this); });
    QPushButton* refreshButton = recipe_ui::button(QStringLiteral("⟳"), recipe_ui::ButtonLook::text, parts.bar);
    refreshButton->setToolTip(I(QStringLiteral("Refresh")));
    connect(refreshButton, &QAbstractButton::clicked, this, [this] { refresh(); });
    parts.actions->addWidget(refreshButton);
    scroll_ = parts.scroll;
    parts.column->addWidget(scroll_, 1);
    fab_ = fabButton(I(QStringLiteral("＋ New protocol")), this);
    fab_->setObjectName(QStringLiteral("newBundleButton"));
    connect(fab_, &QAbstractButton::clicked, this, [this] { openEditor(std::nullopt); });
    rows_ = new AppRowListModel(this);
    list_ = new AppRowListView(rows_, AppRowCardShape::line, this);
    list_->setObjectName(QStringLiteral("myBundleList"));
    list_->hide();
    // The payload says whether the bundle is published: those cannot be deleted.
    list_->setEndAction(
        QStringLiteral("🗑"), [](const AppListRow& row) { return !row.payload.toBool(); },
        [](const AppListRow& row) { return row.payload.toBool() ? I(QStringLiteral("A published protocol cannot be deleted")) : I(QStringLiteral("Delete draft")); });
    // A row holds only an id and texts, so the entity is looked up at the moment of the click. If
    // the bundle has left the list by then, nothing happens.
    connect(list_, &AppRowListView::rowActivated, this, [this](const AppListRow& row) {
        if (std::optional<ProtocolBundleEntity> b = listed(row.id))
            openEditor(std::move(*b));
    });
    connect(list_, &AppRowListView::endActionClicked, this, [this](const AppListRow& row) {
        if (std::optional<ProtocolBundleEntity> b = listed(row.id))
            deleteDraft(std::move(*b));
    });
    try {
        // There is no scope to switch here, so one watch serves for the page's whole life.
        listWatch_ = std::make_shared<BundlesWatch>(container_.watch(myBundlesPageProvider, [this] { rebuild(); }));
    } catch (const std::exception&) {
    }
    rebuild();
}

MyBundlesPage::~MyBundlesPage() = default;

void MyBundlesPage::refresh()
{
    container_.invalidate(myBundlesPageProvider);
}

void MyBundlesPage::rebuild()
{
    const AsyncValue<QList<ProtocolBundleEntity>> state = stateOf(container_, myBundlesPageProvider);
    using Kind = AsyncValue<QList<ProtocolBundleEntity>>::Kind;
    if (state.kind == Kind::loading) {
        showBody(recipe_ui::loadingBody());
        return;
    }
    if (state.kind == Kind::error) {
        showBody(recipe_ui::centred(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(state.error)}}), kRed, true));
        return;
    }
    if (state.value->isEmpty()) {
        showBody(emptyState({QStringLiteral("📦"), I(QStringLiteral("No protocols of your own yet")),
                             I(QStringLiteral("Tap \"+ New protocol\" at the bottom right to combine recipes,\nor have the AI draft one from the protocol library of a plant's page"))},
                            nullptr));
        return;
    }
    // The status and counts are made here, where the catalog is read; the view paints the lines
    // on screen only.
    // Each text looked up once, not once a line: thousands of lines are listed in one turn.
    const QString published = I(QStringLiteral("Published")), draft = I(QStringLiteral("Draft"));
    // Keyed by the count, with a map for each kind of text because 1 means "1 recipe" in one and
    // "Adopted by 1" in the other. Both last for this call only, so no text outlives a change of
    // language.
    QHash<int, QString> recipes, adoptions;
    auto counted = [](QHash<int, QString>& seen, int n, const QString& one, const QString& many) {
        // The first use of a count makes and stores its text, later ones find it: bundles with 3,
        // 5 and 3 recipes call ICount twice.
        auto it = seen.constFind(n);
        return it != seen.cend() ? *it : *seen.insert(n, ICount(n, one, many));
    };
    std::vector<AppListRow> lines;
    lines.reserve(size_t(state.value->size()));
    for (const ProtocolBundleEntity& b : *state.value) {
        // Status and recipe count are in each line, the rest only when there is something to tell.
        // A draft with 3 recipes, 1 adoption and no description reads Draft · 3 recipes · Adopted
        // by 1.
        QStringList details{b.isPublished ? published : draft,
                            counted(recipes, int(b.recipeCount()), QStringLiteral("1 recipe"), QStringLiteral("{count} recipes"))};
        if (b.adoptionCount > 0)
            details << counted(adoptions, int(b.adoptionCount), QStringLiteral("Adopted by 1"), QStringLiteral("Adopted by {count}"));
        if (b.description && !b.description->isEmpty())
            details << b.description->simplified();
        // The end action set up in the constructor reads the payload back with toBool(), so this
        // field must remain the published flag.
        lines.push_back(AppListRow{b.id, b.title, details.join(QStringLiteral(" · ")), b.coverEmoji, b.isPublished});
    }
    recipe_ui::showListLines(scroll_, list_, std::move(lines));
}

void MyBundlesPage::showBody(QWidget* body)
{
    recipe_ui::showListBody(scroll_, list_, body);
}

// Scans the provider's current list and returns a copy, which stays valid when the list is
// reloaded. The result is empty when no list is loaded or the id is not in it.
std::optional<ProtocolBundleEntity> MyBundlesPage::listed(const QString& id) const
{
    const AsyncValue<QList<ProtocolBundleEntity>> state = stateOf(container_, myBundlesPageProvider);
    if (state.value)
        for (const ProtocolBundleEntity& b : *state.value)
            if (b.id == id)
                return b;
    return std::nullopt;
}

// Without a bundle the editor starts a new one; otherwise it gets its own copy to edit.
void MyBundlesPage::openEditor(std::optional<ProtocolBundleEntity> bundle)
{
    auto* editor = new ProtocolBundleEditorPage(container_, std::move(bundle), router_);
    // Taken before the page is shown, so the wait after pushPage() uses this handle and does not
    // have to reach into the editor.
    const SharedFuture<std::optional<ProtocolBundleEntity>> result = editor->result();
    tasks_.spawn(
        [this, editor, result]() mutable -> Task<void> {
            auto showing = pushPage(router_, editor);
            co_await std::move(showing);
            const std::optional<ProtocolBundleEntity> saved = co_await result;
            if (saved)
                container_.invalidate(myBundlesPageProvider);
        },
        "bundle editor");
}

// Does not test isPublished itself, so callers must pass a draft. The task captures its own copy
// of the bundle, since it goes on after this call has returned.
void MyBundlesPage::deleteDraft(ProtocolBundleEntity bundle)
{
    tasks_.spawn(
        [this, bundle]() -> Task<void> {
            auto asking = AppConfirmDialog::show(this, I(QStringLiteral("Delete")), I(QStringLiteral("Delete draft")),
                                                 {.detail = I(QStringLiteral("Delete \"{name}\"? This cannot be undone."), {{QStringLiteral("name"), bundle.title}}),
                                                  .cancelLabel = I(QStringLiteral("Cancel")),
                                                  .destructive = true});
            const std::optional<ConfirmResult> answer = co_await std::move(asking);
            // A dialog that ends without an answer counts as a refusal.
            if (!answer || !answer->confirmed)
                co_return;
            try {
                // Sends the updatedAt from the moment the deletion was asked for; it is not read
                // again after the dialog.
                auto removing = container_.read(protocolBundleRepositoryProvider)->remove(bundle.id, bundle.updatedAt);
                co_await std::move(removing);
            } catch (const CancelledError&) {
                throw;
            } catch (...) {
                AppToast::error(this, I(QStringLiteral("Delete failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
                co_return;
            }
            // Only a successful removal gets here; a failure has shown its toast and returned,
            // leaving the list as it was.
            container_.invalidate(myBundlesPageProvider);
            AppToast::success(this, I(QStringLiteral("Deleted")));
        },
        "delete bundle");
}

void MyBundlesPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeFab(this, fab_);
}

} // namespace tallisk
