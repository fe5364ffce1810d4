/*
 * Shows the panel for a page that failed to load, and hosts the running browser page together with
 * the questions it raises. WindowsBrowserWidget starts with a spinner, waits for the controller in
 * awaitStart(), and lets rebuild() choose between spinner, error text, page and blank. Once the
 * page is shown, its events pass through onDevToolsEvent() to showDialog(), which shows one
 * question at a time and queues the rest. dialogId_ holds the question still owed an answer;
 * whoever replies clears it first, so that normal replies and dismissDialog() do not both answer
 * it.
 */
#include "app/coding/browser/cc_browser_error.h"
#include "utils/shown_failure.h"
#include "app/components/account_overlays.h"
#include "platform/outside_markup.h"

#include "app/coding/browser/cc_browser_navbar.h"
#include "app/coding/browser/cc_browser_windows.h"
#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_text_field.h"
#include "app/components/spinner_glyph.h"
#include "platform/outside_text.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/json.h"
#include "webview/webview_controller.h"
#include "webview/webview_surface.h"

#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QPainter>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

// --- CcBrowserErrorView ---

CcBrowserErrorView::CcBrowserErrorView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("browser-error"));
    auto* outer = new QHBoxLayout(this);
    outer->addStretch(1);
    auto* column = new QWidget(this);
    column->setMaximumWidth(520);
    auto* lines = new QVBoxLayout(column);
    lines->setSpacing(10);
    lines->addWidget(browserCodicon(BrowserGlyph::globe, 40, std::nullopt, column), 0, Qt::AlignLeft);
    title_ = plainLabel(column);
    QFont titleFont = title_->font();
    titleFont.setPixelSize(20);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    detail_ = new QLabel(column);
    detail_->setTextFormat(Qt::PlainText);
    detail_->setWordWrap(true);
    url_ = new QLabel(column);
    url_->setWordWrap(true);
    // Rich text is needed for the bold caption and the monospaced address. Whatever goes into this
    // label is therefore read as markup, unlike the plain text labels above.
    url_->setTextFormat(Qt::RichText);
    url_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lines->addWidget(title_);
    lines->addWidget(detail_);
    lines->addWidget(url_);
    reload_ = new AppActionButton(QString(), AppActionKind::primary, column);
    reload_->setObjectName(QStringLiteral("browser-error-reload"));
    lines->addWidget(reload_, 0, Qt::AlignLeft);
    auto* middle = new QVBoxLayout;
    middle->addStretch(1);
    middle->addWidget(column);
    middle->addStretch(1);
    outer->addLayout(middle, 1);
    outer->addStretch(1);
    watchI18n(this, [this] { retranslate(); });
    // Fills the fixed texts for the first time. The detail line stays blank until setError()
    // supplies an error.
    retranslate();
}

void CcBrowserErrorView::retranslate()
{
    title_->setText(I(QStringLiteral("Failed to Load Page")));
    reload_->setText(I(QStringLiteral("Reload")));
    // Built from the error each time: a joined text of the old language is not the catalog's.
    if (error_)
        setPlainText(detail_, error_->shownDescription() + QStringLiteral(" (") + QString::number(error_->code) + u')');
}

void CcBrowserErrorView::setError(const BrowserLoadError& error)
{
    // Stored before retranslate(), which builds the detail line from it. The address needs no
    // translation and is therefore set only here.
    error_ = error;
    retranslate();
    // The address comes from outside and the label renders markup, so it is passed through
    // outsideMarkup() before being joined to the tags.
    url_->setText(QStringLiteral("<b>URL: </b><span style=\"font-family: Menlo, monospace\">") + outsideMarkup(OutsideText(error.url)) +
                  QStringLiteral("</span>"));
}

void CcBrowserErrorView::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), Qt::white);
}

// --- WindowsBrowserWidget ---

QString browserDialogOrigin(const QString& url)
{
    // Reduces a URL to scheme, host and explicit port; path, query and user name are dropped. A
    // URL without a host keeps only its scheme, so about:blank gives "about:". Text that does not
    // parse, or has no scheme either, is returned unchanged.
    const QUrl parsed(url);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return parsed.isValid() && !parsed.scheme().isEmpty() ? parsed.scheme() + QStringLiteral(":") : url;
    // The fully encoded form writes an international host name in its ASCII form, so letters that
    // merely look like Latin ones become visible as such.
    QString origin = parsed.scheme() + QStringLiteral("://") + parsed.host(QUrl::FullyEncoded);
    // QUrl reports -1 when the URL names no port, and then none is added.
    if (parsed.port() >= 0)
        origin += u':' + QString::number(parsed.port());
    return origin;
}

namespace {

// The dialog kind of a link for a program of the desktop's, after alert, confirm, prompt and
// leave-page.
constexpr int kExternalLaunchDialog = 4;
// The question before a download starts.
constexpr int kDownloadDialog = 5;

// The widgets showDialog() has to reach after the dialog is built. field stays null for every kind
// except 2, so it must be checked before use.
struct ScriptDialogParts {
    AppDialogShell* shell = nullptr;
    AppActionButton* cancel = nullptr;
    AppActionButton* ok = nullptr;
    AppTextField* field = nullptr;
};

// Built outside the coroutine that shows it: braced lists inside coroutines miscompile here.
ScriptDialogParts scriptDialogParts(const QString& origin, const QString& message, int kind, const QString& defaultText)
{
    // The meaning of the two texts depends on kind. For a launch, message is the target and
    // defaultText the scheme; for a download they are the file name and the server; for a prompt,
    // defaultText is the initial answer.
    ScriptDialogParts parts;
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* from = plainLabel(I(QStringLiteral("From {origin}"), {{QStringLiteral("origin"), origin}}), body);
    from->setObjectName(QStringLiteral("browser-dialog-origin"));
    from->setTextFormat(Qt::PlainText);
    from->setWordWrap(true);
    QPalette fromPalette = from->palette();
    fromPalette.setColor(QPalette::WindowText, QColor::fromRgba(AppColors::slate));
    from->setPalette(fromPalette);
    column->addWidget(from);
    // A link for a program of the desktop's and a download are the application's questions:
    // they name the scheme and target, or the file's name and its server, as plain text (cut
    // when long); no word of the page's is in them.
    const bool launch = kind == kExternalLaunchDialog;
    const bool download = kind == kDownloadDialog;
    // At most 600 characters are kept, followed by an ellipsis, so a very long target or name
    // cannot fill the dialog.
    auto cut = [](const QString& t) { return t.size() > 600 ? t.left(600) + QChar(0x2026) : t; };
    QString shown = message;
    if (launch)
        shown = IComposed([scheme = defaultText, target = cut(message)]() -> QString {
            return I(QStringLiteral("This page wants to open a “{scheme}” link with another application:"), {{QStringLiteral("scheme"), scheme}}) + u'\n' + target;
        });
    else if (download)
        shown = I(QStringLiteral("Download “{name}” from {source}?"), {{QStringLiteral("name"), cut(message)}, {QStringLiteral("source"), cut(defaultText)}});
    auto* text = plainLabel(shown, body);
    text->setObjectName(QStringLiteral("browser-dialog-message"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    column->addWidget(text);
    // Kind 2 is the prompt, the only question answered with text.
    if (kind == 2) {
        parts.field = new AppTextField(AppTextFieldOptions{.initialValue = defaultText, .autofocus = true}, body);
        parts.field->setObjectName(QStringLiteral("browser-dialog-input"));
        // The page's own question: its answer is for that page alone.
        neverKeepTypedText(parts.field);
        column->addWidget(parts.field);
    }
    // Created without a parent and handed to the shell through its actions below.
    parts.cancel = new AppActionButton(I(QStringLiteral("Cancel")), AppActionKind::secondary);
    parts.ok = new AppActionButton(launch ? I(QStringLiteral("Open")) : download ? I(QStringLiteral("Download")) : I(QStringLiteral("OK")),
                                   AppActionKind::primary);
    parts.cancel->setObjectName(QStringLiteral("browser-dialog-cancel"));
    parts.ok->setObjectName(QStringLiteral("browser-dialog-ok"));
    parts.shell = new AppDialogShell(AppDialogShell::Options{
        .title = launch ? I(QStringLiteral("Open another application?")) : download ? I(QStringLiteral("Download a file?")) : I(QStringLiteral("Message from the page")),
        .body = body, .actions = {parts.cancel, parts.ok}, .width = 420, .maxHeight = 620});
    return parts;
}

} // namespace

WindowsBrowserWidget::WindowsBrowserWidget(WindowsBrowserController& controller, QWidget* parent) : QWidget(parent), controller_(&controller)
{
    setObjectName(QStringLiteral("browser-page"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The open question is dismissed before the content is swapped, while the controller pointer
    // is still at hand for the refusal.
    connect(&controller, &WindowsBrowserController::closedChanged, this, [this] {
        if (controller_ && controller_->isClosed())
            dismissDialog();
        rebuild();
    });
    scope_.spawn([this] { return awaitStart(); }, "browser page start");
    // Shows the spinner straight away, since the start has normally not finished yet. current_ is
    // still null here, which lets this first call past the early return in rebuild().
    rebuild();
}

WindowsBrowserWidget::~WindowsBrowserWidget()
{
    // Refuses a question that is still open, so that the page is not left waiting when the widget
    // goes away.
    dismissDialog();
}

AppDialogRoute* WindowsBrowserWidget::dialog() const
{
    return dialogRoute_.data();
}

QString WindowsBrowserWidget::failureText() const
{
    return failure_ ? failure_->text() : QString();
}

// Waits for the browser by running an empty task through the controller: when it completes the
// browser counts as started, and an exception from it is taken as the start failure.
Task<void> WindowsBrowserWidget::awaitStart()
{
    co_await scope_.enter();
    try {
        std::function<Task<void>()> nothing = []() -> Task<void> { co_return; };
        Task<void> started = controller_->runNative<void>(std::move(nothing));
        co_await std::move(started);
    } catch (const CancelledError&) {
        // Handled ahead of the general case so that cancellation is passed on and never shown as a
        // failed start.
        throw;
    } catch (const std::exception&) {
        // An error that arrives after closing is not recorded, as the closed state is what
        // rebuild() shows then.
        if (controller_ && !controller_->isClosed())
            startFailure_ = std::current_exception();
    }
    started_ = true;
    rebuild();
}

void WindowsBrowserWidget::rebuild()
{
    // Closed takes precedence over the rest, and a recorded failure over the page. Until
    // awaitStart() sets started_, the spinner stays.
    Display next = Display::starting;
    if (!controller_ || controller_->isClosed())
        next = Display::closed;
    else if (started_)
        next = startFailure_ ? Display::failed : Display::shown;
    // Keeps the existing content when the state is the same. Without this, a repeated call would
    // throw away the live page surface and create another.
    if (next == display_ && current_)
        return;
    display_ = next;
    if (current_) {
        current_->hide();
        // Hidden at once but deleted later, because the call may come from code that is still
        // using the old content.
        current_->deleteLater();
        current_ = nullptr;
    }
    // Both point into the content just discarded, so they are cleared before the new state sets
    // the one it needs.
    failure_ = nullptr;
    surface_ = nullptr;
    switch (next) {
    case Display::closed:
        // An empty widget rather than none: current_ must not be null for the early return above
        // to work and for the layout call below.
        current_ = new QWidget(this);
        break;
    case Display::starting: {
        current_ = new QWidget(this);
        auto* centre = new QVBoxLayout(current_);
        centre->addWidget(new SpinnerGlyph(24, {}, current_), 0, Qt::AlignCenter);
        break;
    }
    case Display::failed: {
        current_ = new QWidget(this);
        auto* centre = new QVBoxLayout(current_);
        failure_ = plainLabel(I(QStringLiteral("The browser could not start: {error}"), {{QStringLiteral("error"), shownFailureText(startFailure_)}}), current_);
        failure_->setWordWrap(true);
        failure_->setAlignment(Qt::AlignCenter);
        centre->addWidget(failure_, 0, Qt::AlignCenter);
        break;
    }
    case Display::shown: {
        // Pages get no camera, microphone, location, notifications, sensors or clipboard.
        surface_ = new WebviewSurface(controller_->webview(),
                                      [](QString, WebviewPermissionKind, bool) -> Task<WebviewPermissionDecision> {
                                          co_return WebviewPermissionDecision::deny;
                                      },
                                      this);
        current_ = surface_;
        connect(&controller_->webview(), &WebviewController::devToolsEvent, this, &WindowsBrowserWidget::onDevToolsEvent);
        break;
    }
    }
    layout()->addWidget(current_);
    current_->show();
}

// Turns three kinds of page event into one form, so that showDialog() needs only kind, message,
// defaultText and agent. Other events are ignored, as are those whose params are not an object.
void WindowsBrowserWidget::onDevToolsEvent(const Json& event)
{
    const QString method = jsonString(event, "method");
    const bool launch = method == QLatin1String("QV.externalLaunch");
    const bool download = method == QLatin1String("QV.downloadRequest");
    if (method != QLatin1String("QV.scriptDialog") && !launch && !download)
        return;
    Json params = event.value("params", Json::object());
    if (!params.is_object())
        return;
    if (launch) {
        // Shown as a dialog of its own kind: the page's words do not appear in it.
        params["kind"] = kExternalLaunchDialog;
        params["message"] = jsonString(params, "url");
        params["defaultText"] = jsonString(params, "scheme");
        // Set explicitly so that the agent check below cannot filter these out: launches and
        // downloads are always put to the user.
        params["agent"] = false;
    } else if (download) {
        params["kind"] = kDownloadDialog;
        params["message"] = jsonString(params, "name");
        params["defaultText"] = browserDialogOrigin(jsonString(params, "url"));
        params["agent"] = false;
    }
    // The agent's bridge answers what its own actions raised.
    if (params.value("agent", Json(false)).is_boolean() && params.value("agent", Json(false)).get<bool>())
        return;
    if (!controller_ || controller_->isClosed())
        return;
    // A question that comes while another is open waits for it: the page waits for its answer.
    if (dialogOpen_) {
        // Kept in order of arrival. showDialog() takes the first one when the current question is
        // finished.
        waitingDialogs_ << params;
        return;
    }
    scope_.spawn([this, params] { return showDialog(params); }, "browser script dialog");
}

// params is taken by value because the coroutine continues after its caller has returned.
Task<void> WindowsBrowserWidget::showDialog(Json params)
{
    if (!controller_ || controller_->isClosed())
        co_return;
    dialogOpen_ = true;
    // A missing or non-integer id or kind becomes 0 instead of raising an error.
    const qint64 id = params.value("dialogId", Json(0)).is_number_integer() ? params.value("dialogId", Json(0)).get<qint64>() : 0;
    // From here on an answer is owed for this id; replyDialog() and dismissDialog() both check and
    // clear it.
    dialogId_ = id;
    const int kind = params.value("kind", Json(0)).is_number_integer() ? int(params.value("kind", Json(0)).get<qint64>()) : 0;
    const QString message = jsonString(params, "message");
    const QString defaultText = jsonString(params, "defaultText");
    // Named by the page's own origin, so a page cannot pass its prompt off as the app's.
    QString origin = jsonString(params, "origin");
    // Without an origin in the event, the address the controller currently reports is used in its
    // place.
    if (origin.isEmpty())
        origin = controller_->currentUrl();
    origin = browserDialogOrigin(origin);

    ScriptDialogParts parts = scriptDialogParts(origin, message, kind, defaultText);
    AppActionButton* cancel = parts.cancel;
    AppActionButton* ok = parts.ok;
    AppTextField* field = parts.field;
    AppDialogShell* shell = parts.shell;
    // The widget can be destroyed while the dialog is open, so this is checked after each await
    // before any member is touched.
    QPointer<WindowsBrowserWidget> self(this);
    bool failed = false;
    std::exception_ptr failure;
    try {
        auto* route = new AppDialogRoute(window(), shell);
        route->setObjectName(QStringLiteral("browserScriptDialog"));
        dialogRoute_ = route;
        QPointer<AppDialogRoute> guard(route);
        // The buttons only close the route, with false or true. The reply itself is sent in one
        // place, after the await below.
        cancel->onPressed([guard] {
            if (guard)
                guard->close(false);
        });
        ok->onPressed([guard] {
            if (guard)
                guard->close(true);
        });
        // The text is read at the moment the route closes, because the field may no longer exist
        // when this coroutine resumes.
        QPointer<AppTextField> input(field);
        QString typed;
        if (input)
            connect(route, &AppDialogRoute::closed, route, [input, &typed](const QVariant&) {
                if (input)
                    typed = input->text();
            });
        const QVariant result = co_await appDialogResult(route);
        // If the widget is gone, its destructor has already refused the question through
        // dismissDialog().
        if (!self)
            co_return;
        // Only a valid true result with the controller still open counts as consent; a dialog
        // closed in another way is a refusal.
        const bool accepted = result.isValid() && result.toBool() && controller_ && !controller_->isClosed();
        std::optional<QString> reply;
        if (accepted && kind == 2)
            reply = typed;
        co_await replyDialog(id, accepted, reply);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // C++ does not allow co_await inside a catch handler, so the exception is kept and the
        // refusal sent after the block.
        failed = true;
        failure = std::current_exception();
    }
    if (failed && self) {
        // An error from this reply is dropped so that the original failure is the one reported. If
        // the first reply had already cleared the id, replyDialog() returns without sending
        // anything.
        try {
            co_await replyDialog(id, false, std::nullopt);
        } catch (...) {
        }
    }
    if (!self)
        co_return;
    // The state is reset before the next question is started, because its showDialog() sets the
    // same members again.
    dialogRoute_ = nullptr;
    dialogOpen_ = false;
    if (!waitingDialogs_.isEmpty() && controller_ && !controller_->isClosed()) {
        const Json next = waitingDialogs_.takeFirst();
        scope_.spawn([this, next] { return showDialog(next); }, "browser script dialog");
    }
    // Rethrown last, so that a failed dialog does not hold up the ones waiting behind it.
    if (failure)
        std::rethrow_exception(failure);
}

Task<void> WindowsBrowserWidget::replyDialog(qint64 dialogId, bool accepted, std::optional<QString> text)
{
    // Goes on only if this id is still the one awaiting an answer, so a late reply after
    // dismissDialog() does nothing.
    if (!dialogId_ || *dialogId_ != dialogId || !controller_)
        co_return;
    // Cleared before the await: a dismissal that arrives while the reply is being sent then finds
    // nothing left to answer.
    dialogId_.reset();
    try {
        co_await controller_->webview().replyScriptDialog(dialogId, accepted, std::move(text), std::nullopt);
    } catch (const std::exception&) {
        // The dialog counts as answered either way.
    }
}

void WindowsBrowserWidget::dismissDialog()
{
    // Emptied first, so that showDialog(), when it resumes after the close below, finds no next
    // question to open.
    waitingDialogs_.clear();
    if (dialogId_ && controller_) {
        const qint64 id = *dialogId_;
        // Cleared before the refusal is sent, so the resuming showDialog() cannot answer the same
        // question again.
        dialogId_.reset();
        QPointer<WindowsBrowserController> controller = controller_;
        // Runs detached because the widget may be in its destructor. The pointer and id are passed
        // as parameters, which the coroutine keeps in its own frame; captures would vanish with
        // the temporary lambda.
        spawnDetached([](QPointer<WindowsBrowserController> c, qint64 id) -> Task<void> {
            try {
                if (c)
                    co_await c->webview().replyScriptDialog(id, false, std::nullopt, std::nullopt);
            } catch (const std::exception&) {
            }
        }(controller, id), "browser dialog dismiss");
    }
    // The route is closed from the event loop, not from within the current signal or destructor.
    // As the timer's context it also cancels the call if it is destroyed before then.
    QPointer<AppDialogRoute> route = dialogRoute_;
    dialogRoute_ = nullptr;
    if (route)
        QTimer::singleShot(0, route, [route] {
            if (route)
                route->close();
        });
}

} // namespace tallisk
