#include "test_paths.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

namespace {

QString textOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

// A tool whose input names a file or folder tells the permission engine what it reads (getPath or
// readPaths): Read rules hold only for paths a tool declares.
TEST(ReadPathsRules, EveryToolTakingAPathDeclaresIt)
{
    const QDir tools(tallisk::test::sourceDir() + QStringLiteral("/src/tools"));
    static const QRegularExpression pathProperty(
        QStringLiteral(R"re((?:\{|props\[)"(?:path|paths|file_path|filePath|files|notebook_path)"(?:,\s*Json|\]\s*=))re"));
    QStringList silent;
    for (const QString& name : tools.entryList({QStringLiteral("*.cpp")}, QDir::Files)) {
        if (name.endsWith(QLatin1String("_test.cpp")))
            continue;
        const QString code = textOf(tools.filePath(name));
        if (!code.contains(QLatin1String("parametersSchema() const")) || !code.contains(pathProperty))
            continue;
        const QString header = textOf(tools.filePath(name.chopped(4) + QStringLiteral(".h")));
        if (!header.contains(QLatin1String("getPath(const Json& input) const override")) &&
            !header.contains(QLatin1String("readPaths(const Json& input) const override")))
            silent << name;
    }
    EXPECT_TRUE(silent.isEmpty()) << "tools that take a path but do not declare it: "
                                  << silent.join(QStringLiteral(", ")).toStdString();
}
