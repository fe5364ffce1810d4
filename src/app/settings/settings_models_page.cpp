/*
 * Builds the settings page for AI models: the credit balance, a switch for each model, the custom
 * model menu, and the small fast model with the temperature. The page is thrown together anew from
 * the state container whenever a watched provider changes, so the widgets hold no settings of
 * their own. Changes to the enabled models and generation overrides go through storeAi, which
 * admits one save at a time, shows the old values meanwhile and restores them on failure. Custom
 * models and the small fast model have their own repository and controller. Waiting work is
 * spawned in scope_, except the top bar switch.
 */
#include "app/settings/settings_models_page.h"
#include "platform/outside_text.h"

#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_help_icon.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_select.h"
#include "app/components/app_toast.h"
#include "app/router/app_router.h"
#include "app/settings/model_editor_dialog.h"
#include "app/settings/permissions/permission_widgets.h"
#include "app/settings/settings_group.h"
#include "app/settings/settings_status.h"
#include "app/settings/settings_typography.h"
#include "app/state/credits_providers.h"
#include "app/state/model_providers.h"
#include "app/state/settings_providers.h"
#include "services/api/model_catalog.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/shown_failure.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QSlider>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace tallisk {

namespace {

// Tied to the slider in advancedGroup: 30 steps of 0.05 make 1.5. Changing this means changing the
// slider's range as well.
constexpr double kMaxTemperature = 1.5;
// Shown when there is neither a drag nor a stored temperature. Showing it does not store it.
constexpr double kDefaultTemperature = 0.7;

QString modelsErrorText(const std::exception_ptr& e)
{
    return shownFailureText(e);
}

// The rules stated here, that one model stays enabled and the default cannot be turned off, are
// enforced in toggleEnabledModelIds; text and function have to change together.
QString modelsHelp()
{
    return I(QStringLiteral(
        "This page manages models.\n\n· Switch: whether the model can be picked in chat.\n· Changing the current model: use the model button "
        "left of the chat input.\n· Custom models: edit or delete one through its \"···\" menu; the button below the list connects your own "
        "endpoint.\n· At least one model must stay enabled; the system default model cannot be turned off.\n\n[Advanced]\n· Small fast "
        "model: handles background chores (picking memories, judging risk, writing away summaries, generating titles). It can be any "
        "model, including the main one; leave it unset to use the platform default. If it is unavailable it is skipped silently and chat "
        "is unaffected. Pick a cheap fast one.\n· Generation parameter overrides: when on, you can adjust the temperature by hand; higher "
        "is more random. Leave it alone if unsure."));
}

// The colour is a QRgb including alpha, so callers pass 0xFF in the top byte; without it the text
// would be transparent.
QLabel* modelsLabel(const QString& text, int px, QRgb color, int weight = 400, QWidget* parent = nullptr)
{
    auto* label = plainLabel(text, parent);
    // Model names and error texts end up in these labels, and QLabel would otherwise guess from
    // the content whether to render it as rich text.
    label->setTextFormat(Qt::PlainText);
    QFont f = label->font();
    f.setPixelSize(px);
    f.setWeight(QFont::Weight(weight));
    label->setFont(f);
    // Inside a button the label would take the button's text colour.
    label->setForegroundRole(QPalette::WindowText);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, QColor::fromRgba(color));
    label->setPalette(pal);
    return label;
}

// The 44 x 44 tile of the credits row: the status colour at 12 % behind a coin.
class CoinTile : public QWidget {
public:
    explicit CoinTile(QColor color, QWidget* parent = nullptr) : QWidget(parent), color_(color) { setFixedSize(44, 44); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A copy is made transparent, so that color_ stays opaque for the coin's outline.
        QColor fill = color_;
        fill.setAlphaF(0.12);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(rect(), 10, 10);
        p.setPen(QPen(color_, 2));
        p.setBrush(Qt::NoBrush);
        // 22 px wide at offset 11, which centres it in the 44 px tile. The outer ring is drawn 1
        // px further in, since half of the 2 px pen falls outside the ellipse; the inner ring is
        // 22 - 12 = 10 px across.
        const QRectF coin(11, 11, 22, 22);
        p.drawEllipse(coin.adjusted(1, 1, -1, -1));
        p.drawEllipse(coin.adjusted(6, 6, -6, -6));
    }

private:
    QColor color_;
};

// The vertical three dots of a row's menu.
class DotsFace : public QWidget {
public:
    DotsFace() { setFixedSize(32, 32); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(0xFF64748B));
        // Gives dot centres at y = 11, 16 and 21, evenly spread around the middle of the 32 px
        // face.
        for (int i = -1; i <= 1; ++i)
            p.drawEllipse(QPointF(16, 16 + i * 5), 1.7, 1.7);
    }
};

// Empty while there is no settings document. shownAi then falls back to defaults and storeAi
// refuses to write.
std::optional<UserSettings> modelsDocument(StateContainer& c)
{
    return c.read(userSettingsProvider).value();
}

} // namespace

// Works out the list to store after one switch is flipped, without touching any state. An empty
// enabled list means that every shown model is on. A refusal comes back as no ids plus a text for
// the user. Example: with nothing stored, a, b and c shown and no default, turning b off gives a,
// c.
ModelToggleResult toggleEnabledModelIds(const QStringList& enabled, const QStringList& shownIds, const std::optional<QString>& defaultSmallFast,
                                        const QString& id, bool on)
{
    // Checked first, since the default would be added back at the end anyway and the switch would
    // seem to do nothing.
    if (!on && defaultSmallFast && id == *defaultSmallFast)
        return {std::nullopt, I(QStringLiteral("The system default small fast model cannot be disabled"))};
    QStringList ids;
    // Spells out an empty list as the shown ids, because "all but one" cannot be expressed by an
    // empty list. From then on the list is explicit, and a model added later is off until it is
    // switched on. Duplicates are dropped here, so the count below is of distinct models.
    for (const QString& i : enabled.isEmpty() ? shownIds : enabled)
        if (!ids.contains(i))
            ids << i;
    if (on) {
        if (!ids.contains(id))
            ids << id;
    } else {
        // Counted before the default small fast model is added back.
        if (ids.size() <= 1)
            return {std::nullopt, I(QStringLiteral("Keep at least one model enabled"))};
        ids.removeAll(id);
    }
    // The default belongs in every list that is returned, even when the stored one lacked it.
    // Example: a, b enabled with default d; turning a off gives b, d.
    if (defaultSmallFast && !ids.contains(*defaultSmallFast))
        ids << *defaultSmallFast;
    return {ids, QString()};
}

// Maps a balance to the colour and note of the credits row. The order matters: zero and negative
// balances are also below 500, so they must be caught first. 499 is amber, 500 is green and has no
// note. No balance at all gives the grey loading state, whose note creditsCard replaces.
CreditsStatus creditsStatus(const std::optional<double>& credits)
{
    if (!credits)
        return {0xFF94A3B8, I(QStringLiteral("Loading…"))};
    if (*credits <= 0)
        return {0xFFEF4444, I(QStringLiteral("Credits are used up; built-in models are paused"))};
    if (*credits < 500)
        return {0xFFF59E0B, I(QStringLiteral("Credits are almost used up"))};
    return {0xFF22C55E, QString()};
}

SettingsBalanceNavRow::SettingsBalanceNavRow(QWidget* leading, const QString& title, const QString& amount, QColor amountColor,
                                             const QString& subtitle, std::function<void()> onTap, QWidget* parent)
    : SettingsNavRowBase(parent)
{
    setObjectName(QStringLiteral("settingsBalanceRow"));
    setOnTap(std::move(onTap));
    setInsets(QMargins(0, 20, 0, 20));
    setBorderRadius(0);
    QHBoxLayout* row = contentLayout();
    row->setSpacing(0);
    // The row takes over the caller's widget, so it is destroyed with the row.
    leading->setParent(this);
    row->addWidget(leading);
    row->addSpacing(12);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    column->addWidget(modelsLabel(title, 12, 0xFF64748B, 400, this));
    auto* amountLabel = modelsLabel(amount, 26, amountColor.rgba(), 700, this);
    amountLabel->setObjectName(QStringLiteral("balanceAmount"));
    amountLabel->setPalette([&] {
        QPalette pal = amountLabel->palette();
        pal.setColor(QPalette::WindowText, amountColor);
        return pal;
    }());
    column->addWidget(amountLabel);
    // An empty note gets no label at all; an empty one would still take up height and spacing in
    // the column.
    if (!subtitle.isEmpty()) {
        auto* sub = modelsLabel(subtitle, 11, 0xFF94A3B8, 400, this);
        sub->setObjectName(QStringLiteral("balanceSubtitle"));
        column->addWidget(sub);
    }
    row->addLayout(column, 1);
    row->addSpacing(8);
    auto* chevron = new SettingsIconView(SettingsIcon::chevronRight, 18, QColor::fromRgba(0xFFB8B8B8), this);
    row->addWidget(chevron);
}

SettingsModelsPage::SettingsModelsPage(StateContainer& container, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("AI Models"))}, parent), container_(container)
{
    setObjectName(QStringLiteral("settingsModelsPage"));
    setProperty("routeTitle", QStringLiteral("SettingsModelsPage"));
    addAction(new AppHelpIcon(modelsHelp(), 18));
    // Handed over before the watches are set up, because their callback asks for a rebuild through
    // scheduleRebuild.
    setRebuild([this] { rebuild(); });
    // Watchers ask for a rebuild and do not run it themselves. Every provider that the build
    // methods read for display has to be watched below, or the page would go on showing its old
    // value.
    const auto again = [this] { scheduleRebuild(); };
    container_.watch(availableModelsProvider, this, again);
    container_.watch(userSettingsEnabledModelIdsProvider, this, again);
    container_.watch(defaultSmallFastModelIdProvider, this, again);
    container_.watch(smallFastModelIdProvider, this, again);
    container_.watch(smallFastModelProvider, this, again);
    container_.watch(userSettingsProvider, this, again);
    container_.watch(balanceStreamProvider, this, again);
    container_.watch(showTopBarCreditsProvider, this, again);
    watchI18n(this, again);
    // Fills the page for the first time; the watches above cover later changes.
    rebuild();
}

SettingsModelsPage::~SettingsModelsPage() = default;

// Makes all sections from scratch. Whatever must survive this, such as an unfinished temperature
// drag or the values held during a save, therefore lives in members and not in widgets. The title
// is set again because a language change also ends up here.
void SettingsModelsPage::rebuild()
{
    setTitle(I(QStringLiteral("AI Models")));
    auto* gap = new QWidget;
    gap->setFixedHeight(8);
    setChildren({creditsCard(), gap, modelsSection(), new SettingsSectionLabel(I(QStringLiteral("Advanced"))), advancedGroup()});
}

QWidget* SettingsModelsPage::creditsCard()
{
    const AsyncValue<std::optional<CreditBalance>>& balance = container_.read(balanceStreamProvider).value();
    std::optional<double> credits;
    // Two levels can be empty: the stream may have no value yet, and the value it delivers may
    // hold no balance. Either way credits stays empty and the amount is shown as a dash.
    if (balance.value && *balance.value)
        credits = (*balance.value)->credits;
    CreditsStatus status = creditsStatus(credits);
    if (!credits)
        status.subtitle = balancePendingNote(balance);
    const QColor color = QColor::fromRgba(status.color);
    const QString amount = credits ? I(QStringLiteral("{amount} credits"), {{QStringLiteral("amount"), formatCredits(*credits)}}) : QStringLiteral("—");
    auto* group = new SettingsGroup;
    group->setObjectName(QStringLiteral("creditsCard"));
    // The navigator is looked up at the moment of the tap, and without one the tap does nothing.
    group->addRow(new SettingsBalanceNavRow(new CoinTile(color), I(QStringLiteral("Credits balance")), amount, color, status.subtitle, [] {
        if (AppRouter* r = rootNavigator())
            r->pushLocation(QStringLiteral("/settings/credits"));
    }));
    // The handler holds the container and not the page, and its write is spawned detached instead
    // of in scope_, so it does not depend on this page still being there.
    StateContainer* c = &container_;
    group->addRow(new AppSettingToggleRow({.label = I(QStringLiteral("Always show credits in the top bar")),
                                           .value = container_.read(showTopBarCreditsProvider).value(),
                                           .onChanged = [c](bool on) { spawnDetached(c->read(showTopBarCreditsProvider).update(on), "top bar credits"); },
                                           .switchKey = QStringLiteral("model-top-bar-credits")}));
    return group;
}

// Returns one of three views: a loading view, an error view whose retry invalidates the provider,
// or the two groups of models with the button for adding one.
QWidget* SettingsModelsPage::modelsSection()
{
    const AsyncValue<QList<AiModel>>& models = container_.read(availableModelsProvider).value();
    using Kind = AsyncValue<QList<AiModel>>::Kind;
    if (models.kind == Kind::loading)
        return new SettingsLoadingView;
    if (models.kind == Kind::error) {
        StateContainer* c = &container_;
        return new SettingsErrorView(I(QStringLiteral("Could not load models:\n{error}"), {{QStringLiteral("error"), modelsErrorText(models.error)}}),
                                     [c] { c->invalidate(availableModelsProvider); });
    }
    // Needs the two returns above to come first: a loading or failed result is not expected to
    // carry a list.
    const QList<AiModel>& list = *models.value;
    const QStringList enabled = shownAi().enabledModelIds;
    const AsyncValue<std::optional<QString>>& defaultValue = container_.read(defaultSmallFastModelIdProvider).value();
    // While the default is loading, or if there is none, this is empty and no row is locked.
    const std::optional<QString> defaultId = defaultValue.value ? *defaultValue.value : std::nullopt;
    // Has to agree with toggleEnabledModelIds: the default counts as on whatever is stored, and an
    // empty list means all are on. Example: with a stored and default d, the switches of a and d
    // are on and that of b is off.
    const auto isOn = [&](const AiModel& m) { return (defaultId && m.id == *defaultId) || enabled.isEmpty() || enabled.contains(m.id); };

    auto* section = new QWidget;
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(new SettingsSectionLabel(I(QStringLiteral("Built-in models"))));
    auto* builtin = new SettingsGroup;
    builtin->setObjectName(QStringLiteral("builtinModels"));
    auto* custom = new SettingsGroup;
    custom->setObjectName(QStringLiteral("customModels"));
    for (const AiModel& m : list) {
        const bool on = isOn(m);
        if (m.source == AiModelSource::custom) {
            custom->addRow(customRow(m, on));
            continue;
        }
        const bool locked = defaultId && m.id == *defaultId;
        AppSettingToggleRowOptions o;
        o.icon = SettingsIcon::shield;
        o.label = m.displayName;
        o.value = on;
        o.switchKey = QStringLiteral("model-enabled-") + m.id;
        // A locked row gets an explanation in place of a handler, and without a handler the switch
        // is disabled. Rows of custom models are made in customRow with a handler, so for them the
        // refusal in toggleEnabledModelIds does this job.
        if (locked) {
            o.supportingText = modelsLabel(I(QStringLiteral("System default small fast model, cannot be disabled")), 12, 0xFF64748B);
        } else {
            // Copies the model, since the provider's list can be replaced while the row is still
            // on screen.
            o.onChanged = [this, m](bool v) { toggle(m, v); };
        }
        builtin->addRow(new AppSettingToggleRow(o));
    }
    if (builtin->rowCount() > 0) {
        column->addWidget(builtin);
    } else {
        // The group was made before it was known whether it would get rows. Unused, it has no
        // parent that would delete it, so it is deleted by hand; the custom group below is treated
        // alike.
        delete builtin;
        column->addWidget(new SettingsEmptyView(I(QStringLiteral("No built-in model is available yet; the administrator can enable one."))));
    }
    column->addWidget(new SettingsSectionLabel(I(QStringLiteral("Custom models"))));
    if (custom->rowCount() > 0) {
        column->addWidget(custom);
    } else {
        delete custom;
        column->addWidget(new SettingsEmptyView(I(QStringLiteral("You have not added a custom model yet. Use \"Add custom model\" below to set one up."))));
    }
    auto* add = new AppActionButton(I(QStringLiteral("Add custom model")), AppActionKind::secondary);
    add->setObjectName(QStringLiteral("addCustomModel"));
    add->onPressed([this] { openCustomEditor(); });
    column->addWidget(add, 0, Qt::AlignLeft);
    return section;
}

// Builds the row of one custom model: the same switch as a built-in one, plus a menu for editing
// and deleting and a line naming protocol and model.
QWidget* SettingsModelsPage::customRow(const AiModel& m, bool on)
{
    QString protocol, modelId;
    // The child that is described depends on the mode: chat_tools for multi, chat otherwise. If it
    // is missing, both names in the supporting line stay blank.
    if (const AiSubModel* chat = m.child(m.mode == CompositeMode::multi ? QStringLiteral("chat_tools") : QStringLiteral("chat"))) {
        protocol = modelProtocolLabel(chat->protocol);
        modelId = chat->model;
    }
    auto* menuHolder = new PermissionHoverActions(nullptr);
    auto* holderLayout = new QHBoxLayout(menuHolder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    auto* menu = new AppPopupMenuButton({AppPopupMenuOption{.value = QStringLiteral("edit"), .label = I(QStringLiteral("Edit"))},
                                         AppPopupMenuOption{.value = QStringLiteral("delete"), .label = I(QStringLiteral("Delete")), .danger = true}},
                                        new DotsFace);
    menu->setObjectName(QStringLiteral("model-actions-") + m.id);
    menu->setOffset(QPoint(-20, -15));
    menu->setFocusPolicy(Qt::NoFocus);
    holderLayout->addWidget(menu);
    // The strings compared here are the option values given above and must match them. Editing
    // opens its dialog directly, while deleting waits for an answer and so runs as a task in
    // scope_.
    connect(menu, &AppPopupMenuButton::selected, this, [this, m](const QVariant& v) {
        if (v.toString() == QLatin1String("edit"))
            openCustomEditor(m);
        else if (v.toString() == QLatin1String("delete"))
            scope_.spawn([this, m] { return confirmDelete(m); }, "custom model delete");
    });
    AppSettingToggleRowOptions o;
    o.icon = SettingsIcon::stickyNote;
    o.label = m.displayName;
    o.value = on;
    o.onChanged = [this, m](bool v) { toggle(m, v); };
    o.switchKey = QStringLiteral("model-enabled-") + m.id;
    o.supportingText = modelsLabel(I(QStringLiteral("Protocol: {protocol} · Model: {model}"), {{QStringLiteral("protocol"), protocol}, {QStringLiteral("model"), modelId}}),
                                   12, 0xFF64748B);
    o.action = menuHolder;
    o.actionPlacement = AppSettingToggleActionPlacement::leading;
    auto* row = new AppSettingToggleRow(o);
    // The menu shows while the pointer is over the row.
    menuHolder->watch(row);
    return row;
}

// Holds the choice of the small fast model and the generation overrides. The choice needs a list
// of models and is left out while there is none; the overrides are always there.
QWidget* SettingsModelsPage::advancedGroup()
{
    const AsyncValue<QList<AiModel>>& models = container_.read(availableModelsProvider).value();
    const QList<AiModel> list = models.value.value_or(QList<AiModel>{});
    auto* group = new SettingsGroup;
    group->setObjectName(QStringLiteral("advancedModels"));
    if (!list.isEmpty()) {
        AppSelect::Options so;
        for (const AiModel& m : list)
            so.options << AppSelectOption{m.id, m.displayName};
        // Picks the shown entry in three steps: the id the user chose, else the model currently in
        // effect, else the first of the list.
        std::optional<QString> value = container_.read(smallFastModelIdProvider);
        if (!value) {
            const AsyncValue<std::optional<AiModel>>& current = container_.read(smallFastModelProvider).value();
            if (current.value && *current.value)
                value = (*current.value)->id;
        }
        so.value = value.value_or(list.first().id);
        so.width = 200;
        so.appearance = AppSelectAppearance::outlined;
        so.menuAlignment = AppSelectMenuAlignment::right;
        auto* select = new AppSelect(so);
        select->setObjectName(QStringLiteral("smallFastModelSelect"));
        // The handler keeps its own copy of the list, so the chosen id is looked up among the very
        // models the menu offered.
        connect(select, &AppSelect::changed, this, [this, list](const QVariant& v) {
            for (const AiModel& m : list)
                if (m.id == v.toString())
                    scope_.spawn([this, m] { return selectSmallFast(m); }, "small fast model");
        });
        group->addRow(new AppSettingRow({.label = I(QStringLiteral("Small fast model")), .child = select}));
    }

    const AiSettings ai = shownAi();
    // Overrides may be stored but switched off; then the temperature controls are left out while
    // the stored number is kept.
    const bool on = ai.modelOverrides && ai.modelOverrides->enabled;
    auto* params = new QWidget;
    params->setObjectName(QStringLiteral("generationParams"));
    auto* column = new QVBoxLayout(params);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(new AppSettingToggleRow({.label = I(QStringLiteral("Generation parameter overrides")),
                                               .value = on,
                                               .onChanged = [this](bool v) { setOverridesEnabled(v); },
                                               .switchKey = QStringLiteral("model-generation-overrides")}));
    if (on) {
        auto* line = new QHBoxLayout;
        line->addWidget(modelsLabel(I(QStringLiteral("Temperature")), 12, 0xFF64748B), 1);
        auto* value = modelsLabel(QString::number(shownTemperature(), 'f', 2), 13, 0xFF22C55E, 600);
        value->setObjectName(QStringLiteral("temperatureValue"));
        line->addWidget(value);
        column->addLayout(line);
        auto* slider = new QSlider(Qt::Horizontal);
        slider->setObjectName(QStringLiteral("temperatureSlider"));
        slider->setRange(0, 30);
        // Rounds instead of truncating, because 0.7 / 0.05 can land just below 14 in floating
        // point and would become 13. A stored 0.72 puts the handle on step 14, while the label
        // still reads 0.72.
        slider->setValue(int(std::lround(shownTemperature() / 0.05)));
        // Follows the user's drag and changes just the label, without saving at each step. Step 21
        // shows as 1.05.
        connect(slider, &QSlider::sliderMoved, this, [this, value](int v) {
            dragging_ = v * 0.05;
            value->setText(QString::number(*dragging_, 'f', 2));
        });
        connect(slider, &QSlider::sliderReleased, this, [this] {
            // Pressing and releasing the handle without moving it leaves no drag value, so nothing
            // is stored.
            if (!dragging_)
                return;
            const double t = *dragging_;
            // Ends the drag before the write, so that shownTemperature goes back to reading the
            // settings.
            dragging_.reset();
            writeTemperature(t);
        });
        column->addWidget(slider);
        auto* ends = new QHBoxLayout;
        ends->addWidget(modelsLabel(I(QStringLiteral("Precise")), 11, 0xFF94A3B8));
        ends->addStretch(1);
        ends->addWidget(modelsLabel(I(QStringLiteral("Creative")), 11, 0xFF94A3B8));
        column->addLayout(ends);
    }
    group->addRow(params);
    return group;
}

// An unfinished drag wins over the stored value, so a rebuild during a drag does not make the
// number jump back. The result is clamped to the slider's range: a stored 2.0 is shown as 1.50.
double SettingsModelsPage::shownTemperature() const
{
    double t = kDefaultTemperature;
    if (dragging_) {
        t = *dragging_;
    } else if (const AiSettings ai = shownAi(); ai.modelOverrides && ai.modelOverrides->temperature) {
        t = *ai.modelOverrides->temperature;
    }
    return std::clamp(t, 0.0, kMaxTemperature);
}

// The settings the page displays. During a save this is the snapshot in heldAi_, otherwise the
// current document, or defaults if there is none.
AiSettings SettingsModelsPage::shownAi() const
{
    if (heldAi_)
        return *heldAi_;
    const std::optional<UserSettings> doc = modelsDocument(container_);
    return doc ? doc->ai : AiSettings{};
}

// Starts saving a change to the AI settings. A change that arrives while another is being saved,
// or before the document is there, is dropped and not queued.
void SettingsModelsPage::storeAi(std::function<void(AiSettings&)> change)
{
    if (heldAi_ || !modelsDocument(container_))
        return;
    scope_.spawn([this, change] { return runStoreAi(change); }, "model settings save");
}

// Saves one change and keeps the page on the old values until the outcome is known. The change is
// applied to whatever settings the controller passes in, not to the snapshot, so it should set
// just the fields it is about.
Task<void> SettingsModelsPage::runStoreAi(std::function<void(AiSettings&)> change)
{
    co_await scope_.enter();
    // The controls keep showing what is stored until the change is stored too.
    const AiSettings previous = shownAi();
    heldAi_ = previous;
    UserSettingsController* controller = container_.read(userSettingsControllerProvider).get();
    UserSettingsController::Change next = [change](const UserSettings& s) -> std::optional<UserSettings> {
        UserSettings out = s;
        change(out.ai);
        return out;
    };
    std::exception_ptr error;
    try {
        auto stored = controller->updateAndStore(next);
        co_await std::move(stored);
    } catch (const CancelledError&) {
        // A cancelled task leaves at once and skips everything below: no rollback, no message and
        // no rebuild.
        throw;
    } catch (...) {
        // Kept for after the try block, so that releasing the snapshot and rebuilding are written
        // once for success and failure.
        error = std::current_exception();
    }
    // Released before the rebuild, or shownAi would go on returning the old values and storeAi
    // would refuse further changes.
    heldAi_.reset();
    if (error) {
        // Puts back the two fields this page changes and leaves the rest of the current settings
        // alone, so an unrelated change made during the save survives. A storeAi caller that edits
        // another field must add it here.
        controller->update([previous](const UserSettings& s) -> std::optional<UserSettings> {
            UserSettings out = s;
            out.ai.enabledModelIds = previous.enabledModelIds;
            out.ai.modelOverrides = previous.modelOverrides;
            return out;
        });
        AppToast::warning(this, I(QStringLiteral("Save failed: {error}"), {{QStringLiteral("error"), modelsErrorText(error)}}));
    }
    scheduleRebuild();
}

void SettingsModelsPage::writeTemperature(double t)
{
    storeAi([t](AiSettings& ai) {
        // Starts from the existing overrides, so that writing the temperature keeps the enabled
        // flag.
        ModelOverrides o = ai.modelOverrides.value_or(ModelOverrides{});
        o.temperature = t;
        ai.modelOverrides = o;
    });
}

void SettingsModelsPage::setOverridesEnabled(bool on)
{
    storeAi([on](AiSettings& ai) {
        // Keeps the stored temperature, so switching the overrides off and on again brings back
        // the same number.
        ModelOverrides o = ai.modelOverrides.value_or(ModelOverrides{});
        o.enabled = on;
        ai.modelOverrides = o;
    });
}

// Handles a model's switch. It collects the current inputs, lets toggleEnabledModelIds decide, and
// then either shows the refusal or stores the new list.
void SettingsModelsPage::toggle(const AiModel& model, bool on)
{
    const AsyncValue<std::optional<QString>>& defaultValue = container_.read(defaultSmallFastModelIdProvider).value();
    const std::optional<QString> defaultId = defaultValue.value ? *defaultValue.value : std::nullopt;
    QStringList shown;
    // Takes built-in and custom models alike, in list order; without a loaded list it stays empty.
    for (const AiModel& m : container_.read(availableModelsProvider).value().value.value_or(QList<AiModel>{}))
        shown << m.id;
    const ModelToggleResult r = toggleEnabledModelIds(shownAi().enabledModelIds, shown, defaultId, model.id, on);
    if (!r.ids) {
        AppToast::error(this, r.refusal);
        // Nothing was stored, so the rows are made again from the unchanged settings.
        scheduleRebuild();
        return;
    }
    storeAi([ids = *r.ids](AiSettings& ai) { ai.enabledModelIds = ids; });
}

// Opens the editor for the given model, or for a new one if none is given. The model list is
// reloaded when the dialog closes with a result that converts to true; any other result leaves it
// as it is.
ModelEditorDialog* SettingsModelsPage::openCustomEditor(std::optional<AiModel> model)
{
    ModelEditorDialog* dialog = ModelEditorDialog::open(this, container_.read(customModelRepositoryProvider), std::move(model));
    QPointer<SettingsModelsPage> self = this;
    connect(dialog->route(), &AppDialogRoute::closed, this, [self](const QVariant& result) {
        if (self && result.toBool())
            self->container_.invalidate(availableModelsProvider);
    });
    return dialog;
}

// Takes the model by value, because the row and its menu can be rebuilt while the question is
// still open.
Task<void> SettingsModelsPage::confirmDelete(AiModel model)
{
    co_await scope_.enter();
    AppConfirmDialog::Options o;
    o.detail = I(QStringLiteral("Delete \"{name}\" from your custom models?"), {{QStringLiteral("name"), model.displayName}});
    o.cancelLabel = I(QStringLiteral("Cancel"));
    o.destructive = true;
    auto shown = AppConfirmDialog::show(this, I(QStringLiteral("Delete")), I(QStringLiteral("Delete custom model")), o);
    const std::optional<ConfirmResult> r = co_await std::move(shown);
    // Closing the dialog without an answer counts the same as declining.
    if (!r || !r->confirmed)
        co_return;
    std::shared_ptr<CustomModelRepository> repository = container_.read(customModelRepositoryProvider);
    // Drops the first seven characters of the id and passes the rest to the repository as the row
    // id; an id of ten characters leaves its last three.
    const QString rowId = model.id.mid(7);
    std::exception_ptr error;
    try {
        auto removed = repository->remove(rowId, model.version);
        co_await std::move(removed);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        AppToast::error(this, I(QStringLiteral("Could not delete the model: {error}"), {{QStringLiteral("error"), shownFailureText(error)}}));
    // Also done after a failure, so the list is fetched again and does not rest on what the page
    // believed before.
    container_.invalidate(availableModelsProvider);
}

// Switches the small fast model through its own controller and not through storeAi, so heldAi_
// plays no part. The select follows through the watched providers, and the user is told of either
// outcome.
Task<void> SettingsModelsPage::selectSmallFast(AiModel model)
{
    co_await scope_.enter();
    std::exception_ptr error;
    try {
        auto selected = container_.read(smallFastModelControllerProvider)->select(model);
        co_await std::move(selected);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        AppToast::error(this, I(QStringLiteral("Could not switch the small fast model: {error}"), {{QStringLiteral("error"), modelsErrorText(error)}}));
    else
        AppToast::show(this, I(QStringLiteral("Small fast model switched")));
}

} // namespace tallisk
