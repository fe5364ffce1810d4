#include "plugins/orchard/plant_library/presentation/species_profile_card.h"

#include "app/components/app_toast.h"
#include "platform/outside_text.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/plant_detail_texts.h"
#include "plugins/orchard/plant_library/presentation/profile_field_editor_sheet.h"
#include "plugins/orchard/plant_library/presentation/sheet_kit.h"
#include "plugins/orchard/plant_library/presentation/tree_detail_edit_scope.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using sheet_kit::text;

namespace {

std::optional<double> numberOf(const ResolvedSpeciesProfile& p, ProfileFieldKey k)
{
    auto it = p.fields.find(k);
    if (it == p.fields.end() || !it->second.value || !it->second.value->is_number())
        return std::nullopt;
    return it->second.value->get<double>();
}

QString starText(std::optional<double> v)
{
    if (!v)
        return QStringLiteral("—");
    const plant_texts::StarCounts s = plant_texts::starCounts(*v);
    return QStringLiteral("<span style='color:#EAB308'>") + QString(QStringLiteral("★")).repeated(s.full) + QString(QStringLiteral("⯪")).repeated(s.half) +
           QStringLiteral("</span><span style='color:#D1D5DB'>") + QString(QStringLiteral("☆")).repeated(s.empty) + QStringLiteral("</span> ") +
           QString::number(*v, 'f', 1);
}

std::optional<UserProfileSubmission> submissionValue(StateContainer& c, const std::optional<QString>& id, bool cultivar)
{
    if (!id || id->isEmpty())
        return std::nullopt;
    try {
        const auto& state = c.read(cultivar ? myCultivarSubmissionProvider(*id) : mySpeciesSubmissionProvider(*id)).value();
        if (state.value && *state.value)
            return **state.value;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace

SourceBadge::Style SourceBadge::styleFor(ProfileSource source, std::optional<qint64> sampleCount)
{
    const qint64 n = sampleCount.value_or(0);
    switch (source) {
    case ProfileSource::singleOverride:
        return {QStringLiteral("🌱"), QStringLiteral("这棵特殊"), QStringLiteral("#B45309"), QStringLiteral("#FEF3C7"), QStringLiteral("仅对这棵树生效的单株特殊设置")};
    case ProfileSource::mine:
        return {QStringLiteral("✏️"), QStringLiteral("我的记录"), QStringLiteral("#B45309"), QStringLiteral("#FEF3C7"), QStringLiteral("只有你看得到，点编辑可分享到社区")};
    case ProfileSource::cultivarCommunity:
        return {QStringLiteral("👥"), n <= 0 ? QStringLiteral("栽培品种社区") : QStringLiteral("栽培品种社区 · ") + QString::number(n), QStringLiteral("#16A34A"),
                QStringLiteral("#D1FADF"), QStringLiteral("来自该栽培品种的 ") + QString::number(n) + QStringLiteral(" 位达人贡献的平均")};
    case ProfileSource::speciesCommunity:
        return {QStringLiteral("👥"), n <= 0 ? QStringLiteral("种社区") : QStringLiteral("种社区 · ") + QString::number(n), QStringLiteral("#16A34A"),
                QStringLiteral("#D9F5DE"), QStringLiteral("来自该种的 ") + QString::number(n) + QStringLiteral(" 位达人贡献的平均（栽培品种级暂无数据）")};
    case ProfileSource::ai:
        return {QStringLiteral("🤖"), QStringLiteral("AI 建议"), QStringLiteral("#3B82F6"), QStringLiteral("#DCEAFB"), QStringLiteral("AI 冷启动生成的建议，期待真人贡献替代")};
    case ProfileSource::none:
        break;
    }
    return {QStringLiteral("⚠️"), QStringLiteral("暂无数据"), QStringLiteral("#475569"), QStringLiteral("#E5E5E5"), QStringLiteral("还没有任何数据，欢迎录入")};
}

SourceBadge::SourceBadge(ProfileSource source, std::optional<qint64> sampleCount, QWidget* parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("sourceBadge"));
    const Style s = styleFor(source, sampleCount);
    setText(QStringLiteral("<span style='font-size:11px'>%1</span> %2").arg(s.emoji, s.label.toHtmlEscaped()));
    setToolTip(plainToolTip(s.tooltip));
    QColor border(s.foreground);
    border.setAlphaF(0.25);
    setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border: 1px solid rgba(%3,%4,%5,64); border-radius: 10px; padding: 1px 8px; font-size: 10.5px; font-weight: 500; }")
                      .arg(s.foreground, s.background)
                      .arg(border.red())
                      .arg(border.green())
                      .arg(border.blue()));
}

QString SpeciesProfileCard::headerTitle(const ResolvedSpeciesProfile& profile)
{
    QStringList names;
    if (profile.species && !profile.species->displayNameZh.isEmpty())
        names << profile.species->displayNameZh;
    if (profile.cultivar && !profile.cultivar->displayNameZh.isEmpty() && profile.cultivar->displayNameZh != QStringLiteral("不确定 / 通用"))
        names << profile.cultivar->displayNameZh;
    return names.isEmpty() ? QStringLiteral("栽培常识") : QStringLiteral("栽培常识 · ") + names.join(QStringLiteral(" · "));
}

SpeciesProfileCard::SpeciesProfileCard(StateContainer& container, TreeEntity tree, QWidget* parent)
    : QWidget(parent), container_(container), tree_(std::move(tree))
{
    setObjectName(QStringLiteral("SpeciesProfileCard"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#SpeciesProfileCard { background: white; border: 1px solid #DADCE0; border-radius: 16px; }"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(16, 16, 16, 16);
    column_->setSpacing(10);
    try {
        container_.watch(resolvedProfileFor(tree_), this, [this] { rebuild(); });
    } catch (...) {
    }
    rebuild();
}

QWidget* SpeciesProfileCard::row(const ResolvedSpeciesProfile& profile, ProfileFieldKey key, QWidget* parent)
{
    static const char* const icons[] = {"☀️", "☀️", "⭐", "💧", "📝", "🌳"};
    static const char* const labels[] = {"光照", "", "光照强度", "浇水量", "管理要点", "生长阶段"};
    auto* w = new QWidget(parent);
    w->setObjectName(QStringLiteral("profileFieldRow%1").arg(int(key)));
    auto* line = new QHBoxLayout(w);
    line->setContentsMargins(0, 2, 0, 2);
    line->setSpacing(6);
    QLabel* icon = text(QString::fromUtf8(icons[int(key)]), 14, QStringLiteral("#0F172A"), w);
    icon->setFixedWidth(22);
    line->addWidget(icon, 0, Qt::AlignTop);
    QLabel* label = text(QString::fromUtf8(labels[int(key)]), 12, QStringLiteral("#64748B"), w);
    label->setFixedWidth(64);
    line->addWidget(label, 0, Qt::AlignTop);
    auto it = profile.fields.find(key);
    const ResolvedValue value = it == profile.fields.end() ? ResolvedValue{} : it->second;
    QLabel* v = nullptr;
    switch (key) {
    case ProfileFieldKey::sunlightHoursMin:
        v = text(plant_texts::sunlightRange(numberOf(profile, ProfileFieldKey::sunlightHoursMin), numberOf(profile, ProfileFieldKey::sunlightHoursMax)), 13,
                 QStringLiteral("#0F172A"), w);
        break;
    case ProfileFieldKey::lightIntensityStars:
    case ProfileFieldKey::wateringStars:
        v = new QLabel(starText(numberOf(profile, key)), w);
        v->setTextFormat(Qt::RichText);
        break;
    case ProfileFieldKey::careTips:
        v = text(value.value && value.value->is_string() ? QString::fromStdString(value.value->get<std::string>()) : QStringLiteral("—"), 13,
                 QStringLiteral("#0F172A"), w);
        v->setWordWrap(true);
        break;
    case ProfileFieldKey::stageThresholds: {
        std::optional<QList<double>> list;
        if (value.value && value.value->is_array()) {
            QList<double> l;
            for (const Json& x : *value.value)
                if (x.is_number())
                    l << x.get<double>();
            list = l;
        }
        v = text(plant_texts::stageThresholds(list), 13, QStringLiteral("#0F172A"), w);
        break;
    }
    case ProfileFieldKey::sunlightHoursMax:
        break;
    }
    v->setObjectName(QStringLiteral("profileFieldValue"));
    line->addWidget(v, 1);
    line->addWidget(new SourceBadge(value.value ? value.source : ProfileSource::none, value.sampleCount, w), 0, Qt::AlignTop);
    if (TreeDetailEditScope::of(this)) {
        auto* edit = new QToolButton(w);
        edit->setObjectName(QStringLiteral("profileFieldEdit"));
        edit->setText(QStringLiteral("✎"));
        edit->setToolTip(QStringLiteral("编辑"));
        edit->setAutoRaise(true);
        const TreeEntity tree = tree_;
        const ResolvedSpeciesProfile shown = profile;
        connect(edit, &QToolButton::clicked, this, [this, key, shown, tree] {
            QPointer<SpeciesProfileCard> self(this);
            tasks_.spawn([self, key, shown, tree]() -> Task<void> {
                if (self)
                    co_await ProfileFieldEditorSheet::show(self, self->container_, key, shown, tree);
            }, "profile field editor");
        });
        line->addWidget(edit, 0, Qt::AlignTop);
    }
    return w;
}

void SpeciesProfileCard::rebuild()
{
    while (QLayoutItem* item = column_->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            old->hide(); // gone from sight now, deleted once its events are done
            old->deleteLater();
        }
        else if (item->layout())
            delete item->layout();
        delete item;
    }
    std::optional<ResolvedSpeciesProfile> profile;
    bool loading = true;
    std::exception_ptr error;
    try {
        const auto& state = container_.read(resolvedProfileFor(tree_)).value();
        profile = state.value;
        loading = state.kind == AsyncValue<ResolvedSpeciesProfile>::Kind::loading;
        if (state.kind == AsyncValue<ResolvedSpeciesProfile>::Kind::error)
            error = state.error;
    } catch (...) {
        loading = false;
        error = std::current_exception();
    }
    auto* head = new QWidget(this);
    auto* headRow = new QHBoxLayout(head);
    headRow->setContentsMargins(0, 0, 0, 0);
    headRow->addWidget(text(QStringLiteral("🌿"), 15, QStringLiteral("#0F172A"), head));
    QLabel* title = text(profile ? headerTitle(*profile) : QStringLiteral("栽培常识"), 15, QStringLiteral("#0F172A"), head, true);
    title->setObjectName(QStringLiteral("profileCardTitle"));
    headRow->addWidget(title, 1);
    if (profile && profile->aiPending)
        headRow->addWidget(text(QStringLiteral("◌ 正在生成栽培建议…"), 11, QStringLiteral("#3B82F6"), head));
    else if (profile && profile->aiFailed)
        headRow->addWidget(text(QStringLiteral("☁ 暂无栽培建议 · 下拉重试"), 11, QStringLiteral("#94A3B8"), head));
    column_->addWidget(head);
    if (error && !loading) {
        QLabel* e = text(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(error)}}), 12, QStringLiteral("#EF4444"), this);
        e->setObjectName(QStringLiteral("profileError"));
        e->setWordWrap(true);
        column_->addWidget(e);
        return;
    }
    if (!profile || loading) {
        for (int i = 0; i < 5; ++i) {
            auto* bar = new QWidget(this);
            bar->setObjectName(QStringLiteral("shimmerBar"));
            bar->setFixedHeight(14);
            bar->setAttribute(Qt::WA_StyledBackground);
            bar->setStyleSheet(QStringLiteral("background: #E5E5E5; border-radius: 6px;"));
            column_->addWidget(bar);
        }
        if (!profile)
            return;
    }
    if (loading)
        return;
    for (ProfileFieldKey k : {ProfileFieldKey::sunlightHoursMin, ProfileFieldKey::lightIntensityStars, ProfileFieldKey::wateringStars, ProfileFieldKey::careTips,
                              ProfileFieldKey::stageThresholds})
        column_->addWidget(row(*profile, k, this));
    column_->addSpacing(6);
    column_->addWidget(new ShareToCommunityButton(container_, tree_, this));
}

ShareToCommunityButton::ShareToCommunityButton(StateContainer& container, TreeEntity tree, QWidget* parent)
    : QWidget(parent), container_(container), tree_(std::move(tree))
{
    setObjectName(QStringLiteral("ShareToCommunityButton"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    try {
        if (tree_.cultivarId && !tree_.cultivarId->isEmpty())
            container_.watch(myCultivarSubmissionProvider(*tree_.cultivarId), this, [this] { rebuild(); });
        if (tree_.speciesId && !tree_.speciesId->isEmpty())
            container_.watch(mySpeciesSubmissionProvider(*tree_.speciesId), this, [this] { rebuild(); });
    } catch (...) {
    }
    rebuild();
}

void ShareToCommunityButton::rebuild()
{
    while (QLayoutItem* item = column_->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            old->hide(); // gone from sight now, deleted once its events are done
            old->deleteLater();
        }
        delete item;
    }
    const auto cultivar = submissionValue(container_, tree_.cultivarId, true);
    const auto species = submissionValue(container_, tree_.speciesId, false);
    if (!(cultivar && !cultivar->isShared) && !(species && !species->isShared))
        return;
    QPushButton* b = sheet_kit::filledButton(QStringLiteral("⇪ 分享我的经验到社区"), this);
    b->setObjectName(QStringLiteral("shareToCommunity"));
    connect(b, &QPushButton::clicked, this, [this] { tasks_.spawn([this] { return share(); }, "share submissions"); });
    column_->addWidget(b);
}

Task<void> ShareToCommunityButton::share()
{
    const auto cultivar = submissionValue(container_, tree_.cultivarId, true);
    const auto species = submissionValue(container_, tree_.speciesId, false);
    const std::optional<QString> cultivarId = cultivar && !cultivar->isShared ? std::optional<QString>(cultivar->id) : std::nullopt;
    const std::optional<QString> speciesId = species && !species->isShared ? std::optional<QString>(species->id) : std::nullopt;
    QPointer<QWidget> overlay = AppToast::captureOverlay(this);
    StateContainer& c = container_;
    const TreeEntity tree = tree_;
    try {
        std::shared_ptr<SpeciesProfileRepository> repo = c.read(speciesProfileRepositoryProvider);
        if (cultivarId)
            co_await repo->shareSubmission(ProfileTarget::cultivar, *cultivarId);
        if (speciesId)
            co_await repo->shareSubmission(ProfileTarget::species, *speciesId);
    } catch (...) {
        if (overlay)
            AppToast::showOnOverlay(overlay, I(QStringLiteral("Share failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}), {.type = AppToastType::error});
        co_return;
    }
    c.invalidate(resolvedProfileFor(tree));
    if (cultivarId)
        c.invalidate(myCultivarSubmissionProvider(*tree.cultivarId));
    if (speciesId)
        c.invalidate(mySpeciesSubmissionProvider(*tree.speciesId));
    if (overlay)
        AppToast::showOnOverlay(overlay, QStringLiteral("已分享到社区，感谢贡献"), {.type = AppToastType::success});
}

} // namespace tallisk
