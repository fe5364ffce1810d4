#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A row's keys as stored (per owner where only the owner reads the row) come from storedKeys and
// storedKey: a table made, or an upsert matched, by the declared keys alone would make one
// user's key refuse another user's row again, and tell them it exists.
TEST(BackendKeysRules, StoredAndMatchedKeysComeFromStoredKeys)
{
    static const QRegularExpression read(QStringLiteral(R"(\.(primaryKey|uniques)\b(?!\s*=[^=]))"));
    static const QRegularExpression definition(QStringLiteral(R"(^\S.*\b(\w+)\()"));
    // Where a declared key may be read: the schema, which turns it into the stored one; the
    // upsert's match of on_conflict against the declared keys, before storedKey; the key names a
    // realtime change carries.
    const QStringList allowed{QStringLiteral("localbackend/local_schema.cpp:storedKeys"), QStringLiteral("localbackend/local_rest.cpp:conflictTarget"),
                              QStringLiteral("localbackend/realtime_hub.cpp:keyOf")};
    QStringList offenders;
    tallisk::test::forEachBackendSourceFile([&](const QString& relative, const QString& text) {
        const QStringList lines = text.split(u'\n');
        QString function;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (const auto d = definition.match(lines[i]); d.hasMatch())
                function = d.captured(1);
            // A declared key handed straight to storedKey is the stored one.
            if (lines[i].trimmed().startsWith(QLatin1String("//")) || !read.match(lines[i]).hasMatch() || lines[i].contains(QLatin1String("storedKey(")))
                continue;
            if (!allowed.contains(relative + u':' + function))
                offenders << QStringLiteral("%1:%2 (%3): %4").arg(relative).arg(i + 1).arg(function, lines[i].trimmed());
        }
    });
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
}
