#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A write past the file-size limit fails with EFBIG only while SIGXFSZ is ignored: the
// application's start ignores it, and nothing in it hands the signal back its default, which
// would end the process in the middle of a save and leave its temporary behind.
TEST(FileSizeSignalRules, TheStartIgnoresItAndNothingRestoresIt)
{
    const QString start = tallisk::test::definitionStartingWith(tallisk::test::sourceText(QStringLiteral("src/runner/main.cpp")),
                                                                QStringLiteral("int runApplication("));
    ASSERT_FALSE(start.isEmpty()) << "runApplication moved; update this rule";
    EXPECT_TRUE(start.contains(QLatin1String("letWritesPastTheFileSizeLimitFail();")));
    tallisk::test::forEachSourceFile([](const QString& rel, const QString& text) {
        const QStringList lines = text.split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString code = lines[i].section(QLatin1String("//"), 0, 0);
            EXPECT_FALSE(code.contains(QLatin1String("SIGXFSZ")) && !rel.startsWith(QLatin1String("utils/files/user_file_save.cpp")))
                << rel.toStdString() << ":" << i + 1 << ": " << code.trimmed().toStdString();
        }
    });
}
