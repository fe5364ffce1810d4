#include "runner/single_instance_win.h"

#include "runner/win32_window_win.h"

#include <windows.h>

#include <algorithm>

namespace tallisk {

namespace {

constexpr int kWindowLookups = 30;
constexpr DWORD kLookupPauseMs = 100;
constexpr UINT kForwardTimeoutMs = 2000;

void forwardArguments(HWND window, const std::vector<std::string>& arguments)
{
    const std::string block = joinForwardedArguments(arguments);
    if (block.size() > kForwardedArgumentsMaxBytes)
        return;
    COPYDATASTRUCT copy{};
    copy.dwData = kForwardedArgumentsTag;
    copy.cbData = DWORD(block.size());
    copy.lpData = const_cast<char*>(block.data());
    DWORD_PTR answer = 0;
    // A hung instance must not hang this start too.
    SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_ABORTIFHUNG | SMTO_BLOCK, kForwardTimeoutMs,
                        &answer);
}

} // namespace

bool wantsNewInstance(const std::vector<std::string>& arguments)
{
    return std::find(arguments.begin(), arguments.end(), std::string("--new-instance")) != arguments.end();
}

std::optional<int> claimSingleInstance(const std::vector<std::string>& arguments)
{
    HANDLE mutex = CreateMutexW(nullptr, TRUE, kInstanceMutexName);
    if (!mutex)
        return 1;
    if (GetLastError() != ERROR_ALREADY_EXISTS)
        return std::nullopt; // held, never closed: it names this process as the instance
    HWND window = nullptr;
    for (int i = 0; i < kWindowLookups && !window; ++i) {
        window = FindWindowW(kRunnerWindowClass, nullptr);
        if (!window)
            Sleep(kLookupPauseMs);
    }
    if (window) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        AllowSetForegroundWindow(owner);
        ShowWindow(window, SW_RESTORE);
        SetForegroundWindow(window);
        forwardArguments(window, arguments);
    }
    CloseHandle(mutex);
    return 0;
}

} // namespace tallisk
