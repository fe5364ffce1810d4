#include "plugins/orchard/plant_library/presentation/protocol_bundle_pages.h"

#include "app/components/app_dialogs.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "app/components/spinner_glyph.h"
#include "app/router/app_router.h"
#include "app/state/async_load.h"
#include "app/state/auth/auth_providers.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/recipe_navigation.h"
#include "plugins/orchard/plant_library/presentation/recipe_page_kit.h"
#include "plugins/orchard/plant_library/presentation/recipe_picker_sheet.h"
#include "plugins/orchard/plant_library/presentation/recipe_pieces.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "utils/uuid.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"

#include <QtCore/QPointer>
#include <QtGui/QKeySequence>
#include <QtGui/QMouseEvent>
#include <QtGui/QShortcut>
#include <QtWidgets/QGridLayout>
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

namespace {

constexpr int kRefreshIndicatorMs = 300;

Task<QList<ProtocolBundleEntity>> myBundlesOf(std::shared_ptr<ProtocolBundleRepository> bundles)
{
    auto reading = bundles->myBundles();
    QList<ProtocolBundleEntity> list = co_await std::move(reading);
    std::stable_sort(list.begin(), list.end(), [](const ProtocolBundleEntity& a, const ProtocolBundleEntity& b) { return a.updatedAt > b.updatedAt; });
    co_return list;
}

// Each page keeps a list of its own, watched and reloaded only by that page.
const Provider<AsyncNotifier<QList<ProtocolBundleEntity>>> browserMyBundlesProvider(QStringLiteral("browserMyBundlesProvider"), [](StateContainer& c) {
    std::shared_ptr<ProtocolBundleRepository> bundles = c.track(protocolBundleRepositoryProvider);
    return loadAsync<QList<ProtocolBundleEntity>>(c, browserMyBundlesProvider, [bundles] { return myBundlesOf(bundles); });
});

const Provider<AsyncNotifier<QList<ProtocolBundleEntity>>> myBundlesPageProvider(QStringLiteral("myBundlesPageProvider"), [](StateContainer& c) {
    std::shared_ptr<ProtocolBundleRepository> bundles = c.track(protocolBundleRepositoryProvider);
    return loadAsync<QList<ProtocolBundleEntity>>(c, myBundlesPageProvider, [bundles] { return myBundlesOf(bundles); });
});

using BundlesWatch = Watched<AsyncNotifier<QList<ProtocolBundleEntity>>>;



QLabel* greyChip(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setObjectName(QStringLiteral("statChip"));
    l->setStyleSheet(QStringLiteral("QLabel { color: #64748B; background: #F1F5F9; border-radius: 8px; padding: 2px 8px; font-size: 11px; }"));
    return l;
}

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

// A row that runs its action when clicked anywhere outside its buttons.
class TappableRow : public QWidget {
public:
    TappableRow(std::function<void()> onTap, QWidget* parent) : QWidget(parent), onTap_(std::move(onTap))
    {
        setAttribute(Qt::WA_StyledBackground);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap_)
            onTap_();
    }

private:
    std::function<void()> onTap_;
};

void placeFab(QWidget* page, QPushButton* fab)
{
    fab->adjustSize();
    fab->move(page->width() - fab->width() - 24, page->height() - fab->height() - 24);
    fab->raise();
}

QPushButton* fabButton(const QString& text, QWidget* page)
{
    QPushButton* fab = recipe_ui::button(text, recipe_ui::ButtonLook::filledGreen, page);
    fab->setStyleSheet(fab->styleSheet() + QStringLiteral(" QPushButton { border-radius: 22px; padding: 12px 22px; }"));
    return fab;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Bundle browser

QStringList ProtocolBundleBrowserPage::tagsFor(const ProtocolBundleEntity& bundle, bool isMine)
{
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
    auto* refreshKey = new QShortcut(QKeySequence::Refresh, this);
    connect(refreshKey, &QShortcut::activated, this, [this] { refresh(); });
    auto* segmentsRow = new QHBoxLayout;
    segmentsRow->setContentsMargins(16, 8, 16, 4);
    segments_ = new QWidget(this);
    segmentsRow->addWidget(segments_);
    segmentsRow->addStretch();
    parts.column->addLayout(segmentsRow);
    scroll_ = parts.scroll;
    parts.column->addWidget(scroll_, 1);
    fab_ = fabButton(I(QStringLiteral("⚡ AI draft")), this);
    fab_->setObjectName(QStringLiteral("aiDraftFab"));
    connect(fab_, &QAbstractButton::clicked, this, [this] { aiDraft(); });
    try {
        container_.watch(currentUserIdProvider, this, [this] { rebuild(); });
    } catch (const std::exception&) {
    }
    follow();
}

ProtocolBundleBrowserPage::~ProtocolBundleBrowserPage() = default;

void ProtocolBundleBrowserPage::setScope(Scope scope)
{
    if (scope == scope_)
        return;
    scope_ = scope;
    follow();
}

void ProtocolBundleBrowserPage::follow()
{
    QWidget* old = segments_;
    segments_ = recipe_ui::scopeSegments(scope_ == Scope::community ? 0 : 1, [this](int i) { setScope(i == 0 ? Scope::community : Scope::mine); }, this);
    if (QLayout* layout = old->parentWidget() ? old->parentWidget()->layout() : nullptr)
        if (QLayoutItem* item = layout->replaceWidget(old, segments_, Qt::FindChildrenRecursively))
            delete item;
    old->deleteLater();
    listWatch_.reset();
    try {
        const Provider<AsyncNotifier<QList<ProtocolBundleEntity>>> provider =
            scope_ == Scope::community ? protocolBundlesForTreeProvider(tree_.id) : browserMyBundlesProvider;
        listWatch_ = std::make_shared<BundlesWatch>(container_.watch(provider, [this] { rebuild(); }));
    } catch (const std::exception&) {
    }
    rebuild();
}

void ProtocolBundleBrowserPage::rebuild()
{
    const AsyncValue<QList<ProtocolBundleEntity>> state =
        stateOf(container_, scope_ == Scope::community ? protocolBundlesForTreeProvider(tree_.id) : browserMyBundlesProvider);
    using Kind = AsyncValue<QList<ProtocolBundleEntity>>::Kind;
    if (state.kind == Kind::loading) {
        scroll_->setWidget(recipe_ui::loadingBody());
        return;
    }
    if (state.kind == Kind::error) {
        scroll_->setWidget(recipe_ui::centred(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(state.error)}}), kRed));
        return;
    }
    if (state.value->isEmpty()) {
        scroll_->setWidget(emptyState({QStringLiteral("📦"),
                                       scope_ == Scope::mine ? I(QStringLiteral("You have not created any growing protocol yet")) : I(QStringLiteral("The community has no protocol for this tree yet")),
                                       I(QStringLiteral("Tap ⚡ at the bottom right to have the AI draft one for you"))},
                                      nullptr));
        return;
    }
    const std::optional<QString> user = signedInUser(container_);
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("bundleList"));
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(16, 8, 16, 88);
    column->setSpacing(10);
    for (const ProtocolBundleEntity& b : *state.value) {
        const QString id = b.id;
        auto* tile = new TappableRow(
            [this, id] {
                auto* detail = new ProtocolBundleDetailPage(container_, id, tree_, router_);
                tasks_.spawn([router = router_, detail]() -> Task<void> { co_await pushPage(router, detail); }, "open bundle");
            },
            list);
        tile->setObjectName(QStringLiteral("bundleTile"));
        tile->setProperty("bundleId", id);
        tile->setStyleSheet(QStringLiteral("#bundleTile { background: white; border: 1px solid #E2E8F0; border-radius: 14px; }"));
        auto* row = new QHBoxLayout(tile);
        row->setContentsMargins(14, 12, 14, 12);
        row->setSpacing(12);
        row->addWidget(pest_ui::label(b.coverEmoji, 30, kInk, tile), 0, Qt::AlignTop);
        auto* info = new QVBoxLayout;
        info->setSpacing(4);
        auto* first = new QHBoxLayout;
        first->setSpacing(6);
        auto* title = new AppElidedLabel(tile);
        title->setObjectName(QStringLiteral("bundleTitle"));
        QFont f = title->font();
        f.setPixelSize(14);
        f.setBold(true);
        title->setFont(f);
        title->setText(b.title);
        first->addWidget(title, 1);
        for (const QString& tag : tagsFor(b, user && b.authorId == user))
            first->addWidget(recipeTag(tag, tag == I(QStringLiteral("Mine")) ? QStringLiteral("#16A34A") : tag == I(QStringLiteral("Draft")) ? QStringLiteral("#F59E0B") : QStringLiteral("#3B82F6"), tile));
        info->addLayout(first);
        if (b.description && !b.description->isEmpty()) {
            QLabel* d = pest_ui::label(*b.description, 12, kGrey, tile);
            d->setObjectName(QStringLiteral("bundleDescription"));
            d->setWordWrap(true);
            d->setMaximumHeight(d->fontMetrics().lineSpacing() * 2 + 2);
            info->addWidget(d);
        }
        auto* stats = new QHBoxLayout;
        stats->setSpacing(6);
        stats->addWidget(greyChip(ICount(b.recipeCount(), QStringLiteral("Holds 1 recipe"), QStringLiteral("Holds {count} recipes")), tile));
        if (b.ratingAvg)
            stats->addWidget(greyChip(QStringLiteral("★ %1 · %2").arg(QString::number(*b.ratingAvg, 'f', 1)).arg(b.ratingCount), tile));
        if (b.adoptionCount > 0)
            stats->addWidget(greyChip(ICount(b.adoptionCount, QStringLiteral("Adopted by 1"), QStringLiteral("Adopted by {count}")), tile));
        stats->addStretch();
        info->addLayout(stats);
        row->addLayout(info, 1);
        row->addWidget(pest_ui::label(QStringLiteral("›"), 20, QStringLiteral("#94A3B8"), tile));
        column->addWidget(tile);
    }
    column->addStretch();
    scroll_->setWidget(list);
}

void ProtocolBundleBrowserPage::refresh()
{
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

Task<void> ProtocolBundleBrowserPage::runAiDraft()
{
    if (!tree_.speciesId) {
        AppToast::info(this, I(QStringLiteral("Choose the species on the plant's page first")));
        co_return;
    }
    std::optional<SpeciesEntity> species;
    try {
        auto reading = firstAsyncDataOf<std::optional<SpeciesEntity>>(container_, speciesByIdProvider(*tree_.speciesId));
        species = co_await std::move(reading);
    } catch (const CancelledError&) {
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
    placeFab(this, fab_);
    try {
        auto drafting = container_.read(protocolBundleAiGeneratorProvider)->draft(*species);
        const BundleAiDraftResult result = co_await std::move(drafting);
        container_.invalidate(protocolBundlesForTreeProvider(tree_.id));
        container_.invalidate(browserMyBundlesProvider);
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
    drafting_ = false;
    fab_->setEnabled(true);
    fab_->setText(I(QStringLiteral("⚡ AI draft")));
    placeFab(this, fab_);
}

void ProtocolBundleBrowserPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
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
    try {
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
        scroll_->setWidget(recipe_ui::loadingBody());
        return;
    }
    if (state.kind == Kind::error) {
        scroll_->setWidget(recipe_ui::centred(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(state.error)}}), kRed, true));
        return;
    }
    if (state.value->isEmpty()) {
        scroll_->setWidget(emptyState({QStringLiteral("📦"), I(QStringLiteral("No protocols of your own yet")),
                                       I(QStringLiteral("Tap \"+ New protocol\" at the bottom right to combine recipes,\nor have the AI draft one from the protocol library of a plant's page"))},
                                      nullptr));
        return;
    }
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("myBundleList"));
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(16, 8, 16, 88);
    column->setSpacing(10);
    for (const ProtocolBundleEntity& b : *state.value) {
        auto* tile = new TappableRow([this, b] { openEditor(b); }, list);
        tile->setObjectName(QStringLiteral("myBundleTile"));
        tile->setProperty("bundleId", b.id);
        tile->setStyleSheet(QStringLiteral("#myBundleTile { background: white; border: 1px solid #E2E8F0; border-radius: 14px; }"));
        auto* row = new QHBoxLayout(tile);
        row->setContentsMargins(14, 10, 8, 10);
        row->setSpacing(12);
        row->addWidget(pest_ui::label(b.coverEmoji, 26, kInk, tile));
        auto* info = new QVBoxLayout;
        info->setSpacing(3);
        auto* title = new AppElidedLabel(tile);
        title->setObjectName(QStringLiteral("bundleTitle"));
        QFont f = title->font();
        f.setPixelSize(14);
        f.setBold(true);
        title->setFont(f);
        title->setText(b.title);
        info->addWidget(title);
        if (b.description && !b.description->isEmpty()) {
            auto* d = new AppElidedLabel(tile);
            d->setObjectName(QStringLiteral("bundleDescription"));
            d->setTextColor(QColor(kGrey));
            d->setText(*b.description);
            info->addWidget(d);
        }
        auto* status = new QHBoxLayout;
        status->setSpacing(6);
        status->addWidget(b.isPublished ? recipeTag(I(QStringLiteral("Published")), QStringLiteral("#16A34A"), tile) : recipeTag(I(QStringLiteral("Draft")), QStringLiteral("#F59E0B"), tile));
        QString counts = ICount(b.recipeCount(), QStringLiteral("1 recipe"), QStringLiteral("{count} recipes"));
        if (b.adoptionCount > 0)
            counts += QStringLiteral(" · ") + ICount(b.adoptionCount, QStringLiteral("Adopted by 1"), QStringLiteral("Adopted by {count}"));
        QLabel* c = pest_ui::label(counts, 11, kGrey, tile);
        c->setObjectName(QStringLiteral("bundleCounts"));
        status->addWidget(c);
        status->addStretch();
        info->addLayout(status);
        row->addLayout(info, 1);
        QPushButton* remove = recipe_ui::button(QStringLiteral("🗑"), recipe_ui::ButtonLook::textRed, tile);
        remove->setObjectName(QStringLiteral("deleteBundleButton"));
        remove->setEnabled(!b.isPublished);
        remove->setToolTip(b.isPublished ? I(QStringLiteral("A published protocol cannot be deleted")) : I(QStringLiteral("Delete draft")));
        connect(remove, &QAbstractButton::clicked, this, [this, b] { deleteDraft(b); });
        row->addWidget(remove);
        column->addWidget(tile);
    }
    column->addStretch();
    scroll_->setWidget(list);
}

void MyBundlesPage::openEditor(std::optional<ProtocolBundleEntity> bundle)
{
    auto* editor = new ProtocolBundleEditorPage(container_, std::move(bundle), router_);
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

void MyBundlesPage::deleteDraft(ProtocolBundleEntity bundle)
{
    tasks_.spawn(
        [this, bundle]() -> Task<void> {
            auto asking = AppConfirmDialog::show(this, I(QStringLiteral("Delete")), I(QStringLiteral("Delete draft")),
                                                 {.detail = I(QStringLiteral("Delete \"{name}\"? This cannot be undone."), {{QStringLiteral("name"), bundle.title}}),
                                                  .cancelLabel = I(QStringLiteral("Cancel")),
                                                  .destructive = true});
            const std::optional<ConfirmResult> answer = co_await std::move(asking);
            if (!answer || !answer->confirmed)
                co_return;
            try {
                auto removing = container_.read(protocolBundleRepositoryProvider)->remove(bundle.id);
                co_await std::move(removing);
            } catch (const CancelledError&) {
                throw;
            } catch (...) {
                AppToast::error(this, I(QStringLiteral("Delete failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
                co_return;
            }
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

// ---------------------------------------------------------------------------------------------
// Bundle detail

QStringList ProtocolBundleDetailPage::headerChips(const ProtocolBundleEntity& b)
{
    QStringList out{ICount(b.recipeCount(), QStringLiteral("Holds 1 recipe"), QStringLiteral("Holds {count} recipes"))};
    if (b.ratingAvg)
        out << I(QStringLiteral("Rating ★ {rating} · {count}"), {{QStringLiteral("rating"), QString::number(*b.ratingAvg, 'f', 1)}, {QStringLiteral("count"), b.ratingCount}});
    if (b.adoptionCount > 0)
        out << ICount(b.adoptionCount, QStringLiteral("1 adopted"), QStringLiteral("{count} adopted"));
    if (b.favoriteCount > 0)
        out << ICount(b.favoriteCount, QStringLiteral("1 favorite"), QStringLiteral("{count} favorites"));
    if (!b.isPublished)
        out << I(QStringLiteral("Draft"));
    if (b.aiSourceModelId)
        out << QStringLiteral("🤖 ") + *b.aiSourceModelId;
    return out;
}

ProtocolBundleDetailPage::ProtocolBundleDetailPage(StateContainer& c, QString bundleId, TreeEntity tree, AppRouter* router, QWidget* parent)
    : QWidget(parent), container_(c), bundleId_(std::move(bundleId)), tree_(std::move(tree)), router_(router)
{
    setObjectName(QStringLiteral("ProtocolBundleDetailPage"));
    recipe_ui::PageParts parts = recipe_ui::buildPage(this, I(QStringLiteral("Protocol Details")), [this] { closePage(router_, this); });
    scroll_ = parts.scroll;
    parts.column->addWidget(scroll_, 1);
    try {
        container_.watch(protocolBundleByIdProvider(bundleId_), this, [this] { rebuild(); });
    } catch (const std::exception&) {
    }
    try {
        container_.watch(protocolBundleAdoptionsForTreeProvider(tree_.id), this, [this] { rebuild(); });
    } catch (const std::exception&) {
    }
    rebuild();
}

ProtocolBundleDetailPage::~ProtocolBundleDetailPage() = default;

void ProtocolBundleDetailPage::rebuild()
{
    const AsyncValue<std::optional<ProtocolBundleEntity>> state = stateOf(container_, protocolBundleByIdProvider(bundleId_));
    using Kind = AsyncValue<std::optional<ProtocolBundleEntity>>::Kind;
    if (state.kind == Kind::loading) {
        scroll_->setWidget(recipe_ui::loadingBody());
        return;
    }
    if (state.kind == Kind::error) {
        scroll_->setWidget(recipe_ui::centred(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(state.error)}}), kRed, true));
        return;
    }
    if (!*state.value) {
        scroll_->setWidget(recipe_ui::centred(I(QStringLiteral("Protocol not found")), kInk));
        return;
    }
    const ProtocolBundleEntity& b = **state.value;
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("bundleDetailBody"));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 16, 16, 48);
    column->setSpacing(12);

    QWidget* header = pest_ui::card(body, 16);
    header->setProperty("part", QStringLiteral("bundleHeader"));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(14, 14, 14, 14);
    headerRow->setSpacing(12);
    headerRow->addWidget(pest_ui::label(b.coverEmoji, 40, kInk, header), 0, Qt::AlignTop);
    auto* headerColumn = new QVBoxLayout;
    headerColumn->setSpacing(6);
    QLabel* title = pest_ui::label(b.title, 18, kInk, header, true);
    title->setObjectName(QStringLiteral("bundleTitle"));
    title->setWordWrap(true);
    headerColumn->addWidget(title);
    if (b.description && !b.description->isEmpty()) {
        QLabel* d = pest_ui::label(*b.description, 13, kGrey, header);
        d->setObjectName(QStringLiteral("bundleDescription"));
        d->setWordWrap(true);
        headerColumn->addWidget(d);
    }
    auto* chips = new QHBoxLayout;
    chips->setSpacing(6);
    for (const QString& chip : headerChips(b)) {
        if (chip == I(QStringLiteral("Draft")))
            chips->addWidget(recipeTag(chip, QStringLiteral("#F59E0B"), header));
        else if (chip.startsWith(QStringLiteral("🤖 ")))
            chips->addWidget(recipeTag(chip, QStringLiteral("#3B82F6"), header));
        else
            chips->addWidget(greyChip(chip, header));
    }
    chips->addStretch();
    headerColumn->addLayout(chips);
    headerRow->addLayout(headerColumn, 1);
    column->addWidget(header);

    QWidget* slotsCard = pest_ui::card(body, 16);
    slotsCard->setProperty("part", QStringLiteral("recipeSlotsCard"));
    auto* slotColumn = new QVBoxLayout(slotsCard);
    slotColumn->setContentsMargins(14, 12, 14, 12);
    slotColumn->setSpacing(8);
    slotColumn->addWidget(pest_ui::label(I(QStringLiteral("📋 Recipes in this protocol")), 15, kInk, slotsCard, true));
    ProtocolBundleEntity copy = b;
    bool first = true;
    for (RecipeKind kind : kAllRecipeKinds) {
        if (!first) {
            auto* d = new QWidget(slotsCard);
            d->setFixedHeight(1);
            d->setAttribute(Qt::WA_StyledBackground);
            d->setStyleSheet(QStringLiteral("background: #E2E8F0;"));
            slotColumn->addWidget(d);
        }
        first = false;
        slotColumn->addWidget(slotRow(kind, copy.recipeIdOf(kind), slotsCard));
    }
    column->addWidget(slotsCard);
    column->addWidget(actions(b, body));
    column->addStretch();
    scroll_->setWidget(body);
}

QWidget* ProtocolBundleDetailPage::slotRow(RecipeKind kind, const std::optional<QString>& recipeId, QWidget* parent)
{
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("slotRow_") + recipeKindDbValue(kind));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 2, 0, 2);
    line->setSpacing(10);
    if (!recipeId) {
        QLabel* emoji = pest_ui::label(recipeKindEmoji(kind), 18, QStringLiteral("#94A3B8"), row);
        emoji->setEnabled(false);
        line->addWidget(emoji);
        QLabel* text = pest_ui::label(I(QStringLiteral("{kind}: not included"), {{QStringLiteral("kind"), recipeKindShownLabel(kind)}}), 13, QStringLiteral("#94A3B8"), row);
        text->setObjectName(QStringLiteral("slotTitle"));
        line->addWidget(text, 1);
        return row;
    }
    line->addWidget(pest_ui::label(recipeKindEmoji(kind), 18, kInk, row), 0, Qt::AlignTop);
    const QString key = recipeKindDbValue(kind) + QLatin1Char(':') + *recipeId;
    try {
        container_.watch(recipeByIdProvider(key), row, [this] { QMetaObject::invokeMethod(this, [this] { rebuild(); }, Qt::QueuedConnection); });
    } catch (const std::exception&) {
    }
    const AsyncValue<std::optional<AnyRecipe>> state = stateOf(container_, recipeByIdProvider(key));
    using Kind = AsyncValue<std::optional<AnyRecipe>>::Kind;
    if (state.kind == Kind::loading) {
        line->addWidget(new SpinnerGlyph(14, QColor(0x22, 0xC5, 0x5E), row));
        line->addStretch();
    } else if (state.kind == Kind::error) {
        QLabel* text = pest_ui::label(I(QStringLiteral("{kind}: failed to load"), {{QStringLiteral("kind"), recipeKindShownLabel(kind)}}), 13, kRed, row);
        text->setObjectName(QStringLiteral("slotTitle"));
        line->addWidget(text, 1);
    } else {
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        const std::optional<AnyRecipe>& recipe = *state.value;
        QString titleText = I(QStringLiteral("(deleted)"));
        QString subtitle;
        if (recipe) {
            const RecipeMeta& meta = recipeMetaOf(*recipe);
            titleText = meta.title;
            subtitle = meta.description.value_or(QString());
        }
        QLabel* title = pest_ui::label(I(QStringLiteral("{kind}: {title}"), {{QStringLiteral("kind"), recipeKindShownLabel(kind)}, {QStringLiteral("title"), titleText}}), 13, kInk, row, true);
        title->setObjectName(QStringLiteral("slotTitle"));
        title->setWordWrap(true);
        texts->addWidget(title);
        QLabel* sub = pest_ui::label(subtitle, 11, kGrey, row);
        sub->setObjectName(QStringLiteral("slotSubtitle"));
        sub->setWordWrap(true);
        sub->setMaximumHeight(sub->fontMetrics().lineSpacing() * 3 + 2);
        sub->setVisible(!subtitle.isEmpty());
        texts->addWidget(sub);
        line->addLayout(texts, 1);
    }
    return row;
}

QWidget* ProtocolBundleDetailPage::actions(const ProtocolBundleEntity& b, QWidget* parent)
{
    QWidget* card = pest_ui::card(parent, 16);
    card->setProperty("part", QStringLiteral("bundleActions"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(8);
    const AsyncValue<QList<ProtocolBundleAdoption>> adoptions = stateOf(container_, protocolBundleAdoptionsForTreeProvider(tree_.id));
    bool adopted = false;
    if (adoptions.kind == AsyncValue<QList<ProtocolBundleAdoption>>::Kind::data && adoptions.value)
        for (const ProtocolBundleAdoption& a : *adoptions.value)
            adopted = adopted || a.bundleId == b.id;
    QPushButton* adoptButton = nullptr;
    if (adopted) {
        adoptButton = recipe_ui::button(I(QStringLiteral("✔ Adopted for this plant · changes affect only your own copy")), recipe_ui::ButtonLook::filledGrey, card);
        adoptButton->setEnabled(false);
    } else {
        adoptButton = recipe_ui::button(adopting_ ? I(QStringLiteral("Adopting…")) : ICount(b.recipeCount(), QStringLiteral("🌿 Adopt for this plant · 1 recipe cloned to mine"), QStringLiteral("🌿 Adopt for this plant · {count} recipes cloned to mine")),
                                        recipe_ui::ButtonLook::filledGreen, card);
        adoptButton->setEnabled(!adopting_);
        connect(adoptButton, &QAbstractButton::clicked, this, [this] { adopt(); });
    }
    adoptButton->setObjectName(QStringLiteral("adoptButton"));
    column->addWidget(adoptButton);
    if (!b.isPublished) {
        QPushButton* publishButton =
            recipe_ui::button(publishing_ ? I(QStringLiteral("Publishing…")) : I(QStringLiteral("🚀 Publish to the community (author only)")), recipe_ui::ButtonLook::outlined, card);
        publishButton->setObjectName(QStringLiteral("publishButton"));
        publishButton->setEnabled(!publishing_);
        connect(publishButton, &QAbstractButton::clicked, this, [this] { publish(); });
        column->addWidget(publishButton);
    }
    return card;
}

void ProtocolBundleDetailPage::adopt()
{
    if (adopting_)
        return;
    adopting_ = true;
    rebuild();
    tasks_.spawn(
        [this]() -> Task<void> {
            try {
                auto adopting = container_.read(protocolBundleRepositoryProvider)->adopt(bundleId_, tree_.id);
                co_await std::move(adopting);
                container_.invalidate(treeRecipeSelectionsProvider(tree_.id));
                container_.invalidate(protocolBundleAdoptionsForTreeProvider(tree_.id));
                container_.invalidate(selectedRecipesSnapshotProvider(tree_.id));
            } catch (const CancelledError&) {
                throw;
            } catch (...) {
                AppToast::error(this, I(QStringLiteral("Adopt failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
                adopting_ = false;
                rebuild();
                co_return;
            }
            AppToast::success(this, I(QStringLiteral("Adopted · the recipes were cloned into your private library")));
            // Back to where the library was opened: this page and the library below it go.
            if (router_ && router_->currentPage() == this) {
                router_->pop();
                router_->pop();
            }
        },
        "adopt bundle");
}

void ProtocolBundleDetailPage::publish()
{
    if (publishing_)
        return;
    publishing_ = true;
    rebuild();
    tasks_.spawn(
        [this]() -> Task<void> {
            try {
                auto publishing = container_.read(protocolBundleRepositoryProvider)->publish(bundleId_);
                co_await std::move(publishing);
                container_.invalidate(protocolBundleByIdProvider(bundleId_));
                AppToast::success(this, I(QStringLiteral("Published to the community")));
            } catch (const CancelledError&) {
                throw;
            } catch (...) {
                AppToast::error(this, I(QStringLiteral("Publish failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
            }
            publishing_ = false;
            rebuild();
        },
        "publish bundle");
}

// ---------------------------------------------------------------------------------------------
// Bundle editor

const QStringList ProtocolBundleEditorPage::kCoverEmojis{QStringLiteral("📦"), QStringLiteral("🌱"), QStringLiteral("🪴"), QStringLiteral("🌳"),
                                                         QStringLiteral("🍎"), QStringLiteral("🍇"), QStringLiteral("🫐"), QStringLiteral("🍊"),
                                                         QStringLiteral("🌸"), QStringLiteral("🌿"), QStringLiteral("🥑")};

ProtocolBundleEditorPage::ProtocolBundleEditorPage(StateContainer& c, std::optional<ProtocolBundleEntity> bundle, AppRouter* router, QWidget* parent)
    : QWidget(parent), container_(c), bundle_(std::move(bundle)), router_(router)
{
    setObjectName(QStringLiteral("ProtocolBundleEditorPage"));
    title_ = new AppTextController(bundle_ ? bundle_->title : QString(), this);
    description_ = new AppTextController(bundle_ ? bundle_->description.value_or(QString()) : QString(), this);
    coverEmoji_ = bundle_ && !bundle_->coverEmoji.isEmpty() ? bundle_->coverEmoji : QStringLiteral("📦");
    if (bundle_)
        for (RecipeKind kind : kAllRecipeKinds)
            slots_[int(kind)] = bundle_->recipeIdOf(kind);

    recipe_ui::PageParts parts = recipe_ui::buildPage(this, bundle_ ? I(QStringLiteral("Edit protocol")) : I(QStringLiteral("New protocol")), [this] { closePage(router_, this); });
    saveButton_ = recipe_ui::button(I(QStringLiteral("Save")), recipe_ui::ButtonLook::textGreen, parts.bar);
    saveButton_->setObjectName(QStringLiteral("saveButton"));
    connect(saveButton_, &QAbstractButton::clicked, this, [this] { save(); });
    parts.actions->addWidget(saveButton_);
    parts.column->addWidget(parts.scroll, 1);

    auto* form = new AppFormFocusScope;
    form->setObjectName(QStringLiteral("bundleForm"));
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(16, 16, 16, 32);
    column->setSpacing(12);

    QWidget* identity = pest_ui::card(form, 16);
    auto* identityColumn = new QVBoxLayout(identity);
    identityColumn->setContentsMargins(14, 14, 14, 14);
    auto* identityRow = new QHBoxLayout;
    emojiTile_ = new QPushButton(coverEmoji_, identity);
    emojiTile_->setObjectName(QStringLiteral("coverEmojiTile"));
    emojiTile_->setFixedSize(64, 64);
    emojiTile_->setCursor(Qt::PointingHandCursor);
    emojiTile_->setStyleSheet(QStringLiteral("QPushButton { font-size: 32px; background: #F1F5F9; border: 1px solid #E2E8F0; border-radius: 14px; }"));
    connect(emojiTile_, &QAbstractButton::clicked, this, [this] { pickEmoji(); });
    identityRow->addWidget(emojiTile_, 0, Qt::AlignTop);
    auto* titleField = new AppTextField({.controller = title_, .label = I(QStringLiteral("Protocol name")), .hint = I(QStringLiteral("e.g. Blueberry acid soil · spring edition"))}, identity);
    titleField->setObjectName(QStringLiteral("titleField"));
    connect(title_, &AppTextController::textChanged, this, [this] { refreshSave(); });
    identityRow->addWidget(titleField, 1);
    identityColumn->addLayout(identityRow);
    auto* descriptionField = new AppTextField({.controller = description_,
                                               .label = I(QStringLiteral("Summary (optional)")),
                                               .hint = I(QStringLiteral("A sentence or two on what sets this protocol apart / when it fits")),
                                               .maxLines = 2,
                                               .keyboardType = AppKeyboardType::multiline},
                                              identity);
    descriptionField->setObjectName(QStringLiteral("descriptionField"));
    identityColumn->addWidget(descriptionField);
    column->addWidget(identity);

    QWidget* recipes = pest_ui::card(form, 16);
    auto* recipesColumn = new QVBoxLayout(recipes);
    recipesColumn->setContentsMargins(14, 12, 14, 12);
    recipesColumn->addWidget(pest_ui::label(I(QStringLiteral("Recipes (at least 1)")), 15, kInk, recipes, true));
    slotsBox_ = new QWidget(recipes);
    recipesColumn->addWidget(slotsBox_);
    new QVBoxLayout(slotsBox_);
    slotsBox_->layout()->setContentsMargins(0, 0, 0, 0);
    column->addWidget(recipes);
    warning_ = pest_ui::label(I(QStringLiteral("⚠️ Choose at least one recipe to save")), 12, QStringLiteral("#F59E0B"), form);
    warning_->setObjectName(QStringLiteral("slotWarning"));
    warning_->setAlignment(Qt::AlignCenter);
    column->addWidget(warning_);
    column->addStretch();
    parts.scroll->setWidget(form);
    rebuildSlots();
}

ProtocolBundleEditorPage::~ProtocolBundleEditorPage()
{
    result_.complete(std::nullopt);
}

bool ProtocolBundleEditorPage::canSave() const
{
    const bool anySlot = std::any_of(std::begin(slots_), std::end(slots_), [](const std::optional<QString>& s) { return s.has_value(); });
    return !title_->text().trimmed().isEmpty() && anySlot && !saving_;
}

const std::optional<QString>& ProtocolBundleEditorPage::slotOf(RecipeKind kind) const
{
    return slots_[int(kind)];
}

void ProtocolBundleEditorPage::setSlot(RecipeKind kind, std::optional<QString> recipeId)
{
    slots_[int(kind)] = std::move(recipeId);
    rebuildSlots();
}

void ProtocolBundleEditorPage::refreshSave()
{
    saveButton_->setEnabled(canSave());
    saveButton_->setText(saving_ ? I(QStringLiteral("Saving…"), {}, QStringLiteral("in progress")) : I(QStringLiteral("Save")));
    const bool anySlot = std::any_of(std::begin(slots_), std::end(slots_), [](const std::optional<QString>& s) { return s.has_value(); });
    warning_->setVisible(!anySlot);
}

void ProtocolBundleEditorPage::rebuildSlots()
{
    QLayout* layout = slotsBox_->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    bool first = true;
    for (RecipeKind kind : kAllRecipeKinds) {
        if (!first) {
            auto* d = new QWidget(slotsBox_);
            d->setFixedHeight(1);
            d->setAttribute(Qt::WA_StyledBackground);
            d->setStyleSheet(QStringLiteral("background: #E2E8F0;"));
            layout->addWidget(d);
        }
        first = false;
        auto* row = new QWidget(slotsBox_);
        row->setObjectName(QStringLiteral("editorSlot_") + recipeKindDbValue(kind));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 4, 0, 4);
        line->addWidget(pest_ui::label(recipeKindEmoji(kind), 18, kInk, row));
        const std::optional<QString>& id = slots_[int(kind)];
        if (!id) {
            QLabel* text = pest_ui::label(I(QStringLiteral("{kind}: none chosen"), {{QStringLiteral("kind"), recipeKindShownLabel(kind)}}), 13, QStringLiteral("#94A3B8"), row);
            text->setObjectName(QStringLiteral("slotTitle"));
            line->addWidget(text, 1);
        } else {
            auto* text = new AppElidedLabel(row);
            text->setObjectName(QStringLiteral("slotTitle"));
            const QString key = recipeKindDbValue(kind) + QLatin1Char(':') + *id;
            auto show = [this, text, kind, key] {
                const AsyncValue<std::optional<AnyRecipe>> state = stateOf(container_, recipeByIdProvider(key));
                using Kind = AsyncValue<std::optional<AnyRecipe>>::Kind;
                if (state.kind == Kind::loading) {
                    text->setTextColor(QColor(kGrey));
                    text->setText(I(QStringLiteral("Loading…")));
                } else if (state.kind == Kind::error) {
                    text->setTextColor(QColor(kRed));
                    text->setText(I(QStringLiteral("(failed to load)")));
                } else {
                    text->setTextColor(QColor(kInk));
                    text->setText(I(QStringLiteral("{kind}: {title}"), {{QStringLiteral("kind"), recipeKindShownLabel(kind)}, {QStringLiteral("title"), *state.value ? recipeMetaOf(**state.value).title : I(QStringLiteral("(deleted)"))}}));
                }
            };
            try {
                container_.watch(recipeByIdProvider(key), text, show);
            } catch (const std::exception&) {
            }
            show();
            line->addWidget(text, 1);
            QPushButton* remove = recipe_ui::button(QStringLiteral("✕"), recipe_ui::ButtonLook::textRed, row);
            remove->setObjectName(QStringLiteral("removeSlot"));
            remove->setToolTip(I(QStringLiteral("Remove")));
            connect(remove, &QAbstractButton::clicked, this, [this, kind] { setSlot(kind, std::nullopt); });
            line->addWidget(remove);
        }
        QPushButton* pick = recipe_ui::button(id ? I(QStringLiteral("Replace")) : I(QStringLiteral("Choose")), recipe_ui::ButtonLook::textGreen, row);
        pick->setObjectName(QStringLiteral("pickSlot"));
        connect(pick, &QAbstractButton::clicked, this, [this, kind] { pickRecipe(kind); });
        line->addWidget(pick);
        layout->addWidget(row);
    }
    refreshSave();
}

void ProtocolBundleEditorPage::pickRecipe(RecipeKind kind)
{
    tasks_.spawn(
        [this, kind]() -> Task<void> {
            auto picking = RecipePickerSheet::show(this, container_, kind);
            const std::optional<QString> id = co_await std::move(picking);
            if (id)
                setSlot(kind, id);
        },
        "pick recipe");
}

void ProtocolBundleEditorPage::setCoverEmoji(const QString& emoji)
{
    coverEmoji_ = emoji;
    emojiTile_->setText(emoji);
}

void ProtocolBundleEditorPage::pickEmoji()
{
    auto* sheet = new PestSheet(this, std::nullopt);
    auto* box = new QWidget(sheet->card());
    box->setObjectName(QStringLiteral("emojiSheet"));
    auto* grid = new QGridLayout(box);
    grid->setSpacing(8);
    for (int i = 0; i < kCoverEmojis.size(); ++i) {
        const QString emoji = kCoverEmojis[i];
        auto* tile = new QPushButton(emoji, box);
        tile->setObjectName(QStringLiteral("emojiTile"));
        tile->setFixedSize(52, 52);
        tile->setCursor(Qt::PointingHandCursor);
        const bool current = emoji == coverEmoji_;
        tile->setProperty("current", current);
        tile->setStyleSheet(current ? QStringLiteral("QPushButton { font-size: 26px; background: #F0FDF4; border: 2px solid #22C55E; border-radius: 12px; }")
                                    : QStringLiteral("QPushButton { font-size: 26px; background: white; border: 1px solid #E2E8F0; border-radius: 12px; }"));
        QPointer<ProtocolBundleEditorPage> self(this);
        connect(tile, &QAbstractButton::clicked, sheet, [self, sheet, emoji] {
            if (self)
                self->setCoverEmoji(emoji);
            sheet->finish(true);
        });
        grid->addWidget(tile, i / 6, i % 6);
    }
    sheet->content()->addWidget(pest_ui::dragHandle(sheet->card()), 0, Qt::AlignHCenter);
    sheet->content()->addWidget(box);
    sheet->relayout();
}

void ProtocolBundleEditorPage::save()
{
    if (!canSave())
        return;
    saving_ = true;
    refreshSave();
    tasks_.spawn([this] { return doSave(); }, "save bundle");
}

Task<void> ProtocolBundleEditorPage::doSave()
{
    try {
        ProtocolBundleEntity b;
        if (bundle_) {
            // What the page does not edit comes from the bundle as it was.
            b = *bundle_;
        } else {
            b.id = newUuidV4();
            b.createdAt = QDateTime::currentDateTimeUtc();
        }
        b.title = title_->text().trimmed();
        const QString description = description_->text().trimmed();
        b.description = description.isEmpty() ? std::nullopt : std::optional<QString>(description);
        b.coverEmoji = coverEmoji_;
        for (RecipeKind kind : kAllRecipeKinds)
            b.recipeIdOf(kind) = slots_[int(kind)];
        b.adoptionCount = 0;
        b.favoriteCount = 0;
        b.ratingCount = 0;
        b.ratingAvg.reset();
        b.updatedAt = QDateTime::currentDateTimeUtc();
        auto storing = container_.read(protocolBundleRepositoryProvider)->upsert(b);
        const ProtocolBundleEntity stored = co_await std::move(storing);
        container_.invalidate(protocolBundleByIdProvider(stored.id));
        AppToast::success(this, I(QStringLiteral("Draft saved")));
        result_.complete(stored);
        closePage(router_, this);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        AppToast::error(this, I(QStringLiteral("Save failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
        saving_ = false;
        refreshSave();
    }
}

} // namespace tallisk
