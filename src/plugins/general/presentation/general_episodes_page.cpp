/*
 * Builds the notes page: a switch row on top and, below it, a stack that shows one of three
 * widgets, for loading, for a message or for the list. Two providers drive it, user settings for
 * the switch and the episode list for the stack, and each change reruns the matching refresh
 * method. A click goes the other way: toggle() writes the settings through their controller, and
 * the switch is then set again from what the provider holds. Rows reach the list asynchronously,
 * so the stack turns to the list only when the model reports a page.
 */
#include "plugins/general/presentation/general_episodes_page.h"

#include "app/components/app_colors.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_glyphs.h"
#include "app/components/app_row_list_model.h"
#include "app/components/app_row_list_view.h"
#include "app/router/app_router.h"
#include "app/state/settings_providers.h"
#include "platform/outside_text.h"
#include "plugins/shared/episode_providers.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "plugins/shared/presentation/domain_page_frame.h"
#include "utils/i18n/i18n.h"
#include "utils/shown_failure.h"

#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStackedLayout>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// Must equal GeneralEpisodesFeature::id(), since this is the entry kept in enabledFeatureIds.
const char* const kFeatureId = "general_episodes";

bool switchValue(const std::optional<UserSettings>& settings)
{
    // On needs both settings: an id that is listed while episodesEnabled is false still shows off,
    // and so do settings that are not there yet.
    return settings && settings->episodesEnabled && settings->enabledFeatureIds.contains(QLatin1String(kFeatureId));
}

QLabel* label(const QString& text, int pixelSize, QRgb rgb, QWidget* parent, bool bold = false)
{
    auto* l = new QLabel(text, parent);
    // QLabel guesses at rich text by default, so a failure message with tags in it would otherwise
    // be rendered as markup.
    l->setTextFormat(Qt::PlainText);
    QFont f = l->font();
    f.setPixelSize(pixelSize);
    f.setBold(bold);
    l->setFont(f);
    // name() gives #rrggbb, so any alpha in the given colour is dropped.
    l->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(rgb).name()));
    return l;
}

} // namespace

EpisodesSwitch::EpisodesSwitch(QWidget* parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
}

void EpisodesSwitch::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // At the fixed 44 by 24 size the track is 42 by 22, starting at (1, 1). The knob is then 22 -
    // 4 = 18 wide, and its left edge is at 1 + 2 = 3 when off and at 43 - 2 - 18 = 23 when on,
    // which leaves a gap of 2 at either end.
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(isChecked() ? AppColors::primaryGreen : AppColors::fill));
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal d = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - d : track.left() + 2;
    p.setBrush(QColor::fromRgba(AppColors::white));
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));
}

QString episodeSubtitle(const GeneralEpisode& episode)
{
    QString text = episode.occurredAt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    // A note's attrs need not be a JSON object, so that is tested before the key is looked up. An
    // empty persona adds no separator either.
    const QString persona = episode.attrs.is_object() ? jsonString(episode.attrs, "persona") : QString();
    if (!persona.isEmpty())
        text += QStringLiteral(" · ") + persona;
    return text;
}

GeneralEpisodesPage::GeneralEpisodesPage(StateContainer& container, AppRouter* router, QWidget* parent)
    : QWidget(parent), container_(container), router_(router)
{
    const DomainPageFrame frame = buildDomainPageFrame(this, AppColors::white);
    QVBoxLayout* column = frame.column;
    column->setSpacing(0);
    QWidget* bar = frame.bar;
    QHBoxLayout* barRow = frame.barRow;
    AppGlyphButton* back = frame.back;
    connect(back, &QAbstractButton::clicked, this, &GeneralEpisodesPage::goBack);
    barRow->addWidget(label(I(QStringLiteral("General Notes")), 20, AppColors::ink, bar, true));
    barRow->addStretch();
    column->addWidget(bar);

    // Switch row.
    auto* row = new QWidget(this);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(16, 8, 16, 8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(label(I(QStringLiteral("Enable general notes")), 16, AppColors::ink, row));
    texts->addWidget(label(I(QStringLiteral("When off, the AI neither adds nor looks up general notes.")), 13, AppColors::slate, row));
    rowLayout->addLayout(texts, 1);
    switch_ = new EpisodesSwitch(row);
    // Connected to clicked and not to toggled: setChecked() in refreshSwitch() emits toggled,
    // which would send every settings refresh back into toggle() as if the user had asked for it.
    connect(switch_, &QAbstractButton::clicked, this, [this](bool on) { toggle(on); });
    rowLayout->addWidget(switch_, 0, Qt::AlignVCenter);
    column->addWidget(row);

    // Notes.
    auto* notes = new QWidget(this);
    notesStack_ = new QStackedLayout(notes);
    loading_ = new QWidget(notes);
    auto* loadingLayout = new QVBoxLayout(loading_);
    auto* spinner = plainLabel(QString::fromUtf8("…"), loading_);
    spinner->setObjectName(QStringLiteral("progress"));
    loadingLayout->addWidget(spinner, 0, Qt::AlignCenter);
    empty_ = new QWidget(notes);
    auto* emptyLayout = new QVBoxLayout(empty_);
    emptyLayout->addStretch();
    emptyLayout->addWidget(new AppGlyphView(AppGlyph::note, 48, QColor::fromRgba(AppColors::muted), empty_), 0, Qt::AlignHCenter);
    status_ = label(QString(), 15, AppColors::ink, empty_);
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    emptyLayout->addWidget(status_);
    auto* hint = label(I(QStringLiteral("Tell the AI in the chat how your practice went")), 13, AppColors::muted, empty_);
    // refreshNotes() finds this label by its object name, so the two strings must stay the same.
    hint->setObjectName(QStringLiteral("hint"));
    hint->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(hint);
    emptyLayout->addStretch();
    rows_ = new AppRowListModel(this);
    list_ = new AppRowListView(rows_, AppRowCardShape::line, notes);
    list_->setObjectName(QStringLiteral("episodeList"));
    list_->setFocusPolicy(Qt::NoFocus);
    list_->cardDelegate()->setMarkPainter([](QPainter& p, const QRectF& box, const QModelIndex&) {
        paintAppGlyph(p, box, AppGlyph::note, QColor::fromRgba(AppColors::primaryGreen));
    });
    // The only place that brings up the list. Until the first page of rows arrives, the stack
    // keeps showing the loading or message widget and not an empty list.
    connect(rows_, &AppRowListModel::pageArrived, this, [this] { notesStack_->setCurrentWidget(list_); });
    notesStack_->addWidget(loading_);
    notesStack_->addWidget(empty_);
    notesStack_->addWidget(list_);
    column->addWidget(notes, 1);

    // Follows later changes, with the page as the context of both watches. The two direct calls
    // show the present state, and they come last because they use widgets created above.
    container_.watch(userSettingsProvider, this, [this] { refreshSwitch(); });
    container_.watch(generalEpisodesProvider, this, [this] { refreshNotes(); });
    refreshSwitch();
    refreshNotes();
}

// Qt flips a checkable button before clicked is emitted, so this also puts the switch back when a
// click did not change the stored settings.
void GeneralEpisodesPage::refreshSwitch()
{
    switch_->setChecked(switchValue(container_.read(userSettingsProvider).value()));
    switch_->update();
}

void GeneralEpisodesPage::refreshNotes()
{
    using State = AsyncValue<std::vector<GeneralEpisode>>;
    const State& state = container_.read(generalEpisodesProvider).value();
    QLabel* hint = empty_->findChild<QLabel*>(QStringLiteral("hint"));
    if (state.kind == State::Kind::loading) {
        notesStack_->setCurrentWidget(loading_);
        return;
    }
    if (state.kind == State::Kind::error) {
        status_->setText(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(state.error)}}));
        status_->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(AppColors::danger).name()));
        // The error borrows the widget for the empty list and hides its glyph and hint. The empty
        // branch below has to show both again and reset the text colour, or they would stay as the
        // error left them.
        empty_->findChild<AppGlyphView*>()->hide();
        hint->hide();
        notesStack_->setCurrentWidget(empty_);
        return;
    }
    const std::vector<GeneralEpisode>& episodes = *state.value;
    if (episodes.empty()) {
        status_->setText(I(QStringLiteral("No notes yet")));
        status_->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(AppColors::ink).name()));
        empty_->findChild<AppGlyphView*>()->show();
        hint->show();
        notesStack_->setCurrentWidget(empty_);
        return;
    }
    // The rows (their local times among them) are made on a worker, a page at a time.
    const bool shown = notesStack_->currentWidget() == list_;
    // The episodes are copied into a shared vector, so that pages made later do not depend on
    // provider state that the next change may replace. The stack is left alone here, as
    // pageArrived turns it.
    rows_->setSource(appListPagesOf<GeneralEpisode>(std::make_shared<const std::vector<GeneralEpisode>>(episodes),
                                                    [](const GeneralEpisode& e) -> std::optional<AppListRow> {
                                                        return AppListRow{e.id, e.title, episodeSubtitle(e), QString(), e.id};
                                                    }),
                     shown);
}

void GeneralEpisodesPage::toggle(bool on)
{
    std::shared_ptr<UserSettingsController> controller = container_.read(userSettingsControllerProvider);
    if (!controller) {
        // With no controller nothing can be stored, so the click's visible effect is undone.
        refreshSwitch();
        return;
    }
    controller->update([on](const UserSettings& s) -> std::optional<UserSettings> {
        UserSettings next = s;
        const QString id = QLatin1String(kFeatureId);
        // The id may already be listed while episodesEnabled is false. Testing first keeps one
        // entry, and removeAll below clears every copy when switching off.
        if (on && !next.enabledFeatureIds.contains(id))
            next.enabledFeatureIds << id;
        if (!on)
            next.enabledFeatureIds.removeAll(id);
        // Set together with the list entry, because switchValue() needs both to show on.
        next.episodesEnabled = on;
        return next;
    });
    // Saved at once: the tools and the table's sync follow the stored setting.
    scope_.spawn([controller]() -> Task<void> { co_await controller->flush(); }, "episodes switch flush");
    refreshSwitch();
}

void GeneralEpisodesPage::goBack()
{
    goBackOr(router_, QStringLiteral("/"));
}

} // namespace tallisk
