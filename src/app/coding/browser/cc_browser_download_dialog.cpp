/*
 * Shows the account's downloads in a searchable dialog with actions for each entry. The view holds
 * no list of its own: a change in the service or in the query makes rebuild() throw away the rows
 * and create them again from the service's items. Buttons and menus in a row call choose(), which
 * turns the action name into a coroutine and runs it detached through the shared library action
 * runner. showBrowserDownloads() puts the view in a route and closes it when the provider hands
 * out another service.
 */
#include "app/coding/browser/cc_browser_download_dialog.h"
#include "app/components/account_overlays.h"

#include "app/coding/browser/cc_browser_library_actions.h"
#include "app/coding/browser/cc_browser_library_providers.h"
#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_control_metrics.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_label.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_text_field.h"
#include "app/components/layout_items.h"
#include "app/components/spinner_glyph.h"
#include "services/browser/browser_download_service.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using namespace AppColors;

namespace {

QLabel* label(const QString& text, int size, QRgb rgb)
{
    QLabel* l = appLabel(text, size, color(rgb));
    l->setWordWrap(true);
    return l;
}

// Elided to a single line, unlike label(), which wraps; long file names and addresses would
// otherwise make rows grow.
AppElidedLabel* line(const QString& text, int size, QRgb rgb)
{
    auto* l = new AppElidedLabel;
    l->setFont(AppControlStyles::resolve({.size = size, .lineHeight = 1.4}).font());
    l->setTextColor(color(rgb));
    l->setText(text);
    return l;
}

} // namespace

CcBrowserDownloadsView::CcBrowserDownloadsView(std::shared_ptr<BrowserDownloadService> service, QWidget* parent)
    : QWidget(parent), service_(std::move(service))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    AppTextFieldOptions search;
    search.hint = I(QStringLiteral("Search downloads"));
    auto* field = new AppTextField(search);
    field->setObjectName(QStringLiteral("downloadsSearch"));
    neverKeepTypedText(field); // a filter, not work of the user's
    connect(field, &AppTextField::changed, this, [this](const QString& text) { setQuery(text); });
    layout->addWidget(field);
    errorLabel_ = label({}, 12, danger);
    errorLabel_->setObjectName(QStringLiteral("downloadsError"));
    layout->addWidget(errorLabel_);
    area_ = new QWidget;
    // The fixed height keeps the dialog the same size while the spinner, the empty note and the
    // list take turns in this area.
    area_->setFixedHeight(500);
    new QVBoxLayout(area_);
    area_->layout()->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(area_);
    // With this as the receiver the connection ends with the view, although the service may live
    // longer.
    if (service_)
        connect(service_.get(), &BrowserDownloadService::changed, this, [this] { rebuild(); });
    rebuild();
}

void CcBrowserDownloadsView::setQuery(const QString& text)
{
    // Trimming makes a query of only spaces count as empty, so it filters nothing out.
    query_ = text.trimmed();
    rebuild();
}

QString CcBrowserDownloadsView::statusText(const BrowserDownload& r)
{
    switch (r.state) {
    case BrowserDownloadState::running:
        // A total below 1 is treated as unknown, so only the received size is shown instead of a
        // size out of zero.
        return r.total >= 1 ? browserDownloadSize(r.received) + QStringLiteral(" / ") + browserDownloadSize(r.total)
                            : browserDownloadSize(r.received);
    case BrowserDownloadState::completed: return browserDownloadSize(r.received);
    case BrowserDownloadState::cancelled: return I(QStringLiteral("Cancelled"));
    case BrowserDownloadState::failed: return I(QStringLiteral("Failed"));
    case BrowserDownloadState::interrupted: return I(QStringLiteral("Interrupted"));
    }
    return {};
}

// Fills the area with exactly one of three things: a spinner while the service loads, a note when
// nothing matches, or the scrolling list. The error label is set apart from these and can appear
// above any of them. A null service shows the empty note.
void CcBrowserDownloadsView::rebuild()
{
    const std::optional<QString> error = service_ ? service_->error() : std::nullopt;
    static_cast<QLabel*>(errorLabel_)->setText(error.value_or(QString()));
    errorLabel_->setVisible(error.has_value());
    QLayout* box = area_->layout();
    // The old content must go first, or each rebuild would add another list below the last.
    discardLayoutItems(box);
    if (service_ && service_->loading()) {
        auto* spinner = new SpinnerGlyph(20, color(muted));
        spinner->setObjectName(QStringLiteral("downloadsLoading"));
        static_cast<QVBoxLayout*>(box)->addWidget(spinner, 0, Qt::AlignCenter);
        return;
    }
    std::vector<BrowserDownload> shown;
    if (service_)
        for (const BrowserDownload& r : service_->items())
            if (query_.isEmpty() || (r.name + u' ' + r.url).toLower().contains(query_.toLower()))
                shown.push_back(r);
    if (shown.empty()) {
        auto* empty = label(I(QStringLiteral("No downloads")), 13, muted);
        empty->setObjectName(QStringLiteral("downloadsEmpty"));
        static_cast<QVBoxLayout*>(box)->addWidget(empty, 0, Qt::AlignCenter);
        return;
    }
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(4);
    for (const BrowserDownload& r : shown)
        rows->addWidget(row(r));
    // Takes up the spare height, so a short list stays at the top instead of spreading out.
    rows->addStretch();
    scroll->setWidget(list);
    box->addWidget(scroll);
}

// Builds one entry: a name line, a status line, then progress and error if there are any. A
// running download gets a Cancel button at most, while an ended one gets a menu.
QWidget* CcBrowserDownloadsView::row(const BrowserDownload& r)
{
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("download:") + r.id);
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(4, 6, 4, 6);
    h->addWidget(label(QStringLiteral("↓"), 16, slate), 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    column->addWidget(line(r.name, 13, ink));
    column->addWidget(line(r.url.isEmpty() ? statusText(r) : statusText(r) + QStringLiteral(" · ") + r.url, 12, muted));
    if (r.state == BrowserDownloadState::running) {
        auto* bar = new QProgressBar;
        bar->setTextVisible(false);
        bar->setFixedHeight(3);
        // Same limit as in statusText(), so the bar and the text agree on whether the total is
        // known.
        if (r.total >= 1) {
            bar->setRange(0, 1000);
            // Scales to 1000 steps: 300 of 1200 bytes is 0.25 and gives 250. The clamp keeps the
            // bar full when more bytes arrive than were announced. Working with a ratio also
            // avoids putting large byte counts into the bar's int range.
            bar->setValue(int(std::clamp(double(r.received) / double(r.total), 0.0, 1.0) * 1000));
        } else {
            bar->setRange(0, 0); // moving without a value
        }
        column->addWidget(bar);
    }
    if (!r.error.isEmpty())
        column->addWidget(label(r.error, 12, danger));
    h->addLayout(column, 1);
    if (r.state == BrowserDownloadState::running) {
        // Only a download its tab still follows can be stopped.
        if (service_ && service_->canCancel()) {
            auto* cancel = new AppActionButton(I(QStringLiteral("Cancel")), AppActionKind::secondary, w);
            cancel->setObjectName(QStringLiteral("downloadCancel"));
            // Captures the record by value, because the list it came from is gone once rebuild()
            // returns.
            cancel->onPressed([this, r] { choose(r, QStringLiteral("cancel")); });
            h->addWidget(cancel);
        }
        // Leaves before the menu is built, so a running download offers no way to remove its
        // record.
        return w;
    }
    QList<AppPopupMenuOption> options;
    // Opening needs a finished file and a known path; other ended downloads can only be removed
    // from the list.
    if (r.state == BrowserDownloadState::completed && !r.path.isEmpty()) {
        options << AppPopupMenuOption{QStringLiteral("open"), I(QStringLiteral("Open"))};
        options << AppPopupMenuOption{QStringLiteral("reveal"), I(QStringLiteral("Show in Folder"))};
    }
    AppPopupMenuOption remove{QStringLiteral("remove"), I(QStringLiteral("Remove from List"))};
    // The divider appears only when Open and Show in Folder stand above it.
    remove.dividerBefore = !options.isEmpty();
    options << remove;
    auto* more = new AppPopupMenuButton(options, label(QStringLiteral("⋯"), 16, slate));
    more->setObjectName(QStringLiteral("downloadMenu"));
    // The strings set as option values above come back here and are what choose() compares, so
    // both places must change together.
    connect(more, &AppPopupMenuButton::selected, this, [this, r](const QVariant& v) { choose(r, v.toString()); });
    h->addWidget(more, 0, Qt::AlignVCenter);
    return w;
}

// Rows pass the action by name. Anything other than remove or cancel opens the file, so a new menu
// action needs its own branch here.
void CcBrowserDownloadsView::choose(const BrowserDownload& r, const QString& action)
{
    // The coroutines hold their own reference to the service, so it outlives the dialog if that
    // closes while they run.
    const std::shared_ptr<BrowserDownloadService> service = service_;
    QPointer<CcBrowserDownloadsView> self(this);
    std::function<Task<void>()> work;
    if (action == QLatin1String("remove")) {
        // Captures only the id, so the service looks up the record as it is at that time, not as
        // the row last showed it.
        work = [service, id = r.id]() -> Task<void> {
            auto removal = service->remove(id);
            co_await std::move(removal);
        };
    } else if (action == QLatin1String("cancel")) {
        work = [service, id = r.id]() -> Task<void> {
            auto cancelling = service->cancel(id);
            co_await std::move(cancelling);
        };
    } else {
        const bool reveal = action == QLatin1String("reveal");
        work = [self, service, path = r.path, reveal]() -> Task<void> {
            // The view may be gone or the service disposed by the time this runs. Throwing hands
            // the message to the action runner instead of opening a file for a closed dialog.
            if (!service || service->isDisposed() || !self)
                throw StateError(QStringLiteral("The downloaded file no longer exists."));
            auto opening = openBrowserDownload(self, path, reveal);
            co_await std::move(opening);
        };
    }
    spawnDetached(runBrowserLibraryAction(this, std::move(work)), "browser download action");
}

AppDialogRoute* showBrowserDownloads(QWidget* context, StateContainer& container)
{
    const std::shared_ptr<BrowserDownloadService> service = container.read(browserDownloadServiceProvider);
    auto* view = new CcBrowserDownloadsView(service);
    auto* clear = new AppActionButton(I(QStringLiteral("Clear Finished Records")), AppActionKind::secondary);
    clear->setObjectName(QStringLiteral("downloadsClearFinished"));
    auto* close = new AppActionButton(I(QStringLiteral("Close")), AppActionKind::primary);
    AppDialogShell::Options options;
    options.title = I(QStringLiteral("Downloads"));
    options.body = view;
    options.actions = {clear, AppDialogShell::hSpacer(8), close};
    options.width = 560;
    options.maxHeight = 760;
    auto* route = new AppDialogRoute(context->window(), new AppDialogShell(options));
    // Without a service the button gets no handler and pressing it does nothing.
    if (service)
        clear->onPressed([view, service] {
            spawnDetached(runBrowserLibraryAction(view, [service]() -> Task<void> {
                auto clearing = service->clearFinished();
                co_await std::move(clearing);
            }), "browser downloads clear");
        });
    close->onPressed([route] { route->close(); });
    // Another account's downloads are never shown: the dialog goes with its service.
    StateContainer* c = &container;
    container.watch(browserDownloadServiceProvider, route, [route, c, service] {
        // Runs on the next pass of the event loop, so the route is not closed from inside the
        // provider's notification. It is dropped if the route has gone by then.
        QTimer::singleShot(0, route, [route, c, service] {
            // Compares identity. The captured shared pointer keeps the old service alive, so a new
            // one cannot turn up at the same address and pass for it.
            if (c->read(browserDownloadServiceProvider) != service)
                route->close();
        });
    });
    return route;
}

} // namespace tallisk
