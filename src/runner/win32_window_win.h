#pragma once

// The runner's top-level Win32 window of class "TALLISK_RUNNER_WINDOW", which a second start
// looks for (Windows only).

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace tallisk {

inline constexpr wchar_t kRunnerWindowClass[] = L"TALLISK_RUNNER_WINDOW";
// WM_COPYDATA tag of the arguments a second start forwards.
inline constexpr ULONG_PTR kForwardedArgumentsTag = 0x544C534B;
inline constexpr DWORD kForwardedArgumentsMaxBytes = 1 << 20;

// Splits a forwarded block (each argument followed by a NUL byte); false for a malformed one.
bool parseForwardedArguments(const char* data, std::size_t size, std::vector<std::string>& out);
std::string joinForwardedArguments(const std::vector<std::string>& arguments);

// Follows the user's dark or light app theme in the title bar.
void applyTitleBarTheme(HWND window);

class Win32Window {
public:
    struct Point {
        int x = 0;
        int y = 0;
    };
    struct Size {
        int width = 0;
        int height = 0;
    };

    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // Origin and size in logical units of 96 DPI, scaled for the monitor the origin lies on.
    // The window starts hidden.
    bool createNativeWindow(const std::wstring& title, Point origin, Size size);
    bool showNormal();
    void destroyNative();
    void attachContent(HWND child);
    void setQuitOnDestroy(bool quit) { quitOnDestroy_ = quit; }
    HWND nativeHandle() const { return window_; }
    // What a later start's forwarded arguments do here.
    void setOnForwardedArguments(std::function<void(std::vector<std::string>)> callback) { onForwarded_ = std::move(callback); }

    static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

protected:
    virtual LRESULT handleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    virtual bool onCreated() { return true; }
    virtual void onDestroying() {}
    // The monitor's DPI; 96 is 100 %.
    virtual unsigned monitorDpi(HMONITOR monitor);

private:
    // The base clean-up of WM_DESTROY; runs once per native window even when an override
    // answered the message itself.
    void finishDestroy();
    static void unregisterWhenUnused();

    HWND window_ = nullptr;
    HWND child_ = nullptr;
    bool quitOnDestroy_ = false;
    bool destroyFinished_ = true;
    std::function<void(std::vector<std::string>)> onForwarded_;
};

} // namespace tallisk
