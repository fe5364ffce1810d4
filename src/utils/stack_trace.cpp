/*
 * Captures the current call stack through glibc and turns each raw symbol line into a short,
 * demangled one. stackTraceLines collects the frames and frameLine rewrites them one at a time;
 * without glibc the list stays empty.
 */
#include "utils/stack_trace.h"

#include <QtCore/QFileInfo>

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>

#if defined(__GLIBC__)
#include <execinfo.h>
#endif

namespace tallisk {

namespace {

// "/opt/x/libfoo.so(_ZN3fooEv+0x1f) [0x7f..]" -> "libfoo.so(foo()+0x1f)": no install folder
// (it names the user's paths), a readable function name.
QString frameLine(const char* symbol)
{
    const QString raw = QString::fromLocal8Bit(symbol);
    const qsizetype open = raw.indexOf(u'(');
    const qsizetype close = open < 0 ? -1 : raw.indexOf(u')', open);
    if (open < 0 || close < 0)
        return QFileInfo(raw.section(u' ', 0, 0)).fileName();
    const QString module = QFileInfo(raw.left(open)).fileName();
    QString inside = raw.mid(open + 1, close - open - 1);
    const qsizetype plus = inside.lastIndexOf(u'+');
    const QByteArray mangled = (plus < 0 ? inside : inside.left(plus)).toLocal8Bit();
    if (!mangled.isEmpty()) {
        int status = 0;
        // Null for names that are not mangled, such as main, which then stay as they are.
        if (char* name = abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status)) {
            if (status == 0)
                inside = QString::fromLocal8Bit(name) + (plus < 0 ? QString() : inside.mid(plus));
            std::free(name);
        }
    }
    return module + u'(' + inside + u')';
}

} // namespace

#if defined(__GNUC__)
// Inlined, frame 0 would be the caller itself, and the loop below would drop it.
__attribute__((noinline))
#endif
QStringList stackTraceLines(int count)
{
    QStringList lines;
#if defined(__GLIBC__)
    if (count <= 0)
        return lines;
    constexpr int maxFrames = 64;
    void* frames[maxFrames];
    // One extra frame makes up for the skipped one: a count of 10 asks for 11. The buffer limits
    // the result to 63 lines.
    const int taken = backtrace(frames, std::min(maxFrames, count + 1));
    char** symbols = backtrace_symbols(frames, taken);
    if (!symbols)
        return lines;
    // Frame 0 is this function.
    for (int i = 1; i < taken; ++i)
        lines << frameLine(symbols[i]);
    // The array and its strings are one block.
    std::free(symbols);
#else
    Q_UNUSED(count);
#endif
    return lines;
}

} // namespace tallisk
