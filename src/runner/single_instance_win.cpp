#include "runner/single_instance_win.h"

#include "runner/win32_window_win.h"

#include <windows.h>

#include <algorithm>

namespace tallisk {

namespace {

constexpr int kWindowLookups = 30;
constexpr DWORD kLookupPauseMs = 100;
constexpr UINT kForwardTimeoutMs = 2000;

// Whether the window took the block.
bool forwardArguments(HWND window, const std::string& block)
{
    COPYDATASTRUCT copy{};
    copy.dwData = kForwardedArgumentsTag;
    copy.cbData = DWORD(block.size());
    copy.lpData = const_cast<char*>(block.data());
    DWORD_PTR answer = 0;
    // A hung instance must not hang this start too.
    return SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_ABORTIFHUNG | SMTO_BLOCK,
                               kForwardTimeoutMs, &answer)
        != 0
        && answer == TRUE;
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
    const std::string block = joinForwardedArguments(arguments);
    if (block.size() > kForwardedArgumentsMaxBytes) {
        CloseHandle(mutex);
        return kInstanceArgumentsTooLarge;
    }
    HWND window = nullptr;
    for (int i = 0; i < kWindowLookups && !window; ++i) {
        window = FindWindowW(kRunnerWindowClass, nullptr);
        if (!window)
            Sleep(kLookupPauseMs);
    }
    bool taken = false;
    if (window) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        AllowSetForegroundWindow(owner);
        // Shown only once it answered: showing a hung window of another process waits on it.
        taken = forwardArguments(window, block);
        if (taken) {
            ShowWindow(window, SW_RESTORE);
            SetForegroundWindow(window);
        }
    }
    CloseHandle(mutex);
    return taken ? 0 : kInstanceNoAnswer;
}

} // namespace tallisk
