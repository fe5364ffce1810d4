/*
 * Shows plant groups in three places: a list of groups, a page with one group's plants, and a
 * sheet that edits its members. Each view has a rebuild that drops its old watches, reads the
 * providers again and puts one widget in a stack: error, progress, empty message or list. Provider
 * changes call scheduleRebuild. Edits go to the repository and then invalidate a provider, so the
 * views refresh through their watches. Group cards are made page by page, with plant data worked
 * out on a worker.
 */
#include "plugins/orchard/plant_library/presentation/plant_group_pages.h"
#include "utils/shown_failure.h"
#include "app/components/account_overlays.h"

#include "app/components/app_colors.h"
#include "app/components/app_glyphs.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_select.h"
#include "app/dodedov_chat/tasks/subagent_transcript_page.h"
#include "app/router/app_router.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/plant_avatar.h"
#include "plugins/orchard/plant_library/presentation/plant_card_rows.h"
#include "plugins/orchard/plant_library/presentation/plant_library_widgets.h"
#include "app/components/app_row_list_model.h"
#include "app/components/app_row_list_view.h"
#include "plugins/shared/presentation/domain_page_frame.h"
#include "platform/outside_text.h"
#include "utils/async/on_worker.h"
#include "utils/async/shared_task.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/queue_once.h"
#include "utils/state/state_container.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"

#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStackedLayout>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

using TreesValue = AsyncValue<QList<TreeEntity>>;
using IdsValue = AsyncValue<QList<QString>>;

// Empty while the trees have no value.
QList<TreeEntity> latestTrees(StateContainer& c, QObject* watches, std::function<void()> onChange)
{
    // The watch is bound to the watches object. Callers delete that object and pass a new one on
    // each rebuild, so that old watches do not pile up.
    try {
        const TreesValue& v = c.watch(allTreesStreamProvider, watches, std::move(onChange)).value();
        // The kind is not looked at: a value that is present is used even while the provider
        // reports something other than data.
        return v.value.value_or(QList<TreeEntity>());
    } catch (const std::exception&) {
        // A throwing provider counts as no trees, so the callers go on and show what else they
        // have.
        return {};
    }
}

QStringList toStringList(const QList<QString>& ids) { return QStringList(ids.begin(), ids.end()); }

// The rename dialog of a group: the trimmed new name, none when cancelled.
Task<std::optional<QString>> askGroupName(QWidget* context, QString title, QString confirm, QString initial)
{
    // Cancel gives none, while a name of spaces alone gives an empty string after trimming.
    // Callers have to test for both.
    AppTextInputDialog::Options o;
    o.cancelLabel = I(QStringLiteral("Cancel"));
    o.confirmLabel = confirm;
    o.hintText = I(QStringLiteral("Group name"));
    o.initialText = initial;
    auto asking = AppTextInputDialog::show(context, QString(), title, o);
    std::optional<QString> name = co_await std::move(asking);
    if (name)
        *name = name->trimmed();
    co_return name;
}

// The arguments are taken by value because the coroutine runs on after its caller has returned. c
// is a plain pointer, so the container must outlive the flow.
Task<void> renameGroupFlow(QPointer<QWidget> context, StateContainer* c, QString groupId, QString currentName)
{
    auto asking = askGroupName(context, I(QStringLiteral("Rename group")), I(QStringLiteral("OK")), currentName);
    const std::optional<QString> name = co_await std::move(asking);
    if (!name || name->isEmpty())
        co_return;
    std::shared_ptr<PlantGroupRepository> repo = c->read(plantGroupRepositoryProvider);
    auto updating = repo->updateGroup(groupId, *name);
    co_await std::move(updating);
    // Reached only when the update succeeded; if it throws, the failure goes to the caller and the
    // groups are not read again.
    c->invalidate(allGroupsStreamProvider);
}

// True when the group was deleted.
Task<bool> deleteGroupFlow(QPointer<QWidget> context, StateContainer* c, QString groupId, QString name)
{
    AppConfirmDialog::Options o;
    o.detail = I(QStringLiteral("Delete \"{name}\"?\nThe plants in the group are not deleted."), {{QStringLiteral("name"), name}});
    o.cancelLabel = I(QStringLiteral("Cancel"));
    o.destructive = true;
    auto asking = AppConfirmDialog::show(context, I(QStringLiteral("Delete")), I(QStringLiteral("Delete group")), o);
    const std::optional<ConfirmResult> answer = co_await std::move(asking);
    // A dialog closed without an answer and one answered with no both leave the group alone.
    if (!answer || !answer->confirmed)
        co_return false;
    std::shared_ptr<PlantGroupRepository> repo = c->read(plantGroupRepositoryProvider);
    auto deleting = repo->deleteGroup(groupId);
    co_await std::move(deleting);
    // The watching list is told after the repository is done, so that it does not read the deleted
    // group once more.
    c->invalidate(allGroupsStreamProvider);
    co_return true;
}

// What the group cards of one listing are made from: the members are read a page at a time, the
// plants' cards once, on a worker.
struct GroupCardSource {
    // Shared with the page source, so the repository stays alive while a page is being read.
    std::shared_ptr<PlantGroupRepository> repo;
    // A fixed copy: page offsets count into this list, so it must not change between two pages. A
    // change of the groups makes a new source instead.
    QList<PlantGroupEntity> groups;
    QList<TreeEntity> trees;
    QList<SpeciesEntity> species;
    // A tree's place in the list and its card.
    std::optional<QHash<QString, std::pair<int, AppListRow>>> plants;
};

// A group card's payload: the stored member ids, the cards of the first three existing plants
// and how many plants exist.
enum GroupPayload { groupMemberIds, groupShownPlants, groupPlantCount };

// A coroutine of its own, not a capturing lambda: its arguments live in its frame.
Task<std::vector<AppListRow>> groupCardPage(std::shared_ptr<GroupCardSource> source, int offset, int limit)
{
    // Filled by the first page and reused by later ones, so the cards of all plants are made once
    // per listing.
    if (!source->plants) {
        // The lambda carries its own copies of both lists, so the worker does not touch the shared
        // source.
        std::function<QHash<QString, std::pair<int, AppListRow>>()> build = [trees = source->trees, species = source->species] {
            QHash<QString, SpeciesEntity> byId;
            for (const SpeciesEntity& s : species)
                byId.insert(s.id, s);
            QHash<QString, std::pair<int, AppListRow>> out;
            // The index is kept beside the card because a hash has no order; it is what sorts a
            // group's members below.
            for (int i = 0; i < trees.size(); ++i)
                out.insert(trees[i].id, {i, plantCardRow(trees[i], byId)});
            return out;
        };
        source->plants = co_await onWorker(std::move(build));
    }
    std::vector<AppListRow> out;
    // The offset is widened before the sum, so a large limit cannot overflow int. An offset past
    // the last group gives an empty page.
    const qsizetype end = std::min<qsizetype>(source->groups.size(), qsizetype(offset) + limit);
    for (qsizetype i = std::max(0, offset); i < end; ++i) {
        const PlantGroupEntity group = source->groups[i];
        QStringList members;
        try {
            // The members are read group by group, in order, so the cost of a page grows with its
            // limit and not with the number of groups.
            auto reading = source->repo->getMembers(group.id);
            members = co_await std::move(reading);
        } catch (const CancelledError&) {
            // A cancelled read must end the whole page. Caught below, it would pass for a group
            // without members.
            throw;
        } catch (...) {
            // A card whose members do not read counts none, as before the members arrive.
        }
        // The existing plants in the library's order.
        std::vector<std::pair<int, const AppListRow*>> plants;
        // Ids whose plant no longer exists are skipped. The pointers lead into the plants hash,
        // and nothing is awaited between taking and using them.
        for (const QString& id : members)
            if (const auto it = source->plants->constFind(id); it != source->plants->cend())
                plants.emplace_back(it->first, &it->second);
        std::sort(plants.begin(), plants.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        QVariantList shown;
        // At most three cards go along, while the count covers all existing members: a group of
        // five carries three cards and the number 5.
        for (size_t k = 0; k < std::min<size_t>(3, plants.size()); ++k)
            shown << plants[k].second->payload;
        // The payload entries follow the order of GroupPayload. The member ids are kept as stored,
        // including those without a plant, because watchListedMembers compares them with the
        // stored list.
        out.push_back({group.id, group.name, ICount(qsizetype(plants.size()), QStringLiteral("1 plant"), QStringLiteral("{count} plants")), QString(),
                       QVariantList{members, shown, int(plants.size())}});
    }
    co_return out;
}

// Size and gap of an avatar as drawn on the card. groupAvatars and GroupCardDelegate both use
// them, so that the strip fits the place left for it.
constexpr int kAvatar = 28;
constexpr int kAvatarGap = 10;
// The avatars are drawn at twice their size for sharp screens.
constexpr int kAvatarScale = 2;

// The avatars of a group card in one strip: each plant's picture in a circle, a pale circle for
// a plant without one.
Task<AppListImage> groupAvatars(StateContainer& container, AppListRow row)
{
    // Each entry is the payload of a plant card. plantCardPicture needs nothing else, so the cards
    // below are left blank apart from it.
    const QVariantList shown = row.payload.toList().value(groupShownPlants).toList();
    std::vector<QImage> pictures;
    for (const QVariant& plant : shown) {
        AppListRow card;
        card.payload = plant;
        auto loading = plantCardPicture(container, std::move(card));
        pictures.push_back((co_await std::move(loading)).image);
    }
    // Without this return the strip's width would come out negative, as the gap is subtracted
    // once.
    if (pictures.empty())
        co_return AppListImage{};
    // The pictures are moved into the lambda, so the drawing on the worker shares nothing with
    // this coroutine.
    std::function<QImage()> compose = [pictures = std::move(pictures)] {
        const int side = kAvatar * kAvatarScale, gap = kAvatarGap * kAvatarScale;
        // Three pictures give 3 * (56 + 20) - 20 = 208 by 56 pixels, twice the 104 by 28 the
        // delegate draws into.
        QImage strip(int(pictures.size()) * (side + gap) - gap, side, QImage::Format_ARGB32_Premultiplied);
        strip.fill(Qt::transparent);
        QPainter p(&strip);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        for (size_t i = 0; i < pictures.size(); ++i) {
            const QRectF circle(qreal(i) * (side + gap), 0, side, side);
            QPainterPath clip;
            clip.addEllipse(circle);
            p.save();
            p.setClipPath(clip);
            if (pictures[i].isNull()) {
                p.fillRect(circle, QColor(0xF1, 0xF5, 0xF9));
            } else {
                // The picture is enlarged until it covers the circle, keeping its shape, then
                // centred; the clip cuts off what stands out. A 112 by 56 picture loses 28 pixels
                // on each side.
                const QImage scaled = pictures[i].scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
                p.drawImage(QPointF(circle.center().x() - scaled.width() / 2.0, circle.center().y() - scaled.height() / 2.0), scaled);
            }
            p.restore();
        }
        return strip;
    };
    QImage strip = co_await onWorker(std::move(compose));
    // false leaves out the mark that a cultivar's own picture gets on a plant card.
    co_return AppListImage{std::move(strip), false};
}

// A group card: the folder, the name over the plant count, the first three plants' avatars,
// "+N" for those past the third, and the chevron.
class GroupCardDelegate : public AppRowCardDelegate {
public:
    GroupCardDelegate() : AppRowCardDelegate(AppRowCardShape::line) {}

    // The fixed height leaves room for the 40 pixel folder and two lines of text. The width
    // follows the view but does not fall below 100.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override { return {std::max(option.rect.width(), 100), 68}; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QPainter& p = *painter;
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        // The half pixels put the one pixel border on whole pixels, so it stays sharp. The uneven
        // top and bottom insets leave the space between two cards.
        const QRectF box = QRectF(option.rect).adjusted(0.5, 4.5, -0.5, -3.5);
        p.setPen(QPen(QColor(0xE5, 0xE7, 0xEB), 1));
        p.setBrush(option.state & QStyle::State_MouseOver ? QColor(0xF8, 0xFA, 0xFC) : QColor(Qt::white));
        p.drawRoundedRect(box, 12, 12);
        const QRectF folder(box.left() + 12, box.center().y() - 20, 40, 40);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xEC, 0xFD, 0xF5));
        p.drawRoundedRect(folder, 10, 10);
        p.setFont(sized(option.font, 20, false));
        p.setPen(QColor::fromRgba(AppColors::deepGreen));
        p.drawText(folder, Qt::AlignCenter | Qt::TextSingleLine, QStringLiteral("📁"));
        // right moves leftwards as parts are placed: chevron, "+N" disc, avatars. What is left up
        // to the folder belongs to the text, so this order of drawing has to stay.
        qreal right = box.right() - 12;
        p.setFont(sized(option.font, 20, false));
        p.setPen(QColor::fromRgba(AppColors::muted));
        p.drawText(QRectF(right - 10, box.top(), 10, box.height()), Qt::AlignCenter | Qt::TextSingleLine, QStringLiteral("›"));
        right -= 20;
        const QVariantList payload = rowPayload(index);
        const int count = payload.value(groupPlantCount).toInt();
        // With five plants the disc reads "+2", as three are shown as avatars.
        if (count > 3) {
            const QRectF disc(right - kAvatar, box.center().y() - kAvatar / 2.0, kAvatar, kAvatar);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0xE5, 0xE7, 0xEB));
            p.drawEllipse(disc);
            p.setFont(sized(option.font, 11, true));
            p.setPen(QColor::fromRgba(AppColors::slate));
            p.drawText(disc, Qt::AlignCenter | Qt::TextSingleLine, QStringLiteral("+") + QString::number(count - 3));
            right -= kAvatar + kAvatarGap;
        }
        // The width comes from the number of avatars and not from the image, so the text does not
        // jump when the picture arrives. Three avatars take 3 * 38 - 10 = 104 pixels.
        const int shown = int(payload.value(groupShownPlants).toList().size());
        if (shown > 0) {
            const qreal width = shown * (kAvatar + kAvatarGap) - kAvatarGap;
            const QRectF strip(right - width, box.center().y() - kAvatar / 2.0, width, kAvatar);
            const QImage image = index.data(AppRowListModel::imageRole).value<QImage>();
            if (!image.isNull())
                p.drawImage(strip, image);
            right -= width + kAvatarGap;
        }
        const qreal left = folder.right() + 12;
        // On a narrow card right can pass left; the width is then held at zero.
        const QRectF text(left, box.top(), std::max<qreal>(0, right - left), box.height());
        line(p, QRectF(text.left(), text.center().y() - 20, text.width(), 20), index.data(AppRowListModel::titleRole).toString(),
             sized(option.font, 15, true), QColor(0x0F, 0x17, 0x2A));
        line(p, QRectF(text.left(), text.center().y() + 2, text.width(), 18), index.data(AppRowListModel::subtitleRole).toString(),
             sized(option.font, 12, false), QColor::fromRgba(AppColors::muted));
        p.restore();
    }

private:
    QVariantList rowPayload(const QModelIndex& index) const
    {
        // The payload is not a model role, so the row itself is asked for. Another kind of model,
        // or no such row, gives an empty list, and the card is drawn without avatars and disc.
        const auto* model = qobject_cast<const AppRowListModel*>(index.model());
        const AppListRow* row = model ? model->rowAt(index.row()) : nullptr;
        return row ? row->payload.toList() : QVariantList();
    }
    static QFont sized(QFont f, int px, bool bold)
    {
        // The font is a copy, so the view's own font stays as it was.
        f.setPixelSize(px);
        f.setBold(bold);
        return f;
    }
    // A group's name is the user's text: shown as it is, its hidden characters as markers.
    static void line(QPainter& p, const QRectF& box, const QString& text, const QFont& font, const QColor& pen)
    {
        p.setFont(font);
        p.setPen(pen);
        p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   QFontMetrics(font).elidedText(tallisk::displayText(OutsideText(text)), Qt::ElideRight, int(box.width()), Qt::TextSingleLine));
    }
};

// One plant of a group's grid: picture, name and species; opens the plant.
// A member line's picture: the plant's photo in a circle, a pale circle until it is there.
void paintCircleAvatar(QPainter& p, const QRectF& box, const QModelIndex& index)
{
    // The circle is six pixels larger than the box on each side, so a box of 20 gives a circle of
    // 32. The painter of the row must leave that room.
    const QRectF circle = box.adjusted(-6, -6, 6, 6);
    QPainterPath clip;
    clip.addEllipse(circle);
    p.save();
    p.setClipPath(clip);
    const QImage image = index.data(AppRowListModel::imageRole).value<QImage>();
    if (image.isNull()) {
        p.fillRect(circle, QColor(0xF1, 0xF5, 0xF9));
    } else {
        // The target rectangle covers the circle in the picture's own proportions and is centred
        // on it; the clip path removes the overhang.
        const QSizeF scaled = QSizeF(image.size()).scaled(circle.size(), Qt::KeepAspectRatioByExpanding);
        p.drawImage(QRectF(circle.center().x() - scaled.width() / 2, circle.center().y() - scaled.height() / 2, scaled.width(), scaled.height()), image);
    }
    p.restore();
}

void paintCheck(QPainter& p, const QRectF& box, bool ticked)
{
    // Drawn by hand instead of using a check box widget, since a row has no widgets. The inset
    // keeps the border within the box.
    const QRectF square = box.adjusted(1, 1, -1, -1);
    p.setPen(QPen(ticked ? QColor(0x16, 0xA3, 0x4A) : QColor(0x94, 0xA3, 0xB8), 1.2));
    p.setBrush(ticked ? QColor(0x22, 0xC5, 0x5E) : QColor(Qt::white));
    p.drawRoundedRect(square, 3, 3);
    if (!ticked)
        return;
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF{QPointF(square.left() + 3.5, square.center().y()), QPointF(square.center().x() - 1, square.bottom() - 4),
                             QPointF(square.right() - 3.5, square.top() + 4)});
}

// The plant cards of a list with every line marked for its check at the end.
Task<std::vector<AppListRow>> checkableRows(AppListPageSource source, int offset, int limit)
{
    // The source is held by value, so it lives in this coroutine's frame until the page arrives.
    // The rows carry just the mark that a check belongs there; whether it is ticked is looked up
    // when painting.
    auto reading = source(offset, limit);
    std::vector<AppListRow> rows = co_await std::move(reading);
    for (AppListRow& r : rows)
        r.flagged = true;
    co_return rows;
}

QWidget* centredMessage(const QStringList& lines, QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("emptyState"));
    auto* column = new QVBoxLayout(box);
    column->setAlignment(Qt::AlignCenter);
    column->setSpacing(6);
    // The position of a line decides its style: the first is a large symbol, the second a bold
    // heading, later ones small and muted.
    for (int i = 0; i < lines.size(); ++i)
        column->addWidget(plant_ui::label(lines[i], i == 0 ? 40 : (i == 1 ? 15 : 12), i == 1 ? AppColors::slate : AppColors::muted, box, i == 1), 0,
                          Qt::AlignCenter);
    return box;
}

using plant_ui::clearStack;

} // namespace

QList<TreeEntity> groupPlants(const QList<TreeEntity>& allTrees, const QStringList& memberIds)
{
    // The set makes each lookup quick and ignores repeated ids. The result keeps the order of
    // allTrees, and ids without a tree drop out.
    const QSet<QString> members(memberIds.begin(), memberIds.end());
    QList<TreeEntity> out;
    for (const TreeEntity& t : allTrees)
        if (members.contains(t.id))
            out << t;
    return out;
}

// ---- groups view ----

PlantGroupListView::PlantGroupListView(StateContainer& container, AppRouter* router, std::function<void()> onAllPlants, QWidget* parent)
    : QWidget(parent), container_(container), router_(router)
{
    setObjectName(QStringLiteral("plantGroupListView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 8, 16, 0);
    column->setSpacing(8);
    auto* header = new QHBoxLayout;
    count_ = plant_ui::label(QString(), 13, AppColors::slate, this);
    count_->setObjectName(QStringLiteral("groupCount"));
    header->addWidget(count_);
    header->addStretch(1);
    QToolButton* all = plant_ui::iconButton(QStringLiteral("▦"), I(QStringLiteral("All plants")), AppColors::slate, this);
    all->setObjectName(QStringLiteral("allPlantsButton"));
    // onAllPlants is called without a test, so the view has to be given a callable one.
    connect(all, &QToolButton::clicked, this, [onAllPlants] { onAllPlants(); });
    header->addWidget(all);
    QToolButton* add = plant_ui::iconButton(QStringLiteral("＋"), I(QStringLiteral("New group")), AppColors::primaryGreen, this);
    add->setObjectName(QStringLiteral("newGroupButton"));
    connect(add, &QToolButton::clicked, this, [this] { scope_.spawn([this] { return createGroup(); }, "create plant group"); });
    header->addWidget(add);
    column->addLayout(header);
    auto* bodyHost = new QWidget(this);
    body_ = new QStackedLayout(bodyHost);
    column->addWidget(bodyHost, 1);
    rows_ = new AppRowListModel(this);
    // The loader captures this view, which is also the parent of the model, so the two go
    // together.
    rows_->setImageLoader([this](AppListRow row) { return groupAvatars(container_, std::move(row)); });
    list_ = new AppRowListView(rows_, AppRowCardShape::line, bodyHost);
    list_->setObjectName(QStringLiteral("groupList"));
    list_->setCardDelegate(new GroupCardDelegate);
    connect(list_, &AppRowListView::rowActivated, this, [this](const AppListRow& row) { pushOverlayPage(this, new PlantGroupDetailPage(container_, router_, row.id)); });
    // row is null when the menu was asked for away from a card; nothing opens then.
    connect(list_, &AppRowListView::menuRequested, this, [this](const AppListRow* row, QPoint) {
        if (row)
            showActions(row->id, row->title);
    });
    // Members are watched for groups that have been listed, so the watches are brought up to date
    // each time a page comes in.
    connect(rows_, &AppRowListModel::pageArrived, this, [this] { watchListedMembers(); });
    body_->addWidget(list_);
    rebuild();
}

void PlantGroupListView::showActions(const QString& groupId, const QString& name)
{
    // The sheet holds one button per action. Its lambdas keep the id and name by value, because
    // the row they came from may be replaced while the sheet is open.
    auto* sheet = new PestSheet(this, std::nullopt);
    sheet->setObjectName(QStringLiteral("groupActionsSheet"));
    auto addRow = [&](const QString& text, QRgb color, std::function<void()> run) {
        auto* b = new QPushButton(text, sheet->card());
        b->setCursor(Qt::PointingHandCursor);
        b->setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: none; padding: 12px 8px; font-size: 15px; color: %1; }")
                             .arg(QColor::fromRgba(color).name()));
        // The sheet is closed before the action runs, so the dialog that follows does not open on
        // top of it.
        connect(b, &QPushButton::clicked, sheet, [sheet, run] {
            sheet->finish();
            run();
        });
        sheet->content()->addWidget(b);
    };
    // The flows run detached and may outlast this view. They therefore get a guarded pointer to
    // it, and the container directly rather than through the view.
    QPointer<QWidget> self(this);
    StateContainer* c = &container_;
    addRow(I(QStringLiteral("✏️  Rename")), AppColors::ink, [self, c, groupId, name] {
        spawnDetached(renameGroupFlow(self, c, groupId, name), "rename plant group");
    });
    addRow(I(QStringLiteral("🗑  Delete group")), AppColors::danger, [self, c, groupId, name] {
        spawnDetached(deleteGroupFlow(self, c, groupId, name), "delete plant group");
    });
    sheet->relayout();
}

// Keeps one watch per listed group, so that a change of members made elsewhere refreshes the
// cards. The comparison with what the cards were made from stops the watches from setting off
// rebuilds without end.
void PlantGroupListView::watchListedMembers()
{
    QSet<QString> listed;
    for (const AppListRow& row : rows_->rows()) {
        listed.insert(row.id);
        // Renewed on every arrival, even for a group that is already watched, so later notices are
        // compared with the cards now on show.
        listedMembers_.insert(row.id, row.payload.toList().value(groupMemberIds).toStringList());
        if (memberWatches_.contains(row.id))
            continue;
        // Each group has its own context object, so one watch can be dropped without touching the
        // others.
        auto* context = new QObject(this);
        memberWatches_.insert(row.id, context);
        try {
            container_.watch(groupMembersProvider(row.id), context, [this, id = row.id] {
                try {
                    const IdsValue& now = container_.read(groupMembersProvider(id)).value();
                    // A first value equal to the listed members changes nothing. Rebuilding on it
                    // would list the groups again, bring new pages and call this method once more.
                    // A different order counts as a change.
                    if (now.kind == IdsValue::Kind::data && now.value && toStringList(*now.value) != listedMembers_.value(id))
                        scheduleRebuild();
                } catch (const std::exception&) {
                }
            });
        } catch (const std::exception&) {
            // Signed out: the cards stay as they were read.
        }
    }
    // Drops the watches of groups that are no longer listed. erase already gives the next entry,
    // so the iterator is stepped only for groups that stay.
    for (auto it = memberWatches_.begin(); it != memberWatches_.end();) {
        if (listed.contains(it.key())) {
            ++it;
            continue;
        }
        listedMembers_.remove(it.key());
        // Deleting the context ends the watch that was bound to it.
        delete it.value();
        it = memberWatches_.erase(it);
    }
}

Task<void> PlantGroupListView::createGroup()
{
    co_await scope_.enter();
    auto asking = askGroupName(this, I(QStringLiteral("New group")), I(QStringLiteral("Create")), QString());
    const std::optional<QString> name = co_await std::move(asking);
    // Cancelled or blank: no group is made.
    if (!name || name->isEmpty())
        co_return;
    std::shared_ptr<PlantGroupRepository> repo = container_.read(plantGroupRepositoryProvider);
    auto creating = repo->createGroup(*name);
    co_await std::move(creating);
    // The new card is not added by hand; rebuild watches the groups and lists them again.
    container_.invalidate(allGroupsStreamProvider);
}

void PlantGroupListView::scheduleRebuild()
{
    // The rebuild is queued and not run inside the change notice, because it deletes the watches_
    // object through which the notice came.
    queueOnce(this, queued_, [this] { rebuild(); });
}

void PlantGroupListView::rebuild()
{
    // The old watches go first, so a change cannot reach this view twice. On the first call the
    // pointer is null, which delete accepts.
    delete watches_;
    watches_ = new QObject(this);
    // The list lives on: a change lists the groups again in place.
    const bool inPlace = body_->currentWidget() == list_;
    // The current widget is asked for above, before this call takes the others out of the stack.
    // The list is named here so that it is spared.
    clearStack(body_, list_);
    QWidget* host = body_->parentWidget();
    auto show = [&](QWidget* w) {
        body_->addWidget(w);
        body_->setCurrentWidget(w);
    };
    // The trees are watched before any early return, so a later change brings this method back
    // whatever is on show now.
    const QList<TreeEntity> trees = latestTrees(container_, watches_, [this] { scheduleRebuild(); });
    // Stays null when the watch throws; failure then holds the text to show.
    const AsyncValue<QList<PlantGroupEntity>>* groups = nullptr;
    QString failure;
    try {
        groups = &container_.watch(allGroupsStreamProvider, watches_, [this] { scheduleRebuild(); }).value();
    } catch (const std::exception&) {
        failure = shownFailureText(std::current_exception());
    }
    // The value itself is tested as well as the kind, since the code below reads it without
    // another check.
    const bool hasValue = groups && groups->kind == AsyncValue<QList<PlantGroupEntity>>::Kind::data && groups->value;
    count_->setText(hasValue ? ICount(groups->value->size(), QStringLiteral("1 group in all"), QStringLiteral("{count} groups in all")) : QString());
    // An error goes before progress and the empty message. When failure is empty, groups is set,
    // so its error can be read.
    if (!failure.isEmpty() || (groups && groups->kind == AsyncValue<QList<PlantGroupEntity>>::Kind::error)) {
        auto* box = new QWidget(host);
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(plant_ui::loadFailed(failure.isEmpty() ? plant_ui::errorText(groups->error) : failure, box));
        column->addStretch(1);
        show(box);
        return;
    }
    if (!hasValue) {
        show(plant_ui::progress(host));
        return;
    }
    if (groups->value->isEmpty()) {
        show(centredMessage({QStringLiteral("🗂"), I(QStringLiteral("No groups yet")), I(QStringLiteral("Tap + at the top right to create your first group"))}, host));
        return;
    }
    // A new source for every rebuild, shared with the page lambda, because pages are still asked
    // for after this method has returned.
    auto source = std::make_shared<GroupCardSource>();
    try {
        // The repository is read before the species: if the dictionary throws, the repository is
        // already set and the list can still be shown.
        source->repo = container_.read(plantGroupRepositoryProvider);
        source->species = container_.watch(speciesListProvider, watches_, [this] { scheduleRebuild(); }).value().value.value_or(QList<SpeciesEntity>());
    } catch (const std::exception&) {
        // Without the dictionary the avatars show the plants' own pictures only.
    }
    // Without a repository no members can be read, so the view waits instead of listing cards that
    // would count none.
    if (!source->repo) {
        show(plant_ui::progress(host));
        return;
    }
    source->groups = *groups->value;
    source->trees = trees;
    // The rows are replaced in place only when the list was already showing; coming from a message
    // or progress, the listing starts afresh.
    rows_->setSource([source](int offset, int limit) { return groupCardPage(source, offset, limit); }, inPlace);
    body_->setCurrentWidget(list_);
}

// ---- group detail page ----

PlantGroupDetailPage::PlantGroupDetailPage(StateContainer& container, AppRouter* router, QString groupId, QWidget* parent)
    : QWidget(parent), container_(container), router_(router), groupId_(std::move(groupId))
{
    setObjectName(QStringLiteral("plantGroupDetailPage"));
    DomainPageFrame frame = buildDomainPageFrame(this, 0xFFF8FAFC);
    // The page owns its own end: back deletes it once the click has been handled.
    connect(frame.back, &QAbstractButton::clicked, this, &QObject::deleteLater);
    title_ = plant_ui::label(I(QStringLiteral("Group")), 20, 0xFF0F172A, frame.bar, true);
    title_->setObjectName(QStringLiteral("groupTitle"));
    frame.barRow->addWidget(title_, 1);
    QToolButton* members = plant_ui::iconButton(QStringLiteral("✎"), I(QStringLiteral("Manage members")), AppColors::slate, frame.bar);
    members->setObjectName(QStringLiteral("manageMembersButton"));
    connect(members, &QToolButton::clicked, this, [this] { openMemberEditor(); });
    frame.barRow->addWidget(members);
    AppSelect::Options more;
    more.options = {AppSelectOption{.value = QStringLiteral("rename"), .label = I(QStringLiteral("Rename"))},
                    AppSelectOption{.value = QStringLiteral("delete"), .label = I(QStringLiteral("Delete group"))}};
    more.appearance = AppSelectAppearance::customTrigger;
    more.triggerBuilder = [](std::function<void()> open) -> QWidget* {
        QToolButton* b = plant_ui::iconButton(QStringLiteral("⋯"), QString(), AppColors::slate, nullptr);
        b->setObjectName(QStringLiteral("moreButton"));
        QObject::connect(b, &QToolButton::clicked, b, [open] {
            if (open)
                open();
        });
        return b;
    };
    auto* moreSelect = new AppSelect(std::move(more), frame.bar);
    connect(moreSelect, &AppSelect::changed, this, [this, moreSelect](const QVariant& v) {
        // The select works as a menu of commands, so no choice is left standing. An empty value
        // matches neither branch below.
        moreSelect->setValue(QVariant());
        if (v.toString() == u"rename")
            scope_.spawn([this] { return rename(); }, "rename plant group");
        else if (v.toString() == u"delete")
            scope_.spawn([this] { return remove(); }, "delete plant group");
    });
    frame.barRow->addWidget(moreSelect);
    frame.column->addWidget(frame.bar);

    auto* body = new QWidget(this);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 8, 16, 12);
    column->setSpacing(8);
    search_ = new QLineEdit(body);
    neverKeepTypedText(search_); // a filter on a page, not work of the user's
    search_->setObjectName(QStringLiteral("plantSearch"));
    search_->setPlaceholderText(I(QStringLiteral("Search plants…")));
    search_->addAction(appGlyphIcon(AppGlyph::search, AppColors::muted), QLineEdit::LeadingPosition);
    search_->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid #E5E7EB; border-radius: 10px; padding: 6px 10px; background: white; }"));
    // Typing rebuilds at once rather than through the queue. Spaces around the text do not count
    // as part of the search.
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& t) {
        query_ = t.trimmed();
        rebuild();
    });
    column->addWidget(search_);
    count_ = plant_ui::label(QString(), 12, AppColors::slate, body);
    count_->setObjectName(QStringLiteral("plantCount"));
    column->addWidget(count_);
    auto* bodyHost = new QWidget(body);
    body_ = new QStackedLayout(bodyHost);
    column->addWidget(bodyHost, 1);
    rows_ = new AppRowListModel(this);
    givePlantCardPictures(*rows_, container_);
    // The grid starts under the page and hidden. rebuild moves it into the stack when there are
    // plants to show and takes it out again before clearing.
    grid_ = new AppRowListView(rows_, AppRowCardShape::tile, this);
    grid_->setObjectName(QStringLiteral("groupPlantGrid"));
    grid_->setTileLayout(160, 12, 0.78);
    grid_->hide();
    // A page made without a router still shows its plants; a click on one then does nothing.
    connect(grid_, &AppRowListView::rowActivated, this, [this](const AppListRow& row) {
        if (router_)
            router_->pushLocation(QStringLiteral("/trees/") + row.id);
    });
    auto* fabRow = new QHBoxLayout;
    fabRow->addStretch(1);
    auto* fab = new QPushButton(I(QStringLiteral("＋ Add plants")), body);
    fab->setObjectName(QStringLiteral("addPlantsButton"));
    fab->setCursor(Qt::PointingHandCursor);
    fab->setStyleSheet(QStringLiteral("QPushButton { background: #22C55E; color: white; border: none; border-radius: 20px; padding: 10px 18px; font-weight: 600; }"));
    connect(fab, &QPushButton::clicked, this, [this] { openMemberEditor(); });
    fabRow->addWidget(fab);
    column->addLayout(fabRow);
    frame.column->addWidget(body, 1);
    rebuild();
}

void PlantGroupDetailPage::scheduleRebuild()
{
    queueOnce(this, queued_, [this] { rebuild(); });
}

void PlantGroupDetailPage::rebuild()
{
    delete watches_;
    watches_ = new QObject(this);
    // The grid lives on: a refresh lists the plants again in place.
    body_->removeWidget(grid_);
    grid_->hide();
    // clearStack is given nothing to spare here, so the grid must be back under the page first or
    // it would be cleared with the rest.
    grid_->setParent(this);
    clearStack(body_);
    QWidget* host = body_->parentWidget();
    // Cleared before each lookup, so a group that is gone leaves no old name behind; rename and
    // remove then do nothing.
    groupName_.reset();
    try {
        const auto& groups = container_.watch(allGroupsStreamProvider, watches_, [this] { scheduleRebuild(); }).value();
        if (groups.value)
            for (const PlantGroupEntity& g : *groups.value)
                if (g.id == groupId_) {
                    groupName_ = g.name;
                    break;
                }
    } catch (const std::exception&) {
    }
    title_->setText(groupName_.value_or(I(QStringLiteral("Group"))));
    const QList<TreeEntity> trees = latestTrees(container_, watches_, [this] { scheduleRebuild(); });
    const IdsValue* members = nullptr;
    QString failure;
    try {
        members = &container_.watch(groupMembersProvider(groupId_), watches_, [this] { scheduleRebuild(); }).value();
    } catch (const std::exception&) {
        failure = shownFailureText(std::current_exception());
    }
    // Members that are loading or failed count as an empty list here. The checks below tell those
    // cases apart from a group that is really empty.
    const QList<TreeEntity> plants = groupPlants(trees, members && members->value ? toStringList(*members->value) : QStringList());
    const QList<TreeEntity> shown = searchPlants(plants, query_);
    // Counts the plants that match the search, not all members of the group.
    count_->setText(ICount(shown.size(), QStringLiteral("1 plant in all"), QStringLiteral("{count} plants in all")));
    QWidget* next = nullptr;
    // The order matters: error, then progress, then nothing to show, then the grid. Testing for an
    // empty list first would call a loading group empty.
    if (!failure.isEmpty() || (members && members->kind == IdsValue::Kind::error)) {
        next = plant_ui::loadFailed(failure.isEmpty() ? plant_ui::errorText(members->error) : failure, host);
    } else if (!members || members->kind != IdsValue::Kind::data) {
        next = plant_ui::progress(host);
    } else if (shown.isEmpty()) {
        // An empty group gets a hint on how to add plants, while a search without hits gets just a
        // short message.
        next = plants.isEmpty() ? centredMessage({QStringLiteral("🍃"), I(QStringLiteral("This group has no plants yet")), I(QStringLiteral("Tap the edit button at the top right to add plants"))}, host)
                                : centredMessage({QStringLiteral("🍃"), I(QStringLiteral("No matching plants"))}, host);
    } else {
        // Titles and species made on a worker; only the cards on screen are painted.
        QList<SpeciesEntity> species;
        try {
            species = container_.watch(speciesListProvider, watches_, [this] { scheduleRebuild(); }).value().value.value_or(QList<SpeciesEntity>());
        } catch (const std::exception&) {
            // Without the dictionary the species line is a dash.
        }
        // The same search means the data changed, so the plants are refreshed in place. Another
        // search is a new listing.
        const bool inPlace = listedQuery_ == query_;
        listedQuery_ = query_;
        rows_->setSource(plantCardPages(shown, species), inPlace);
        // Back into the stack's host after rebuild took the grid out above; setCurrentWidget then
        // shows it again.
        grid_->setParent(host);
        next = grid_;
    }
    body_->addWidget(next);
    body_->setCurrentWidget(next);
}

Task<void> PlantGroupDetailPage::rename()
{
    co_await scope_.enter();
    // The name is unknown until the groups have been read, and without it the dialog would have
    // nothing to start from.
    if (!groupName_)
        co_return;
    auto renaming = renameGroupFlow(this, &container_, groupId_, *groupName_);
    co_await std::move(renaming);
}

Task<void> PlantGroupDetailPage::remove()
{
    co_await scope_.enter();
    if (!groupName_)
        co_return;
    auto deleting = deleteGroupFlow(this, &container_, groupId_, *groupName_);
    const bool deleted = co_await std::move(deleting);
    // The page goes away with its group. After a cancelled deletion it stays as it was.
    if (deleted)
        deleteLater();
}

// An unknown name is passed as an empty string, so the sheet opens with a title that lacks it.
void PlantGroupDetailPage::openMemberEditor() { GroupMemberEditorSheet::open(this, container_, groupId_, groupName_.value_or(QString())); }

// ---- member editor sheet ----

GroupMemberEditorSheet::GroupMemberEditorSheet(StateContainer& container, QString groupId, QString groupName, QWidget* parent)
    : QWidget(parent), container_(container), groupId_(std::move(groupId))
{
    setObjectName(QStringLiteral("groupMemberEditorSheet"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(pest_ui::dragHandle(this), 0, Qt::AlignHCenter);
    auto* header = new QHBoxLayout;
    QLabel* title = plant_ui::label(I(QStringLiteral("Members of \"{group}\""), {{QStringLiteral("group"), groupName}}), 16, 0xFF0F172A, this, true);
    title->setObjectName(QStringLiteral("sheetTitle"));
    header->addWidget(title, 1);
    save_ = new QPushButton(I(QStringLiteral("Save")), this);
    save_->setObjectName(QStringLiteral("saveButton"));
    save_->setFlat(true);
    save_->setCursor(Qt::PointingHandCursor);
    save_->setStyleSheet(QStringLiteral("QPushButton { color: #16A34A; font-weight: 600; border: none; padding: 6px 10px; } QPushButton:disabled { color: #94A3B8; }"));
    // The button goes through save(), which blocks a second click before the coroutine starts.
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
    header->addWidget(save_);
    column->addLayout(header);
    count_ = plant_ui::label(QString(), 12, AppColors::muted, this);
    count_->setObjectName(QStringLiteral("selectedCount"));
    column->addWidget(count_);
    auto* divider = new QWidget(this);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: #E5E7EB;"));
    column->addWidget(divider);
    auto* bodyHost = new QWidget(this);
    body_ = new QStackedLayout(bodyHost);
    column->addWidget(bodyHost, 1);
    rows_ = new AppRowListModel(this);
    givePlantCardPictures(*rows_, container_);
    list_ = new AppRowListView(rows_, AppRowCardShape::line, bodyHost);
    list_->setObjectName(QStringLiteral("memberList"));
    list_->cardDelegate()->setMarkPainter(paintCircleAvatar);
    // The tick is read from ticked_ at the moment of painting and is not stored in the row, so a
    // change needs a repaint and no new listing.
    list_->cardDelegate()->setFlagPainter([this](QPainter& p, const QRectF& box, const QModelIndex& index) {
        paintCheck(p, box, ticked_.contains(index.data(AppRowListModel::idRole).toString()));
    });
    // A click on a line flips its tick, wherever on the line it lands.
    connect(list_, &AppRowListView::rowActivated, this, [this](const AppListRow& row) { setTicked(row.id, !ticked_.contains(row.id)); });
    body_->addWidget(list_);
    rebuild();
}

GroupMemberEditorSheet* GroupMemberEditorSheet::open(QWidget* context, StateContainer& container, QString groupId, QString groupName)
{
    auto* sheet = new PestSheet(context, 0.7);
    sheet->setObjectName(QStringLiteral("groupMemberSheet"));
    auto* editor = new GroupMemberEditorSheet(container, std::move(groupId), std::move(groupName), sheet->card());
    sheet->content()->addWidget(editor, 1);
    // Set after the constructor has run, so the constructor and its first rebuild must not use
    // sheet_.
    editor->sheet_ = sheet;
    // The editor does not know how it is closed; it sends the signal and the sheet ends itself.
    connect(editor, &GroupMemberEditorSheet::closeRequested, sheet, [sheet] { sheet->finish(); });
    sheet->relayout();
    return editor;
}

Task<void> GroupMemberEditorSheet::show(QWidget* context, StateContainer& container, QString groupId, QString groupName)
{
    GroupMemberEditorSheet* editor = open(context, container, std::move(groupId), std::move(groupName));
    // The future is copied out before waiting, so the editor, which may be gone by then, is not
    // touched afterwards.
    SharedFuture<bool> closed = editor->sheet_->closed();
    co_await awaitShared(closed);
}

void GroupMemberEditorSheet::setTicked(const QString& treeId, bool ticked)
{
    // Stops a repeated tick from adding the same id to selected_ twice.
    if (ticked == ticked_.contains(treeId))
        return;
    // selected_ keeps the order and is what gets saved, while ticked_ answers quickly whether an
    // id is in it. Both must change together.
    if (ticked) {
        selected_ << treeId;
        ticked_.insert(treeId);
    } else {
        selected_.removeAll(treeId);
        ticked_.remove(treeId);
    }
    count_->setText(ICount(selected_.size(), QStringLiteral("1 selected"), QStringLiteral("{count} selected")));
    // The row may not be loaded yet; rowOf is then negative, and the tick shows when the row is
    // first painted.
    if (const int row = rows_->rowOf(treeId); row >= 0)
        list_->update(rows_->index(row));
}

void GroupMemberEditorSheet::save()
{
    // One save at a time: saving_ stays set until runSave calls done, whether it succeeded or
    // failed.
    if (saving_)
        return;
    saving_ = true;
    save_->setEnabled(false);
    save_->setText(QStringLiteral("…"));
    scope_.spawn([this] { return runSave(); }, "save group members");
}

Task<void> GroupMemberEditorSheet::runSave()
{
    co_await scope_.enter();
    // Shared by both ways out, so the button can be used again after a failure as well as after a
    // success.
    auto done = [this] {
        saving_ = false;
        save_->setEnabled(true);
        save_->setText(I(QStringLiteral("Save")));
    };
    try {
        std::shared_ptr<PlantGroupRepository> repo = container_.read(plantGroupRepositoryProvider);
        // The whole list is handed over, so the ticks at this moment replace the stored members
        // rather than being added to them.
        auto setting = repo->setMembers(groupId_, selected_);
        co_await std::move(setting);
        // The detail page watches the same provider, so its grid follows the saved members.
        container_.invalidate(groupMembersProvider(groupId_));
    } catch (...) {
        // The sheet stays open with its ticks; the failure goes on to the error record.
        done();
        // Leaves before the signal below, which is why a failed save does not close the sheet.
        throw;
    }
    done();
    // Sent last, because it finishes the sheet that holds this editor.
    Q_EMIT closeRequested();
}

void GroupMemberEditorSheet::scheduleRebuild()
{
    queueOnce(this, queued_, [this] { rebuild(); });
}

void GroupMemberEditorSheet::rebuild()
{
    // Also ends the watch on the members. It is made again below only while the ticks have not
    // been filled.
    delete watches_;
    watches_ = new QObject(this);
    QList<TreeEntity> trees = latestTrees(container_, watches_, [this] { scheduleRebuild(); });
    if (!loaded_) {
        try {
            const IdsValue& members = container_.watch(groupMembersProvider(groupId_), watches_, [this] { scheduleRebuild(); }).value();
            // Filled once: later changes of the stored members leave the user's ticks alone.
            if (members.value) {
                // The stored order is kept in the list, and ids of plants that no longer exist
                // stay in it until they are removed. The count includes them.
                selected_ = toStringList(*members.value);
                ticked_ = QSet<QString>(selected_.begin(), selected_.end());
                loaded_ = true;
            }
        } catch (const std::exception&) {
        }
    }
    // Hidden until the members are known, so it does not claim that nothing is selected.
    count_->setVisible(loaded_);
    count_->setText(ICount(selected_.size(), QStringLiteral("1 selected"), QStringLiteral("{count} selected")));
    // The list lives on: a change of the trees lists them again in place.
    clearStack(body_, list_);
    if (!loaded_) {
        QWidget* p = plant_ui::progress(body_->parentWidget());
        body_->addWidget(p);
        body_->setCurrentWidget(p);
        // Nothing is listed before the ticks are known. The watch on the members brings this
        // method back when they arrive.
        return;
    }
    QList<SpeciesEntity> species;
    try {
        species = container_.watch(speciesListProvider, watches_, [this] { scheduleRebuild(); }).value().value.value_or(QList<SpeciesEntity>());
    } catch (const std::exception&) {
        // Without the dictionary the species line is a dash.
    }
    const bool inPlace = body_->currentWidget() == list_;
    // The plant pages are kept inside the lambda, so each later page comes from the same trees and
    // species as the first. checkableRows then adds the check mark to every row.
    rows_->setSource([pages = plantCardPages(trees, species)](int offset, int limit) { return checkableRows(pages, offset, limit); }, inPlace);
    body_->setCurrentWidget(list_);
}

} // namespace tallisk
