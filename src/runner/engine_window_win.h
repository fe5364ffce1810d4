#pragma once

// The runner's main window on Windows: the Win32 frame of class "TALLISK_RUNNER_WINDOW" with
// the application's Qt main window as its content.

#include "runner/engine_project_win.h"
#include "runner/win32_window_win.h"

#include <QtCore/QStringList>

#include <functional>

class QMainWindow;
class QObject;

namespace tallisk {

class EngineWindow : public Win32Window {
public:
    EngineWindow(EngineProject project, QMainWindow& content);
    ~EngineWindow() override;

    const EngineProject& project() const { return project_; }
    // What the files and folders a later start hands over do (besides bringing this forward).
    void setOnArguments(std::function<void(const QStringList&)> open) { openArguments_ = std::move(open); }

protected:
    LRESULT handleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
    bool onCreated() override;
    void onDestroying() override;

private:
    EngineProject project_;
    QMainWindow* content_ = nullptr;
    QObject* follower_ = nullptr; // mirrors the content's visibility and title on the frame
    std::function<void(const QStringList&)> openArguments_;
};

} // namespace tallisk
