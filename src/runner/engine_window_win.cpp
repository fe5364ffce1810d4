#include "runner/engine_window_win.h"

#include "runner/single_instance.h"

#include <QtCore/QEvent>
#include <QtGui/QWindow>
#include <QtWidgets/QMainWindow>

#include <functional>

namespace tallisk {

namespace {

// The frame follows its content: shown once the content has drawn its first frame after being
// shown, hidden with it (the tray), titled like it.
class FrameFollower : public QObject {
public:
    FrameFollower(HWND frame, QMainWindow& content, std::function<void()> show)
        : frame_(frame), show_(std::move(show))
    {
        content.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* content = static_cast<QWidget*>(watched);
        switch (event->type()) {
        case QEvent::Show:
            waitingForFrame_ = true;
            break;
        case QEvent::Paint:
            if (waitingForFrame_) {
                waitingForFrame_ = false;
                show_();
            }
            break;
        case QEvent::Hide:
            ShowWindow(frame_, SW_HIDE);
            break;
        case QEvent::WindowTitleChange:
            SetWindowTextW(frame_, reinterpret_cast<const wchar_t*>(content->windowTitle().utf16()));
            break;
        default:
            break;
        }
        return false;
    }

private:
    HWND frame_;
    std::function<void()> show_;
    bool waitingForFrame_ = false;
};

} // namespace

EngineWindow::EngineWindow(EngineProject project, QMainWindow& content) : project_(std::move(project)), content_(&content)
{
    setOnForwardedArguments([this](std::vector<std::string> forwarded) {
        if (!content_)
            return;
        content_->showNormal();
        content_->raise();
        content_->activateWindow();
        // The same rules as the other systems' hand-over: a block that is not UTF-8 opens nothing.
        const std::string block = joinForwardedArguments(forwarded);
        if (openArguments_)
            if (std::optional<QStringList> arguments = SingleInstance::decodeArguments(QByteArray(block.data(), qsizetype(block.size()))))
                openArguments_(*arguments);
    });
}

EngineWindow::~EngineWindow()
{
    onDestroying();
}

bool EngineWindow::onCreated()
{
    if (!Win32Window::onCreated() || !content_)
        return false;
    RECT client{};
    GetClientRect(nativeHandle(), &client);
    // The content becomes a native child of the frame.
    content_->setAttribute(Qt::WA_NativeWindow);
    content_->setWindowFlags(Qt::FramelessWindowHint);
    const HWND child = reinterpret_cast<HWND>(content_->winId());
    QWindow* handle = content_->windowHandle();
    if (!child || !handle)
        return false;
    handle->setParent(QWindow::fromWinId(WId(nativeHandle())));
    content_->resize(client.right - client.left, client.bottom - client.top);
    attachContent(child);
    follower_ = new FrameFollower(nativeHandle(), *content_, [this] { showNormal(); });
    content_->update();
    return true;
}

void EngineWindow::onDestroying()
{
    if (follower_) {
        QObject* follower = follower_;
        follower_ = nullptr;
        delete follower;
    }
    Win32Window::onDestroying();
}

LRESULT EngineWindow::handleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // The application decides what closing means (ask, hide to the tray or quit); the frame
    // goes when the application ends.
    if (message == WM_CLOSE && content_) {
        content_->close();
        return 0;
    }
    return Win32Window::handleMessage(window, message, wparam, lparam);
}

} // namespace tallisk
