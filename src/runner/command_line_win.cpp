/*
 * Turns the UTF-16 command line of the process into UTF-8 arguments, makes file names among them
 * absolute, and finds or opens a console for output. Both the splitting and the path step end in
 * wideToUtf8, where empty text stands for a failed conversion as well as for empty input. Callers
 * that must tell the two apart look at the source text again. absoluteArguments depends on the
 * current folder, so it has to run before that folder changes.
 */
#include "runner/command_line_win.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <cwctype>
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
    // The explicit length keeps the terminator out of the count, so the string below holds exactly
    // the bytes of the text. WC_ERR_INVALID_CHARS makes a lone surrogate fail here instead of
    // turning into a replacement character.
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string out(std::size_t(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, out.data(), size, nullptr, nullptr) != size)
        return {};
    return out;
}

std::vector<std::string> splitUtf8Arguments(const wchar_t* commandLine, int* unreadable)
{
    if (unreadable)
        *unreadable = 0;
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* list = CommandLineToArgvW(commandLine, &count);
    if (!list)
        return arguments;
    // Element 0 is the program path, so the arguments start at 1.
    for (int i = 1; i < count; ++i) {
        arguments.push_back(wideToUtf8(list[i]));
        // Empty output from non-empty input means the conversion failed; an argument given as ""
        // is not counted.
        if (unreadable && arguments.back().empty() && list[i][0] != L'\0')
            ++*unreadable;
    }
    // The list and its strings are one block, so a single free is enough, and it must follow the
    // last conversion.
    LocalFree(list);
    return arguments;
}

std::vector<std::string> readUtf8Arguments(int* unreadable)
{
    return splitUtf8Arguments(GetCommandLineW(), unreadable);
}

namespace {

std::wstring utf8ToWide(const std::string& text)
{
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0);
    if (size <= 0)
        return {};
    std::wstring out(std::size_t(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), out.data(), size);
    return out;
}

bool isAbsoluteName(const std::wstring& name)
{
    // "C:\x" and "C:/x" pass. "C:x" and "\x" do not, because they still depend on a current folder
    // or drive.
    if (name.size() >= 3 && name[1] == L':' && (name[2] == L'\\' || name[2] == L'/'))
        return true;
    return name.size() >= 2 && (name[0] == L'\\' || name[0] == L'/') && (name[1] == L'\\' || name[1] == L'/');
}

// "scheme:" of two letters or more; "C:x" is a name on drive C.
bool isAddress(const std::wstring& text)
{
    std::size_t i = 0;
    while (i < text.size() && (iswalnum(text[i]) || text[i] == L'+' || text[i] == L'.' || text[i] == L'-'))
        ++i;
    return i >= 2 && i < text.size() && text[i] == L':' && iswalpha(text[0]);
}

} // namespace

std::vector<std::string> absoluteArguments(std::vector<std::string> arguments)
{
    for (std::string& a : arguments) {
        if (a.empty() || a[0] == '-')
            continue;
        const std::wstring name = utf8ToWide(a);
        if (name.empty() || isAbsoluteName(name) || (isAddress(name) && GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES))
            continue;
        // With no buffer the call returns the size including the terminator; the second call
        // returns the length without it. A second result of size or more means the path no longer
        // fits, and the argument stays as given.
        const DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
        if (size == 0)
            continue;
        std::wstring full(size, L'\0');
        const DWORD written = GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
        if (written == 0 || written >= size)
            continue;
        full.resize(written);
        if (std::string converted = wideToUtf8(full.c_str()); !converted.empty())
            a = std::move(converted);
    }
    return arguments;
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
