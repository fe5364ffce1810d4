#pragma once

// Runs this test program again, for the tests the filter names, as the application meets the web
// engine when it runs as root: without the tests' sandbox switch, so the application's own start
// of the engine decides. The child's tests skip unless TALLISK_ENGINE_AS_ROOT_CHILD is set.
#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

#include <gtest/gtest.h>

namespace tallisk::test {

// What the child printed; the calling test fails unless the child ended well, passing one test.
inline QString runEngineAsRootChild(const QString& filter, int timeoutMs)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"));
    environment.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QStringLiteral("--disable-gpu"));
    environment.insert(QStringLiteral("TALLISK_ENGINE_AS_ROOT_CHILD"), QStringLiteral("1"));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + filter});
    EXPECT_TRUE(child.waitForFinished(timeoutMs)) << filter.toStdString();
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << output.toStdString();
    return output;
}

} // namespace tallisk::test
