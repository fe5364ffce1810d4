#include "tests/lint/source_lines.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

namespace {

// The text with comments and the contents of string and character literals blanked out, so
// that what is left is code; line breaks are kept so positions still give lines.
QString codeOnly(const QString& text)
{
    QString out = text;
    const qsizetype n = text.size();
    qsizetype i = 0;
    auto blank = [&](qsizetype from, qsizetype to) {
        for (qsizetype k = from; k < to && k < n; ++k)
            if (out[k] != u'\n')
                out[k] = u' ';
    };
    while (i < n) {
        const QChar c = text[i];
        if (c == u'/' && i + 1 < n && text[i + 1] == u'/') {
            const qsizetype end = text.indexOf(u'\n', i);
            blank(i, end < 0 ? n : end);
            i = end < 0 ? n : end;
        } else if (c == u'/' && i + 1 < n && text[i + 1] == u'*') {
            const qsizetype end = text.indexOf(QLatin1String("*/"), i + 2);
            blank(i, end < 0 ? n : end + 2);
            i = end < 0 ? n : end + 2;
        } else if (c == u'R' && i + 1 < n && text[i + 1] == u'"' && (i == 0 || !text[i - 1].isLetterOrNumber())) {
            const qsizetype open = text.indexOf(u'(', i + 2);
            if (open < 0)
                break;
            const QString close = u')' + text.mid(i + 2, open - i - 2) + u'"';
            const qsizetype end = text.indexOf(close, open + 1);
            blank(i + 2, end < 0 ? n : end);
            i = end < 0 ? n : end + close.size();
        } else if (c == u'"' || (c == u'\'' && !(i > 0 && text[i - 1].isLetterOrNumber()))) {
            qsizetype k = i + 1;
            while (k < n && text[k] != c && text[k] != u'\n')
                k += text[k] == u'\\' ? 2 : 1;
            blank(i + 1, k);
            i = k + 1;
        } else {
            ++i;
        }
    }
    return out;
}

// Where a co_await's expression (up to its statement's end) makes a lambda that captures, as
// "<file>:<line>".
QStringList capturingLambdasInAwaits(const QString& rel, const QString& text)
{
    static const QRegularExpression await(QStringLiteral(R"(\bco_await\b)"));
    // A lambda's introducer follows "(", ",", "{" or "="; a subscript follows a name or a bracket.
    static const QRegularExpression capturing(QStringLiteral(R"((^|[(,{=])\s*\[\s*[^\]\s][^\]]*\]\s*(\(|\{|mutable\b|->))"));
    const QString code = codeOnly(text);
    QStringList out;
    for (auto m = await.globalMatch(code); m.hasNext();) {
        const qsizetype from = m.next().capturedEnd();
        int depth = 0;
        qsizetype to = from;
        for (; to < code.size(); ++to) {
            const QChar c = code[to];
            if (c == u'(' || c == u'[' || c == u'{')
                ++depth;
            else if ((c == u')' || c == u']' || c == u'}') && --depth < 0)
                break;
            else if (c == u';' && depth == 0)
                break;
        }
        if (capturing.match(code.mid(from, to - from)).hasMatch())
            out << rel + u':' + QString::number(code.left(from).count(u'\n') + 1);
    }
    return out;
}

} // namespace

// g++ 12 destroys a temporary of an awaited expression twice; a lambda that captures is such a
// temporary with a destructor of its own, and its second destruction corrupts the heap. The
// callable is named before the co_await instead.
TEST(AwaitTemporaryRules, NoLambdaThatCapturesIsMadeInsideAnAwaitedExpression)
{
    const QString root = tallisk::test::sourceDir() + u'/';
    QStringList offenders;
    for (const char* folder : {"src", "tests", "localbackend", "bench"}) {
        QDirIterator it(root + QLatin1String(folder), {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile f(path);
            if (f.open(QIODevice::ReadOnly))
                offenders << capturingLambdasInAwaits(path.mid(root.size()), QString::fromUtf8(f.readAll()));
        }
    }
    EXPECT_TRUE(offenders.isEmpty()) << "name the callable before the co_await:\n" << offenders.join(u'\n').toStdString();
}

// The scan itself: what it must find and what it must leave.
TEST(AwaitTemporaryRules, TheScanTellsACapturingLambdaFromOtherBrackets)
{
    const struct {
        const char* code;
        bool found;
    } rows[] = {
        {"co_await withTimeout([a, b] { return f(a, b); }, 10);", true},
        {"co_await run(x,\n    [&]() -> Task<void> { co_await g(); });", true},
        {"co_await onWorker<int>([self = this]() mutable { return 1; });", true},
        {"co_await run([] { return f(); });", false},
        {"co_await items[i].done();", false},
        {"co_await table[key];", false},
        {"auto step = [a] { return f(a); };\nco_await withTimeout(step, 10);", false},
        {"co_await send(\"[a] { not code }\");", false},
        {"co_await send(x); // [a] { a comment }", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(!capturingLambdasInAwaits(QStringLiteral("x.cpp"), QString::fromUtf8(row.code)).isEmpty(), row.found) << row.code;
}
