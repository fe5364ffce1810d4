/*
 * Shows one treatment, found by its id, and lets the user adopt it for a pest report of a tree.
 * The constructor builds the fixed bar and an empty scroll area, then watches the treatment's
 * provider; each change runs rebuild, which replaces the whole content of the scroll area with
 * either a message or a fresh body. The adopt button in that body starts a task that reads the
 * tree's reports, writes the treatment into the matching one and then leaves the page. The page
 * keeps no copy of the treatment, only the ids.
 */
#include "plugins/orchard/pest_control/presentation/pest_treatment_detail_page.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_toast.h"
#include "app/components/shown_parts.h"
#include "app/router/app_router.h"
#include "plugins/orchard/pest_control/application/pest_providers.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/shared/presentation/domain_page_frame.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"

#include <QtCore/QTimer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

const QString kPageInk = QStringLiteral("#0F172A");
const QString kPageGrey = QStringLiteral("#64748B");

// A white titled card of the page.
QWidget* section(const QString& title, QWidget* parent, QVBoxLayout** content)
{
    QWidget* card = pest_ui::card(parent);
    // Cards from pest_ui::card share one object name, so the title is what tells the sections
    // apart.
    card->setProperty("sectionTitle", title);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(6);
    // The title goes in first, and callers append below it through the layout handed back in
    // content.
    column->addWidget(pest_ui::label(title, 14, kPageInk, card, true));
    *content = column;
    return card;
}

// The note under a list of parts that shownParts cut short.
void addMoreNote(QVBoxLayout* content, qsizetype total, QWidget* parent)
{
    // total is the length of the full list, not the number shown. An empty text means that no note
    // is needed.
    if (const QString more = moreShownPartsText(total); !more.isEmpty())
        content->addWidget(pest_ui::label(more, 12, kPageGrey, parent));
}

QWidget* kvRow(const QString& caption, const QString& value, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    QLabel* c = pest_ui::label(caption, 13, kPageGrey, row);
    // One fixed width for captions lines up the values of rows placed under each other.
    c->setFixedWidth(56);
    line->addWidget(c);
    QLabel* v = pest_ui::label(value, 13, kPageInk, row);
    v->setWordWrap(true);
    line->addWidget(v, 1);
    return row;
}

QString agentBadge(const QString& type)
{
    if (type == QLatin1String("chemical"))
        return I(QStringLiteral("Chemical"));
    if (type == QLatin1String("biological"))
        return I(QStringLiteral("Biological"));
    if (type == QLatin1String("physical"))
        return I(QStringLiteral("Physical"));
    // A type not listed above is shown as it came, so the chip still has a text.
    return type;
}

} // namespace

// Pairs each tag's text with its colour, in display order. Approach, mode and version are present
// for every treatment, so the list has at least three entries; the others depend on the data.
QList<std::pair<QString, QString>> PestTreatmentDetailPage::tags(const PestTreatmentEntity& t)
{
    QList<std::pair<QString, QString>> out;
    out.append({treatmentApproachEmoji(t.approach) + QLatin1Char(' ') + treatmentApproachLabel(t.approach), QStringLiteral("#16A34A")});
    out.append({treatmentModeLabel(t.treatmentMode), QStringLiteral("#3B82F6")});
    if (t.organicFriendly)
        out.append({I(QStringLiteral("🌱 Organic friendly")), QStringLiteral("#22C55E")});
    // Tests whether an average is present, not its size, so an average of 0 still gets a tag. An
    // average of 4.5 from 12 ratings reads "⭐ 4.5 (12)".
    if (t.ratingAvg)
        out.append({QStringLiteral("⭐ %1 (%2)").arg(QString::number(*t.ratingAvg, 'f', 1)).arg(t.ratingCount), QStringLiteral("#F59E0B")});
    if (t.effectivenessAvg)
        out.append({I(QStringLiteral("💪 Effective {score}"), {{QStringLiteral("score"), QString::number(*t.effectivenessAvg, 'f', 1)}}), QStringLiteral("#EF4444")});
    if (t.isVerified)
        out.append({I(QStringLiteral("Officially reviewed")), QStringLiteral("#16A34A")});
    out.append({QStringLiteral("v") + QString::number(t.version), QStringLiteral("#475569")});
    return out;
}

// The container is held by reference and read again on each rebuild and adoption, so it must
// outlive the page.
PestTreatmentDetailPage::PestTreatmentDetailPage(StateContainer& container, QString treatmentId, QString reportId, QString treeId, AppRouter* router,
                                                 QWidget* parent)
    : QWidget(parent), container_(container), treatmentId_(std::move(treatmentId)), reportId_(std::move(reportId)), treeId_(std::move(treeId)),
      router_(router)
{
    setObjectName(QStringLiteral("PestTreatmentDetailPage"));
    const DomainPageFrame frame = buildDomainPageFrame(this, AppColors::surface);
    // For tree id 7 the fallback route is /trees/7, the same one that adopt uses when it leaves.
    connect(frame.back, &QAbstractButton::clicked, this, [this] { goBackOr(router_, QStringLiteral("/trees/") + treeId_); });
    frame.barRow->addWidget(pest_ui::label(I(QStringLiteral("Treatment")), 20, kPageInk, frame.bar, true));
    frame.barRow->addStretch();
    frame.bar->setStyleSheet(QStringLiteral("background: white; border-bottom: 1px solid #E2E8F0;"));
    frame.column->addWidget(frame.bar);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("treatmentScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // Lets the body follow the width of the viewport, which the word-wrapped labels need, and fill
    // its height when the content is short.
    scroll_->setWidgetResizable(true);
    frame.column->addWidget(scroll_, 1);
    try {
        container_.watch(treatmentByIdProvider(treatmentId_), this, [this] { rebuild(); });
    } catch (const std::exception&) {
        // Shown by rebuild.
    }
    // Called directly so that the page has content before any change is reported, and also when
    // watch has thrown.
    rebuild();
}

// Reads the provider's current state and swaps in the widget for it. Setting a new widget makes
// the scroll area delete the old one, so no pointer into a former body may be kept.
void PestTreatmentDetailPage::rebuild()
{
    AsyncValue<std::optional<PestTreatmentEntity>> state;
    try {
        state = container_.read(treatmentByIdProvider(treatmentId_)).value();
    } catch (...) {
        // A read that throws becomes an ordinary error state, so it is shown by the same branch as
        // a failed load.
        state = AsyncValue<std::optional<PestTreatmentEntity>>::failure(std::current_exception());
    }
    auto centred = [this](const QString& text, const QString& color) {
        // Made without a parent; the scroll area takes ownership in setWidget.
        QLabel* l = pest_ui::label(text, 14, color);
        l->setObjectName(QStringLiteral("treatmentMessage"));
        l->setAlignment(Qt::AlignCenter);
        l->setWordWrap(true);
        scroll_->setWidget(l);
    };
    using Kind = AsyncValue<std::optional<PestTreatmentEntity>>::Kind;
    if (state.kind == Kind::loading)
        centred(QStringLiteral("…"), kPageGrey);
    else if (state.kind == Kind::error)
        centred(shownFailureText(state.error), QStringLiteral("#EF4444"));
    else if (!*state.value)
        centred(I(QStringLiteral("The treatment does not exist")), kPageInk);
    else
        scroll_->setWidget(body(**state.value));
}

// Builds the content from top to bottom: heading, tags, the sections that have data, and the adopt
// button. The widget returned has no parent, so the caller must hand it over, as rebuild does with
// setWidget.
QWidget* PestTreatmentDetailPage::body(const PestTreatmentEntity& t)
{
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("treatmentBody"));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 16, 16, 48);
    column->setSpacing(12);

    auto* hero = new QHBoxLayout;
    hero->addWidget(pest_ui::label(t.coverEmoji, 40, kPageInk, body), 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    QLabel* title = pest_ui::label(t.title, 18, kPageInk, body, true);
    title->setObjectName(QStringLiteral("treatmentTitle"));
    title->setWordWrap(true);
    titles->addWidget(title);
    // A missing and an empty description are treated alike, so no blank label takes up space under
    // the title.
    if (t.description && !t.description->isEmpty()) {
        QLabel* d = pest_ui::label(*t.description, 13, kPageGrey, body);
        d->setWordWrap(true);
        titles->addWidget(d);
    }
    hero->addLayout(titles, 1);
    column->addLayout(hero);

    auto* chips = new QHBoxLayout;
    chips->setSpacing(6);
    for (const auto& [text, color] : tags(t)) {
        QLabel* chip = pest_ui::chip(text, color, body);
        chip->setObjectName(QStringLiteral("treatmentTag"));
        chips->addWidget(chip);
    }
    chips->addStretch();
    column->addLayout(chips);

    // Each call to section points this at the new card's layout, so the lines after a call fill
    // that card. It is null until the first section is made.
    QVBoxLayout* content = nullptr;
    if (!t.agents.isEmpty()) {
        column->addWidget(section(I(QStringLiteral("Chemical / biological / physical agents")), body, &content));
        // Only the parts picked by shownParts become widgets, while the note after the loop gets
        // the size of the whole list.
        for (const TreatmentAgent& a : shownParts(t.agents)) {
            auto* head = new QHBoxLayout;
            head->addWidget(pest_ui::label(shownPartText(a.name), 13, kPageInk, body, true), 1);
            head->addWidget(pest_ui::chip(agentBadge(a.type), QStringLiteral("#3B82F6"), body, 6));
            // The labels were created as children of body; adding the row to the section's layout
            // moves them into the card.
            content->addLayout(head);
            if (a.dose && !a.dose->isEmpty())
                content->addWidget(pest_ui::label(I(QStringLiteral("Dose: {dose}"), {{QStringLiteral("dose"), shownPartText(*a.dose)}}), 12, kPageGrey, body));
            // Only a missing interval skips the line, so 0 days is still shown. An interval of 7
            // reads "Safety interval: 7 days (stop before harvest)".
            if (a.safetyIntervalDays)
                content->addWidget(pest_ui::label(ICount(*a.safetyIntervalDays, QStringLiteral("Safety interval: 1 day (stop before harvest)"), QStringLiteral("Safety interval: {count} days (stop before harvest)")), 12, QStringLiteral("#F59E0B"), body));
            if (a.notes && !a.notes->isEmpty())
                content->addWidget(pest_ui::label(shownPartText(*a.notes), 12, kPageGrey, body));
        }
        addMoreNote(content, t.agents.size(), body);
    }
    if (!t.steps.isEmpty()) {
        column->addWidget(section(I(QStringLiteral("Steps")), body, &content));
        for (const TreatmentStep& s : shownParts(t.steps)) {
            auto* line = new QHBoxLayout;
            // The number is the step's own order field, not its position in the list, and the
            // steps are not sorted here.
            QLabel* n = pest_ui::label(QString::number(s.order) + QLatin1Char('.'), 13, kPageGrey, body);
            n->setFixedWidth(24);
            line->addWidget(n, 0, Qt::AlignTop);
            // Action and note are joined before shownPartText, which therefore handles them as one
            // text: "Spray" with the note "at dusk" is passed as "Spray — at dusk".
            QLabel* action = pest_ui::label(shownPartText(s.notes ? s.action + QStringLiteral(" — ") + *s.notes : s.action), 13, kPageInk, body);
            action->setObjectName(QStringLiteral("treatmentStep"));
            action->setWordWrap(true);
            line->addWidget(action, 1);
            content->addLayout(line);
        }
        addMoreNote(content, t.steps.size(), body);
    }
    if (t.frequency) {
        column->addWidget(section(I(QStringLiteral("Frequency")), body, &content));
        // The two rows are tested separately, so either can appear without the other.
        if (t.frequency->initial)
            content->addWidget(kvRow(I(QStringLiteral("First")), *t.frequency->initial, body));
        if (t.frequency->followUp)
            content->addWidget(kvRow(I(QStringLiteral("Follow-up")), *t.frequency->followUp, body));
    }
    if (!t.cautions.isEmpty()) {
        column->addWidget(section(I(QStringLiteral("Precautions")), body, &content));
        for (const QString& c : shownParts(t.cautions)) {
            QLabel* l = pest_ui::label(QStringLiteral("⚠️ ") + shownPartText(c), 13, QStringLiteral("#EF4444"), body);
            l->setWordWrap(true);
            content->addWidget(l);
        }
        addMoreNote(content, t.cautions.size(), body);
    }
    auto* adoptButton = new AppActionButton(I(QStringLiteral("Adopt this treatment")), AppActionKind::primary, body);
    adoptButton->setObjectName(QStringLiteral("adoptButton"));
    adoptButton->setIcon(AppGlyph::checkCircle);
    // The button belongs to the body and so goes with the page, which keeps the captured pointer
    // valid for as long as it can be pressed.
    adoptButton->onPressed([this] { adopt(); });
    column->addWidget(adoptButton);
    // Takes up the spare height, so that a short treatment stays at the top instead of spreading
    // its cards apart.
    column->addStretch();
    return body;
}

// Runs as a task in scope_, because both repository calls are awaited. On success the way back is
// queued with the router as its context and with copies of the router pointer and the route, so
// that step does not touch the page.
void PestTreatmentDetailPage::adopt()
{
    scope_.spawn(
        [this]() -> Task<void> {
            try {
                std::shared_ptr<PestRepository> pests = container_.read(pestRepositoryProvider);
                // The reports are fetched on every press, so the change is applied to the report
                // as the repository now returns it.
                const QList<PestReportEntity> reports = co_await pests->listReportsForTree(treeId_);
                auto it = std::find_if(reports.begin(), reports.end(), [this](const PestReportEntity& r) { return r.id == reportId_; });
                // A report that is no longer in the tree's list is raised as an error, so it ends
                // in the failure toast below and nothing is written.
                if (it == reports.end())
                    throw StateError(QStringLiteral("No element"));
                // Works on a copy of the whole report: the treatment and its start time are
                // replaced, and the other fields go back to updateReport as they were read.
                PestReportEntity adopted = *it;
                adopted.treatmentId = treatmentId_;
                adopted.treatmentStartedAt = QDateTime::currentDateTime();
                co_await pests->updateReport(std::move(adopted));
            } catch (const CancelledError&) {
                // Cancellation is passed on before the general handler can see it; otherwise
                // stopping the task would show a failure toast.
                throw;
            } catch (...) {
                AppToast::error(this, I(QStringLiteral("Adopt failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
                // Ends the task here, so a failed adoption shows no success toast and the user
                // stays on the page, able to try again.
                co_return;
            }
            // The toast lives on the window, past this page.
            AppToast::success(this, I(QStringLiteral("Treatment adopted; rate it once you have followed its progress")));
            // Left after this task has ended: leaving deletes the page and its tasks.
            if (router_)
                QTimer::singleShot(0, router_, [router = router_, fallback = QStringLiteral("/trees/") + treeId_] { goBackOr(router, fallback); });
        },
        "pest treatment adopt");
}

} // namespace tallisk
