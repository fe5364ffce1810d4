#pragma once

#include "app/coding/browser/cc_browser_model.h"
#include "utils/async/task_scope.h"

#include <QtCore/QPointer>

#include <QtWidgets/QWidget>

#include <exception>
#include <functional>
#include <optional>

class QLabel;

namespace tallisk {

class AppActionButton;
class AppActionButton;
class AppDialogRoute;
class WebviewSurface;
class WindowsBrowserController;

// What a tab shows in place of its page after a failed load; the bars above stay usable.
class CcBrowserErrorView : public QWidget {
    Q_OBJECT
public:
    explicit CcBrowserErrorView(QWidget* parent = nullptr);
    void setError(const BrowserLoadError& error);
    QLabel* titleLabel() const { return title_; }
    QLabel* detailLabel() const { return detail_; }
    QLabel* urlLabel() const { return url_; }
    // Loads the page again, also after its renderer died.
    AppActionButton* reloadButton() const { return reload_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void retranslate();

    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    QLabel* url_ = nullptr;
    AppActionButton* reload_ = nullptr;
    std::optional<BrowserLoadError> error_;
};

// The origin a page's prompt is shown as coming from: scheme, host and port; the address
// itself for pages without a host.
QString browserDialogOrigin(const QString& url);

// One page of a tab's web view: progress while the view starts, the start failure, else the
// view itself. The page's script dialogs are answered with an in-app dialog that names the
// page's origin; those an agent action raised are left to the agent.
class WindowsBrowserWidget : public QWidget {
    Q_OBJECT
public:
    explicit WindowsBrowserWidget(WindowsBrowserController& controller, QWidget* parent = nullptr);
    ~WindowsBrowserWidget() override;

    enum class Display { closed, starting, failed, shown };
    Display display() const { return display_; }
    QString failureText() const;
    WebviewSurface* surface() const { return surface_; }
    // The script dialog on screen, if any.
    AppDialogRoute* dialog() const;
    bool dialogOpen() const { return dialogOpen_; }

private:
    void rebuild();
    Task<void> awaitStart();
    void onDevToolsEvent(const Json& event);
    Task<void> showDialog(Json params);
    Task<void> replyDialog(qint64 dialogId, bool accepted, std::optional<QString> text);
    void dismissDialog();

    QPointer<WindowsBrowserController> controller_;
    Display display_ = Display::starting;
    QWidget* current_ = nullptr;
    QLabel* failure_ = nullptr;
    WebviewSurface* surface_ = nullptr;
    bool started_ = false;
    // Kept as the failure, so that its sentence is worded when it is shown.
    std::exception_ptr startFailure_;
    bool dialogOpen_ = false;
    std::optional<qint64> dialogId_;
    QList<Json> waitingDialogs_;
    QPointer<AppDialogRoute> dialogRoute_;
    TaskScope scope_;
};

} // namespace tallisk
