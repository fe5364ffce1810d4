#include "platform/app_data_layout.h"

#include "platform/standard_folders.h"

#include "tests/support/temp_app_root.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(AppDataLayout, UserFolderNamesRefuseIdsThatReachOutside)
{
    const struct {
        QString id;
        bool valid;
    } cases[] = {
        {"abc-123", true}, {QString::fromUtf8("用户 ü"), true}, {" ", true}, {"...", true}, {".hidden", true},
        {"", false},       {".", false},  {"..", false},   {"a/b", false},  {"../etc", false},
        {"a\\b", false},   {QString(QStringLiteral("x") + QChar(0) + QStringLiteral("y")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        EXPECT_EQ(AppDataLayout::isValidUserId(c.id), c.valid);
        if (c.valid) {
            EXPECT_EQ(AppDataLayout::userDirName(c.id), "user_" + c.id);
            EXPECT_TRUE(AppDataLayout::isUserDirName(AppDataLayout::userDirName(c.id)));
        } else {
            EXPECT_THROW(AppDataLayout::userDirName(c.id), std::invalid_argument);
        }
    }
    for (const char* name : {"users", "User_x", "diagnostics", "qv_prompt_logs"})
        EXPECT_FALSE(AppDataLayout::isUserDirName(name)) << name;
}

TEST(AppDataLayout, RootIsSettledOnceByWarming)
{
    test::TempAppRoot root;
    AppDataLayout::resetForTests();
    const QString expected = QDir::toNativeSeparators(StandardFolders::appDataRoot());
    EXPECT_EQ(AppDataLayout::root(), expected);
    EXPECT_FALSE(AppDataLayout::isWarmed());
    EXPECT_THROW(AppDataLayout::warmedRoot(), SandboxNotWarmedError);
    EXPECT_FALSE(QFileInfo::exists(expected));

    EXPECT_EQ(AppDataLayout::warmRoot(), expected);
    EXPECT_TRUE(QFileInfo(expected).isDir());
    {
        // A later redirect does not move a warmed root.
        test::TempAppRoot other;
        EXPECT_EQ(AppDataLayout::warmedRoot(), expected);
        EXPECT_EQ(AppDataLayout::root(), expected);
    }
    AppDataLayout::resetForTests();
    EXPECT_FALSE(AppDataLayout::isWarmed());
}

} // namespace
