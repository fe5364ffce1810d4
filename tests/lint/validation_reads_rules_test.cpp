#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

namespace {

// The body of each definition of a tool's validateInput in text, by its first line.
QStringList validationBodies(const QString& text)
{
    static const QRegularExpression head(QStringLiteral(R"(::validateInput\s*\([^)]*\)[^{;]*\{)"));
    QStringList bodies;
    for (auto it = head.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        int depth = 1;
        qsizetype at = m.capturedEnd();
        while (at < text.size() && depth > 0) {
            if (text[at] == u'{')
                ++depth;
            else if (text[at] == u'}')
                --depth;
            ++at;
        }
        bodies << text.mid(m.capturedStart(), at - m.capturedStart());
    }
    return bodies;
}

} // namespace

// A tool's input is validated before the permission check asks the user: what the model names
// there may be a FIFO, /dev/zero or a link to /dev/ptmx, so validation looks at a path (a stat
// never blocks) and reads nothing; the tool reads once the call is allowed, on a worker.
TEST(ValidationReadsRules, ValidationReadsNoFile)
{
    static const QRegularExpression reads(QStringLiteral(
        R"(\bread(RegularFile|FileTextForRewrite|TextFile|FileBytes|AllFd)\s*\(|\bQFile\s+\w+\s*[({;]|\bQFile\s*\(|\.readAll\s*\(|\.peek\s*\(|::open(at)?\s*\(|\bstd::ifstream\b|\bfopen\s*\()"));
    QStringList found;
    QStringList seen;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        for (const QString& body : validationBodies(text)) {
            seen << rel;
            if (const QRegularExpressionMatch m = reads.match(body); m.hasMatch())
                found << rel + QStringLiteral(": ") + m.captured(0);
        }
    });
    EXPECT_EQ(found, QStringList()) << "a tool's validation reads a file before the permission check";
    for (const char* tool : {"tools/file_edit_tool.cpp", "tools/file_write_tool.cpp", "tools/send_user_file_tool.cpp"})
        EXPECT_TRUE(seen.contains(QLatin1String(tool))) << tool << ": its validation was not found";
}
