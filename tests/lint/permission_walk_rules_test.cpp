#include "tests/lint/source_lines.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <vector>

namespace {

using tallisk::test::forEachSourceFile;

// The top-level definitions of a file: from a line that starts a definition at the margin to
// its closing "}" alone on a line.
QStringList topLevelDefinitions(const QString& text)
{
    QStringList out;
    const QStringList lines = text.split(u'\n');
    QString current;
    bool inside = false;
    for (const QString& line : lines) {
        if (!inside && !line.isEmpty() && !line.front().isSpace() && line != QLatin1String("{") &&
            !line.startsWith(QLatin1String("//")) && !line.startsWith(u'#') && !line.startsWith(QLatin1String("namespace")) &&
            !line.startsWith(u'}')) {
            inside = true;
            current.clear();
        }
        if (inside) {
            current += line + u'\n';
            if (line == QLatin1String("}") || line == QLatin1String("};")) {
                out << current;
                inside = false;
            }
        }
    }
    return out;
}

// In one coroutine: the calls that would walk on the loop thread without answering from what a
// worker walked beforehand, and the suspensions met while that answer is held.
QStringList unscopedWalks(const QString& body, const QString& where)
{
    static const QRegularExpression token(QStringLiteral(
        R"(\bWalkedScope\s+\w+\s*\(|\bLinePathsJudgedScope\s+\w+\s*\(|\bcheckPathConstraints\s*\(|\bdecideInner\s*\(|\bco_await\b|[{}])"));
    std::vector<bool> scoped{false};
    QStringList out;
    const auto held = [&] { return std::find(scoped.begin(), scoped.end(), true) != scoped.end(); };
    for (auto it = token.globalMatch(body); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString t = m.captured();
        const QString line = body.mid(m.capturedStart()).section(u'\n', 0, 0).trimmed();
        if (t == QLatin1String("{")) {
            scoped.push_back(false);
        } else if (t == QLatin1String("}")) {
            if (scoped.size() > 1)
                scoped.pop_back();
        } else if (t.contains(QLatin1String("Scope"))) {
            scoped.back() = true;
        } else if (t == QLatin1String("co_await")) {
            if (held())
                out << where + QStringLiteral(": suspends while holding the walked answer: ") + line;
        } else if (!held()) {
            out << where + QStringLiteral(": walks on the loop thread: ") + line;
        }
    }
    return out;
}

} // namespace

// The permission decision runs on the loop thread, and a shell line's path checks walk every
// folder it reads whole. A coroutine works them out on a worker first and answers each
// synchronous step from that under a scope that no suspension crosses.
TEST(PermissionWalkRules, CoroutinesJudgeShellLinePathsFromAWorkersWalk)
{
    QStringList found;
    forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!text.contains(QLatin1String("checkPathConstraints(")) && !text.contains(QLatin1String("decideInner(")))
            return;
        for (const QString& definition : topLevelDefinitions(text))
            if (definition.contains(QLatin1String("co_await")) || definition.contains(QLatin1String("co_return")))
                found << unscopedWalks(definition, rel);
    });
    EXPECT_TRUE(found.isEmpty()) << found.join(u'\n').toStdString();
}

// The path checks run on workers as well as on the loop: a function-local cache they keep is one
// per thread, or guarded.
TEST(PermissionWalkRules, PathCheckCodeKeepsNoSharedMutableStatic)
{
    static const QRegularExpression mutableStatic(QStringLiteral(
        R"(^\s+static\s+(?!const\b|constexpr\b|thread_local\b|inline\b|std::mutex\b|std::atomic\b|std::once_flag\b)[\w:<>, *&]+?\s+\w+\s*(=|;|\{|\())"),
        QRegularExpression::MultilineOption);
    // Read and replaced only under definitionsMutex.
    const QString guarded = QStringLiteral("static std::shared_ptr<const ShellDefinitions> d");
    QStringList found;
    forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!rel.endsWith(QLatin1String(".cpp")) ||
            !(rel.startsWith(QLatin1String("utils/permissions/")) || rel.startsWith(QLatin1String("utils/bash/"))))
            return;
        for (auto it = mutableStatic.globalMatch(text); it.hasNext();) {
            const QString line = it.next().captured().trimmed();
            if (!line.startsWith(guarded))
                found << rel + QStringLiteral(": ") + line;
        }
    });
    EXPECT_TRUE(found.isEmpty()) << found.join(u'\n').toStdString();
}
