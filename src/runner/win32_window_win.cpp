/*
 * Runs the runner's top-level native window and carries forwarded start arguments to a callback.
 * Creation registers the shared window class when needed and passes the object through
 * CreateWindowExW, so the static window procedure can tie handle and object together and route
 * later messages to the virtual handler. Destruction, whether asked for by the object or by the
 * system, meets in one guarded clean-up. The file-level count and flag are unsynchronised and
 * decide when the class is registered and unregistered.
 */
#include "runner/win32_window_win.h"

#include <dwmapi.h>

namespace tallisk {

namespace {

// Counts Win32Window objects, not native windows: an object whose window is closed still keeps the
// class registered.
int liveWindows = 0;
bool classRegistered = false;

constexpr DWORD kImmersiveDarkMode = 20;

using DpiForMonitor = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
using NonClientDpiScaling = BOOL(WINAPI*)(HWND);

// Truncates toward zero: 1280 at 1.5 gives 1920, and 10 at 1.25 gives 12.
int scaled(int logical, double scale)
{
    return int(logical * scale);
}

} // namespace

bool parseForwardedArguments(const char* data, std::size_t size, std::vector<std::string>& out)
{
    out.clear();
    if (size > kForwardedArgumentsMaxBytes || (size > 0 && (!data || data[size - 1] != '\0')))
        return false;
    // For the six bytes "/a\0\0b\0" the NULs at 2, 3 and 5 yield "/a", "" and "b". The check above
    // guarantees a closing NUL, so no tail is dropped; size 0 is valid and yields no arguments.
    std::size_t start = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            out.emplace_back(data + start, i - start);
            start = i + 1;
        }
    }
    return true;
}

// The closing NUL after each argument keeps an empty list (no bytes) distinct from one empty
// argument (one byte). An argument must not contain a NUL itself, or parsing would split it.
std::string joinForwardedArguments(const std::vector<std::string>& arguments)
{
    std::string block;
    for (const std::string& a : arguments) {
        block += a;
        block.push_back('\0');
    }
    return block;
}

void applyTitleBarTheme(HWND window)
{
    DWORD light = 1;
    DWORD size = sizeof light;
    // Without a readable value the title bar stays as it is.
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", L"AppsUseLightTheme",
                     RRF_RT_REG_DWORD, nullptr, &light, &size)
        != ERROR_SUCCESS)
        return;
    const BOOL dark = light == 0 ? TRUE : FALSE;
    DwmSetWindowAttribute(window, kImmersiveDarkMode, &dark, sizeof dark);
}

Win32Window::Win32Window()
{
    ++liveWindows;
}

Win32Window::~Win32Window()
{
    // Must come before destroyNative(), which unregisters the class only when the count is already
    // zero. Overrides of onDestroying() no longer run from here, because the derived part is gone
    // by now.
    --liveWindows;
    destroyNative();
}

unsigned Win32Window::monitorDpi(HMONITOR monitor)
{
    // Stays in force when the library, the function or the query fails, giving a scale of 1.
    unsigned dpi = 96;
    if (HMODULE shcore = LoadLibraryW(L"Shcore.dll")) {
        if (auto get = reinterpret_cast<DpiForMonitor>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")))) {
            UINT x = 0, y = 0;
            if (SUCCEEDED(get(monitor, 0, &x, &y)) && x > 0)
                dpi = x;
        }
        FreeLibrary(shcore);
    }
    return dpi;
}

bool Win32Window::createNativeWindow(const std::wstring& title, Point origin, Size size)
{
    destroyNative();
    HINSTANCE instance = GetModuleHandleW(nullptr);
    if (!classRegistered) {
        WNDCLASSW windowClass{};
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.lpfnWndProc = &Win32Window::windowProcedure;
        windowClass.hInstance = instance;
        windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
        windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(101));
        windowClass.lpszClassName = kRunnerWindowClass;
        RegisterClassW(&windowClass);
        classRegistered = true;
    }
    const HMONITOR monitor = MonitorFromPoint(POINT{origin.x, origin.y}, MONITOR_DEFAULTTONEAREST);
    const double scale = monitorDpi(monitor) / 96.0;
    // Position is scaled like size: at 144 DPI, origin 10,10 and size 1280x720 become 15,15 and
    // 1920x1080. window_ is set during this call, by WM_NCCREATE.
    HWND window = CreateWindowExW(0, kRunnerWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, scaled(origin.x, scale),
                                  scaled(origin.y, scale), scaled(size.width, scale), scaled(size.height, scale), nullptr, nullptr,
                                  instance, this);
    if (!window)
        return false;
    applyTitleBarTheme(window);
    return onCreated();
}

bool Win32Window::showNormal()
{
    return ShowWindow(window_, SW_SHOWNORMAL) != 0;
}

void Win32Window::destroyNative()
{
    // Runs even without a native window, and again from finishDestroy() when there is one, so
    // overrides must tolerate repeated calls. On this first call nativeHandle() is still valid.
    onDestroying();
    if (window_) {
        DestroyWindow(window_);
        window_ = nullptr;
    }
    if (liveWindows == 0)
        unregisterWhenUnused();
}

void Win32Window::unregisterWhenUnused()
{
    UnregisterClassW(kRunnerWindowClass, nullptr);
    classRegistered = false;
}

// Needs a created window, since a null parent would put the child on the desktop. The stored
// handle lets later size and activation messages refit and focus it.
void Win32Window::attachContent(HWND child)
{
    child_ = child;
    SetParent(child, window_);
    RECT client{};
    GetClientRect(window_, &client);
    MoveWindow(child, client.left, client.top, client.right - client.left, client.bottom - client.top, TRUE);
    SetFocus(child);
}

void Win32Window::finishDestroy()
{
    // WM_DESTROY can arrive here twice, from the base handler and then from windowProcedure(); the
    // flag keeps the second pass from posting another quit.
    if (destroyFinished_)
        return;
    destroyFinished_ = true;
    window_ = nullptr;
    onDestroying();
    if (liveWindows == 0)
        unregisterWhenUnused();
    if (quitOnDestroy_)
        PostQuitMessage(0);
}

LRESULT CALLBACK Win32Window::windowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_NCCREATE) {
        auto* self = static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        if (HMODULE user32 = LoadLibraryA("User32.dll")) {
            if (auto enable = reinterpret_cast<NonClientDpiScaling>(reinterpret_cast<void*>(GetProcAddress(user32, "EnableNonClientDpiScaling"))))
                enable(window);
            FreeLibrary(user32);
        }
        self->window_ = window;
        // Re-arms the clean-up for this native window, as one object may create several in turn.
        self->destroyFinished_ = false;
        return DefWindowProcW(window, message, wparam, lparam);
    }
    auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Messages sent ahead of WM_NCCREATE find no object stored yet.
    if (!self)
        return DefWindowProcW(window, message, wparam, lparam);
    const LRESULT result = self->handleMessage(window, message, wparam, lparam);
    // Whatever answered it, a destroyed window always ends the message loop when asked to:
    // otherwise a process without a window would run on.
    if (message == WM_DESTROY)
        self->finishDestroy();
    return result;
}

LRESULT Win32Window::handleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_DESTROY:
        finishDestroy();
        return 0;
    case WM_DPICHANGED: {
        const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
        // Resizing to the suggested rectangle brings a WM_SIZE, which refits the content.
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SIZE: {
        RECT client{};
        GetClientRect(window_, &client);
        if (child_)
            MoveWindow(child_, client.left, client.top, client.right - client.left, client.bottom - client.top, TRUE);
        return 0;
    }
    case WM_ACTIVATE:
        if (child_)
            SetFocus(child_);
        return 0;
    case WM_DWMCOLORIZATIONCOLORCHANGED:
        applyTitleBarTheme(window);
        return 0;
    case WM_COPYDATA: {
        const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        std::vector<std::string> arguments;
        if (!copy || copy->dwData != kForwardedArgumentsTag
            || !parseForwardedArguments(static_cast<const char*>(copy->lpData), copy->cbData, arguments))
            return FALSE;
        // The arguments are copies, so they may outlive the sender's block, which is valid only
        // during this message. The sender waits for the answer while the callback runs, so a slow
        // callback can use up its timeout.
        if (onForwarded_)
            onForwarded_(std::move(arguments));
        return TRUE;
    }
    default:
        return DefWindowProcW(window_, message, wparam, lparam);
    }
}

} // namespace tallisk
