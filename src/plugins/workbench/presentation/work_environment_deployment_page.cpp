/*
 * Shows the state of a WorkEnvironmentManager as one page and turns button presses into calls on
 * it. The manager holds the lasting state; the page adds only short-lived flags and the user's
 * show or hide choices. Each manager notification, language switch or flag change leads to
 * rebuild(), which derives a stage from the manager and creates the whole scroll content anew.
 * Install, refresh, folder opening and the copied mark run as coroutines in the page's task scope,
 * while a deployment belongs to the manager and is stopped only by the cancel button.
 */
#include "plugins/workbench/presentation/work_environment_deployment_page.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_toast.h"
#include "app/router/app_router.h"
#include "app/work_environment_prompt.h"
#include "services/work_environment/work_environment_manager.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/shown_failure.h"
#include "plugins/shared/presentation/domain_page_frame.h"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace tallisk {

namespace {

QString promptText()
{
    return I(QStringLiteral("Downloads Python/uv, Node, common commands, document conversion tools and their dependencies into the application's private folder, without changing the system's Python or shell settings; the AI can extend it later. Some components may ask for system permission."));
}

// Plain text format keeps error messages, versions and component names from being read as rich
// text. The label is centred and wraps, so callers that need a left edge set the alignment again.
// QColor::name() yields #rrggbb, so any alpha in rgb is dropped.
QLabel* envLabel(const QString& text, int px, QRgb rgb, QWidget* parent, bool bold = false)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    QFont f = l->font();
    f.setPixelSize(px);
    f.setBold(bold);
    l->setFont(f);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignCenter);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(rgb).name()));
    return l;
}

// Trims before cutting, so leading blank lines do not yield an empty result: "\n no space \nat x"
// gives "no space " with its trailing blank. No error gives an empty string.
QString firstErrorLine(const WorkEnvironmentManager& m)
{
    return m.error().value_or(QString()).trimmed().section(QLatin1Char('\n'), 0, 0);
}

QString groupLabel(WorkEnvironmentComponentGroup g)
{
    switch (g) {
    case WorkEnvironmentComponentGroup::runtime: return I(QStringLiteral("Runtimes"));
    case WorkEnvironmentComponentGroup::commands: return I(QStringLiteral("Command-line tools"));
    case WorkEnvironmentComponentGroup::documents: return I(QStringLiteral("Document conversion"));
    case WorkEnvironmentComponentGroup::archive: return I(QStringLiteral("Archives"));
    }
    return {};
}

QString stateMark(WorkEnvironmentComponentState s)
{
    switch (s) {
    case WorkEnvironmentComponentState::pending: return QString::fromUtf8("○");
    case WorkEnvironmentComponentState::active: return QString::fromUtf8("◌");
    case WorkEnvironmentComponentState::ready: return QString::fromUtf8("✓");
    case WorkEnvironmentComponentState::failed: return QString::fromUtf8("✕");
    case WorkEnvironmentComponentState::missing: return QString::fromUtf8("—");
    }
    return {};
}

} // namespace

// The order of the tests decides the stage. A running deployment wins over everything, then a
// completion that nobody has acknowledged, and only then the error. An error on an enabled
// environment means repair, the same error on one that is not enabled means failed. An empty error
// string counts as no error.
WorkEnvironmentStage workEnvironmentStage(const WorkEnvironmentManager& m)
{
    if (m.deploying())
        return WorkEnvironmentStage::installing;
    if (m.completedAt())
        return WorkEnvironmentStage::done;
    const bool hasError = m.error() && !m.error()->isEmpty();
    if (m.isEnabled())
        return hasError ? WorkEnvironmentStage::needsRepair : WorkEnvironmentStage::ready;
    return hasError ? WorkEnvironmentStage::failed : WorkEnvironmentStage::notInstalled;
}

// With 15 of 17 both numbers are shown; with 17 of 17 only the total is. An empty list, 0 of 0,
// also takes the short form.
QString workEnvironmentReadyText(int ready, int total)
{
    if (ready == total)
        return I(QStringLiteral("{total} components available"), {{QStringLiteral("total"), total}});
    return I(QStringLiteral("{ready} / {total} components available"), {{QStringLiteral("ready"), ready}, {QStringLiteral("total"), total}});
}

WorkEnvironmentDeploymentPage::WorkEnvironmentDeploymentPage(WorkEnvironmentManager& manager, AppRouter* router, QWidget* parent)
    : QWidget(parent), manager_(manager), router_(router)
{
    setObjectName(QStringLiteral("WorkEnvironmentDeploymentPage"));
    const DomainPageFrame frame = buildDomainPageFrame(this, AppColors::white);
    QVBoxLayout* column = frame.column;
    QWidget* bar = frame.bar;
    QHBoxLayout* barRow = frame.barRow;
    AppGlyphButton* back = frame.back;
    connect(back, &QAbstractButton::clicked, this, [this] { leave(); });
    auto* heading = envLabel(I(QStringLiteral("Work environment deployment")), 20, AppColors::ink, bar, true);
    // envLabel() centres its text, but the heading belongs beside the back button.
    heading->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    barRow->addWidget(heading);
    barRow->addStretch();
    column->addWidget(bar);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    column->addWidget(scroll, 1);

    // The id is kept because the destructor needs it to take the listener off again.
    listenerId_ = manager_.addListener([this] { rebuild(); });
    // The heading sits in the bar outside the scroll content, so rebuild() does not touch it and
    // its text has to be set here.
    watchI18n(this, [this, heading] {
        heading->setText(I(QStringLiteral("Work environment deployment")));
        rebuild();
    });
    // Until this first call the label accessors return null and the scroll area is empty.
    rebuild();
    // After the first frame, a quiet re-check unless a deployment runs.
    scope_.spawn(
        [this]() -> Task<void> {
            // The sleep lets the constructor return first. The manager is asked afterwards,
            // because a deployment may have begun in the meantime.
            co_await sleepFor(0);
            if (!manager_.deploying())
                co_await refresh(false);
        },
        "work environment first refresh");
}

// The manager is held by reference and has to outlive the page.
WorkEnvironmentDeploymentPage::~WorkEnvironmentDeploymentPage()
{
    // The listener captures this, so it must be gone before the page is. Removing it ahead of the
    // acknowledgement also keeps a change reported by that call from rebuilding a page under
    // destruction.
    manager_.removeListener(listenerId_);
    manager_.acknowledgeCompletion(false);
}

WorkEnvironmentStage WorkEnvironmentDeploymentPage::stage() const { return workEnvironmentStage(manager_); }

bool WorkEnvironmentDeploymentPage::detailsShown() const
{
    // Until the user clicks the toggle, the details follow the stage: open while installing,
    // closed otherwise. After a click the stored choice wins in every stage.
    return showDetails_.value_or(stage() == WorkEnvironmentStage::installing);
}

bool WorkEnvironmentDeploymentPage::logShown() const
{
    const WorkEnvironmentStage s = stage();
    // Without a choice by the user the log counts as open after a failure that left lines. The box
    // itself is placed inside the details, so it appears only when those are open too.
    return showLog_.value_or((s == WorkEnvironmentStage::failed || s == WorkEnvironmentStage::needsRepair) && !manager_.logLines().isEmpty());
}

void WorkEnvironmentDeploymentPage::leave()
{
    // Acknowledging ends the done stage, so the next visit shows the ordinary ready or repair
    // state. Without a router this is all that leave() does.
    manager_.acknowledgeCompletion();
    // With nothing to pop, for instance when the page is the first route, going to the root still
    // gets the user off the page.
    if (router_ && router_->canPop())
        router_->pop();
    else if (router_)
        router_->go(QStringLiteral("/"));
}

Task<void> WorkEnvironmentDeploymentPage::refresh(bool force)
{
    // The check after opening and a press on the button may overlap; the later call returns at
    // once without a message.
    if (refreshing_)
        co_return;
    refreshing_ = true;
    // Redraws with the flag set, so the re-check button reads as busy and is disabled during the
    // wait.
    rebuild();
    try {
        co_await manager_.refreshInventory(force);
    } catch (const CancelledError&) {
        // Cancellation is no failure to report, so it passes on without a toast.
        throw;
    } catch (const std::exception& e) {
        AppToast::error(this, I(QStringLiteral("Refresh failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
    }
    refreshing_ = false;
    rebuild();
}

Task<void> WorkEnvironmentDeploymentPage::install()
{
    // starting_ covers the time before the manager reports a deployment, above all while the
    // prompt is open. Without it a second press could ask or deploy twice.
    if (starting_ || manager_.deploying())
        co_return;
    starting_ = true;
    rebuild();
    if (!manager_.prompted()) {
        // Marked before the question is asked, so a refusal counts as well: the next press on
        // Install skips the prompt and deploys directly.
        co_await manager_.markPrompted();
        bool yes = true;
        // An empty prompt function counts as consent.
        if (prompt) {
            auto asking = prompt(this);
            yes = co_await std::move(asking);
        }
        if (!yes) {
            starting_ = false;
            rebuild();
            co_return;
        }
    }
    try {
        co_await manager_.deploy();
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        AppToast::error(this, I(QStringLiteral("Installation failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
    }
    // Reached after success and after a reported failure alike; the rebuild enables the button
    // again if the stage still offers one.
    starting_ = false;
    rebuild();
}

// Creates new widgets on each call, so pointers taken earlier from titleLabel(), textLabel(),
// progressLabel() or primaryButton() do not survive it. Whatever must last between two calls has
// to live in the manager or in a member such as copied_ or showDetails_.
void WorkEnvironmentDeploymentPage::rebuild()
{
    // Found through the object name given in the constructor, so the two strings must stay equal.
    auto* scroll = findChild<QScrollArea*>(QStringLiteral("scroll"));
    const WorkEnvironmentStage s = stage();
    const QList<WorkEnvironmentComponent> components = manager_.components();
    const int total = static_cast<int>(components.size());
    int ready = 0;
    for (const WorkEnvironmentComponent& c : components)
        if (c.state == WorkEnvironmentComponentState::ready)
            ++ready;

    // Created without a parent; the scroll area takes ownership at the end.
    content_ = new QWidget;
    contentColumn_ = new QVBoxLayout(content_);
    contentColumn_->setContentsMargins(20, 20, 20, 20);
    contentColumn_->setSpacing(12);
    QString title, text;
    AppGlyph glyph = AppGlyph::checkCircle;
    QRgb color = AppColors::primaryGreen;
    switch (s) {
    case WorkEnvironmentStage::notInstalled:
        glyph = AppGlyph::cloudOff, color = AppColors::muted, title = I(QStringLiteral("Not deployed")), text = promptText();
        break;
    case WorkEnvironmentStage::installing:
        glyph = AppGlyph::refresh, title = manager_.status(), text = I(QStringLiteral("You can leave this page; the installation goes on in the background."));
        break;
    case WorkEnvironmentStage::done:
        title = I(QStringLiteral("The work environment is ready")),
        text = I(QStringLiteral("{total} components installed in the application's private folder"), {{QStringLiteral("total"), total}});
        break;
    case WorkEnvironmentStage::ready:
        title = I(QStringLiteral("The work environment is ready")), text = workEnvironmentReadyText(ready, total);
        break;
    case WorkEnvironmentStage::needsRepair:
        glyph = AppGlyph::errorCircle, color = AppColors::warningAmber, title = I(QStringLiteral("The work environment needs repair")), text = firstErrorLine(manager_);
        break;
    case WorkEnvironmentStage::failed:
        glyph = AppGlyph::errorCircle, color = AppColors::danger, title = manager_.status(), text = firstErrorLine(manager_);
        break;
    }
    // Without an installer for this system every Install or Retry would fail the same way.
    const bool unavailable = !manager_.canDeploy()
                             && (s == WorkEnvironmentStage::notInstalled || s == WorkEnvironmentStage::failed || s == WorkEnvironmentStage::needsRepair);
    // Replaces the stage's own glyph, title and text, the failure reason included. The installing,
    // done and ready stages are left as they are, since an environment already in place stays
    // usable without an installer.
    if (unavailable) {
        glyph = AppGlyph::cloudOff, color = AppColors::muted;
        title = I(QStringLiteral("The work environment is not available on this system"));
        text = I(QStringLiteral("This version has no environment installer for this system."));
    }
    contentColumn_->addWidget(new AppGlyphView(glyph, 40, QColor::fromRgba(color), content_), 0, Qt::AlignHCenter);
    title_ = envLabel(title, 18, AppColors::ink, content_, true);
    title_->setObjectName(QStringLiteral("stageTitle"));
    contentColumn_->addWidget(title_);
    text_ = envLabel(text, 13, AppColors::slate, content_);
    text_->setObjectName(QStringLiteral("stageText"));
    // An error made only of whitespace selects a failure stage but trims to nothing, and the empty
    // label would still take up spacing.
    text_->setVisible(!text.isEmpty());
    contentColumn_->addWidget(text_);
    // The previous label belongs to the old content. Outside the installing stage the pointer
    // stays null.
    progressText_ = nullptr;
    if (s == WorkEnvironmentStage::installing) {
        auto* bar = new QProgressBar(content_);
        bar->setTextVisible(false);
        const std::optional<double> p = manager_.progress();
        // Progress is a fraction, clamped so that values outside 0 to 1 cannot overrun the bar.
        // The bar truncates to thousandths and the label rounds to whole percent: 0.375 sets 375
        // and shows 38%, 1.2 sets 1000 and shows 100%.
        if (p) {
            bar->setRange(0, 1000);
            bar->setValue(static_cast<int>(std::clamp(*p, 0.0, 1.0) * 1000));
        } else {
            // A range of 0 to 0 makes QProgressBar show a busy indicator in place of a share.
            bar->setRange(0, 0);
        }
        contentColumn_->addWidget(bar);
        progressText_ = envLabel(p ? QString::number(std::lround(std::clamp(*p, 0.0, 1.0) * 100)) + QLatin1Char('%') : I(QStringLiteral("Preparing")), 13,
                                 AppColors::slate, content_);
        progressText_->setObjectName(QStringLiteral("progressText"));
        contentColumn_->addWidget(progressText_);
    }
    AppActionButton* primary = nullptr;
    // An unavailable environment borrows the ready case, the one stage without a button, so
    // primary_ becomes null.
    switch (unavailable ? WorkEnvironmentStage::ready : s) {
    case WorkEnvironmentStage::notInstalled: primary = new AppActionButton(I(QStringLiteral("Install")), AppActionKind::primary, content_); break;
    case WorkEnvironmentStage::installing: primary = new AppActionButton(I(QStringLiteral("Cancel installation")), AppActionKind::secondary, content_); break;
    case WorkEnvironmentStage::done: primary = new AppActionButton(I(QStringLiteral("Done")), AppActionKind::primary, content_); break;
    case WorkEnvironmentStage::ready: break;
    case WorkEnvironmentStage::needsRepair: primary = new AppActionButton(I(QStringLiteral("Repair")), AppActionKind::primary, content_); break;
    case WorkEnvironmentStage::failed: primary = new AppActionButton(I(QStringLiteral("Retry")), AppActionKind::primary, content_); break;
    }
    primary_ = primary;
    if (primary) {
        primary->setObjectName(QStringLiteral("primary"));
        if (s == WorkEnvironmentStage::installing)
            primary->onPressed([this] { manager_.cancel(); });
        else if (s == WorkEnvironmentStage::done)
            primary->onPressed([this] { leave(); });
        else {
            // Install, Repair and Retry share this path; install() finds out by itself whether the
            // prompt is still due. The button is disabled while an earlier press is being handled.
            primary->onPressed([this] { scope_.spawn([this]() -> Task<void> { co_await install(); }, "work environment install"); });
            primary->setEnabled(!starting_);
        }
        contentColumn_->addWidget(primary, 0, Qt::AlignHCenter);
    }
    // Before anything is deployed the page offers no details, and with them no folder, re-check or
    // log.
    if (s != WorkEnvironmentStage::notInstalled) {
        const bool details = detailsShown();
        auto* toggle = new AppActionButton(details ? I(QStringLiteral("Hide details")) : I(QStringLiteral("Show details")), AppActionKind::text, content_);
        toggle->setObjectName(QStringLiteral("detailsToggle"));
        // Captures what this build showed rather than reading showDetails_, which may be unset.
        // During an installation the details are open by default, so the first click stores false
        // and later rebuilds keep them closed.
        toggle->onPressed([this, details] {
            showDetails_ = !details;
            rebuild();
        });
        contentColumn_->addWidget(toggle, 0, Qt::AlignHCenter);
        if (details) {
            // The list fixes the order of the groups on the page; a new group has to be added here
            // and in groupLabel() to appear with a heading.
            for (WorkEnvironmentComponentGroup g : {WorkEnvironmentComponentGroup::runtime, WorkEnvironmentComponentGroup::commands,
                                                    WorkEnvironmentComponentGroup::documents, WorkEnvironmentComponentGroup::archive}) {
                QList<WorkEnvironmentComponent> inGroup;
                for (const WorkEnvironmentComponent& c : components)
                    if (c.spec.group == g)
                        inGroup << c;
                // Skips the heading of a group without components.
                if (inGroup.isEmpty())
                    continue;
                auto* label = envLabel(groupLabel(g), 13, AppColors::slate, content_, true);
                label->setAlignment(Qt::AlignLeft);
                contentColumn_->addWidget(label);
                for (const WorkEnvironmentComponent& c : inGroup) {
                    auto* row = new QHBoxLayout;
                    // Components that are not there yet are greyed; active, ready and failed ones
                    // keep the ink colour.
                    const bool dim = c.state == WorkEnvironmentComponentState::pending || c.state == WorkEnvironmentComponentState::missing;
                    row->addWidget(envLabel(stateMark(c.state), 13, c.state == WorkEnvironmentComponentState::failed ? AppColors::danger
                                                                     : c.state == WorkEnvironmentComponentState::ready ? AppColors::primaryGreen
                                                                                                                       : AppColors::muted,
                                            content_));
                    auto* name = envLabel(c.spec.label, 13, dim ? AppColors::muted : AppColors::ink, content_);
                    name->setAlignment(Qt::AlignLeft);
                    row->addWidget(name, 1);
                    const bool failedState = c.state == WorkEnvironmentComponentState::failed;
                    // A failure takes the place of the version; a component without a known
                    // version gets an empty label.
                    row->addWidget(envLabel(failedState ? I(QStringLiteral("Failed")) : c.version.value_or(QString()), 12,
                                            failedState ? AppColors::danger : AppColors::slate, content_));
                    contentColumn_->addLayout(row);
                }
            }
            if (manager_.root()) {
                auto* path = new QLabel(*manager_.root(), content_);
                path->setTextFormat(Qt::PlainText);
                path->setObjectName(QStringLiteral("folder"));
                path->setTextInteractionFlags(Qt::TextSelectableByMouse);
                QFont mono(QStringLiteral("monospace"));
                mono.setPixelSize(12);
                path->setFont(mono);
                // The tick comes from copied_, because the button itself is replaced by the
                // rebuild that follows the click.
                auto* copy = new AppActionButton(copied_ ? QString::fromUtf8("✓") : I(QStringLiteral("Copy")), AppActionKind::text, content_);
                copy->onPressed([this] {
                    QGuiApplication::clipboard()->setText(*manager_.root());
                    copied_ = true;
                    rebuild();
                    // Takes the tick back after a pause. It runs in the page's scope because it
                    // touches members of the page.
                    scope_.spawn([this]() -> Task<void> {
                        co_await sleepFor(2000);
                        copied_ = false;
                        rebuild();
                    }, "copied mark");
                });
                auto* row = new QHBoxLayout;
                row->addWidget(path, 1);
                row->addWidget(copy);
                contentColumn_->addLayout(row);
            }
            auto* links = new QHBoxLayout;
            auto* open = new AppActionButton(I(QStringLiteral("Open folder")), AppActionKind::text, content_);
            // Stays in the row but disabled when no folder is known, whereas the path row above is
            // left out.
            open->setEnabled(manager_.root().has_value());
            open->onPressed([this] {
                scope_.spawn([this]() -> Task<void> {
                    try {
                        co_await manager_.openDirectory();
                    } catch (const CancelledError&) {
                        throw;
                    } catch (const std::exception&) {
                        AppToast::error(this, I(QStringLiteral("Could not open the folder: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
                    }
                }, "open work environment folder");
            });
            links->addWidget(open);
            auto* recheck = new AppActionButton(refreshing_ ? I(QStringLiteral("Checking…")) : I(QStringLiteral("Check again")), AppActionKind::text, content_);
            recheck->setObjectName(QStringLiteral("recheck"));
            // refresh() guards only against a second refresh, so keeping a manual check out of a
            // running deployment rests on this line.
            recheck->setEnabled(!refreshing_ && !manager_.deploying());
            recheck->onPressed([this] { scope_.spawn([this]() -> Task<void> { co_await refresh(true); }, "work environment re-check"); });
            links->addWidget(recheck);
            const QStringList log = manager_.logLines();
            const bool logOn = logShown();
            if (!log.isEmpty()) {
                auto* logToggle = new AppActionButton(logOn ? I(QStringLiteral("Hide log"))
                                                            : ICount(log.size(), QStringLiteral("Show log · 1 line"), QStringLiteral("Show log · {count} lines")),
                                                      AppActionKind::text, content_);
                // Works like the details toggle: the first click turns the default into a fixed
                // choice.
                logToggle->onPressed([this, logOn] {
                    showLog_ = !logOn;
                    rebuild();
                });
                links->addWidget(logToggle);
            }
            contentColumn_->addLayout(links);
            // A stored choice to show the log may outlast its lines, so emptiness is tested again
            // to avoid a blank box.
            if (logOn && !log.isEmpty()) {
                auto* box = new QPlainTextEdit(content_);
                box->setObjectName(QStringLiteral("log"));
                box->setReadOnly(true);
                box->setFixedHeight(200);
                box->setPlainText(log.join(QLatin1Char('\n')));
                // Scrolls to the newest lines, which would otherwise lie below the fixed height;
                // each rebuild starts at the end again.
                box->moveCursor(QTextCursor::End);
                contentColumn_->addWidget(box);
            }
        }
    }
    // Takes up the spare height, so short content stays at the top of the resizable scroll area.
    contentColumn_->addStretch();
    // Comes last because QScrollArea needs the layout in place when it receives the widget. It
    // deletes the previous content here, along with the labels and buttons in it.
    scroll->setWidget(content_);
}

} // namespace tallisk
