#include "runner/command_line_win.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <io.h>
#include <iostream>

namespace tallisk {

std::string wideToUtf8(const wchar_t* text)
{
    if (!text)
        return {};
    const int length = int(wcsnlen(text, 32767));
    if (length == 0)
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string out(std::size_t(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, out.data(), size, nullptr, nullptr) != size)
        return {};
    return out;
}

std::vector<std::string> splitUtf8Arguments(const wchar_t* commandLine)
{
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* list = CommandLineToArgvW(commandLine, &count);
    if (!list)
        return arguments;
    for (int i = 1; i < count; ++i)
        arguments.push_back(wideToUtf8(list[i]));
    LocalFree(list);
    return arguments;
}

std::vector<std::string> readUtf8Arguments()
{
    return splitUtf8Arguments(GetCommandLineW());
}

void openDebugConsole()
{
    if (!AllocConsole())
        return;
    FILE* unused = nullptr;
    if (freopen_s(&unused, "CONOUT$", "w", stdout) != 0)
        _dup2(_fileno(stdout), 1);
    if (freopen_s(&unused, "CONOUT$", "w", stderr) != 0)
        _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
}

void prepareConsole()
{
    if (AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    if (IsDebuggerPresent())
        openDebugConsole();
}

} // namespace tallisk
