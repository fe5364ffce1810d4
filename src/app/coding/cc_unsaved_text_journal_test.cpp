#include "app/coding/cc_unsaved_text_journal.h"

#include "utils/json.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

QString units(std::initializer_list<char16_t> u)
{
    return QString(reinterpret_cast<const QChar*>(u.begin()), qsizetype(u.size()));
}

std::optional<QString> readBack(const CcUnsavedTextJournal& journal, const QString& key)
{
    for (const CcUnsavedTextRecord& r : journal.readAll())
        if (r.key == key)
            return r.text;
    return std::nullopt;
}

// A file's text after a kill is the text typed, code unit for code unit: a UTF-16 file may hold
// lone surrogates, and a first line may start with U+FEFF that is text, not a byte order mark.
TEST(CcUnsavedTextJournal, KeepsEveryCodeUnitOfTheText)
{
    const struct {
        const char* name;
        QString text;
    } cases[] = {
        {"lone high surrogate", units({u'a', 0xD800, u'b', u'\n'})},
        {"lone low surrogate", units({0xDC00, u'\n', 0xDFFF})},
        {"leading U+FEFF", units({0xFEFF, u'x', u'\n'})},
        {"U+FEFF only", units({0xFEFF})},
        {"NUL and controls", units({u'a', 0, u'b', 0x1B, u'\r', u'\n', 0x7F})},
        {"pairs and a reversed pair", QStringLiteral("😀苹果") + units({0xDE00, 0xD83D})},
        {"escapes as plain text", QStringLiteral(R"(\u0041 \\ \" \n "quoted" \)")},
        {"line separators", units({0x2028, u'x', 0x2029})},
    };
    QTemporaryDir dir;
    const CcUnsavedTextJournal journal(dir.path());
    for (const auto& c : cases) {
        const QString key = QString::fromLatin1(c.name);
        journal.write(CcUnsavedTextRecord{key, key, {}, dir.filePath(QStringLiteral("f.txt")), QStringLiteral("f.txt"), QStringLiteral("utf-16le"), std::nullopt, c.text});
        EXPECT_EQ(readBack(journal, key), c.text) << c.name;
    }
}

// What a build before this one wrote is read as it was.
TEST(CcUnsavedTextJournal, ReadsRecordsThatHoldThePlainText)
{
    QTemporaryDir dir;
    const CcUnsavedTextJournal journal(dir.path());
    const QString key = QStringLiteral("older");
    const Json record{{"key", key}, {"id", key}, {"path", dir.filePath(QStringLiteral("f.txt")).toStdString()}, {"text", "typed \\u0041\n"}};
    QFile f(journal.fileFor(key));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(toJsonBytes(record));
    f.close();
    EXPECT_EQ(readBack(journal, key), QStringLiteral("typed \\u0041\n"));
}

} // namespace

// Writes and removals land on the writer thread in the order they were asked for: whatever runs
// when, what is on disk at the end is the last wish for each file.
TEST(CcUnsavedTextJournal, TheLastWriteOrRemovalOfEachFileIsWhatStays)
{
    QTemporaryDir dir;
    const CcUnsavedTextJournal journal(dir.path());
    const auto record = [](const QString& key, const QString& text) {
        return CcUnsavedTextRecord{key, key, QString(), QStringLiteral("/p/") + key, key, QStringLiteral("UTF-8"), std::nullopt, text};
    };
    // A large text first, so the small ones after it are asked for while it is written.
    journal.write(record(QStringLiteral("a"), QString(4 << 20, QLatin1Char('a'))));
    for (int i = 0; i < 200; ++i) {
        journal.write(record(QStringLiteral("a"), QStringLiteral("a%1").arg(i)));
        journal.write(record(QStringLiteral("b"), QStringLiteral("b%1").arg(i)));
        journal.remove(QStringLiteral("b"));
    }
    journal.write(record(QStringLiteral("c"), QStringLiteral("gone")));
    journal.remove(QStringLiteral("c"));
    journal.write(record(QStringLiteral("c"), QStringLiteral("back")));
    EXPECT_EQ(readBack(journal, QStringLiteral("a")), QStringLiteral("a199"));
    EXPECT_EQ(readBack(journal, QStringLiteral("b")), std::nullopt);
    EXPECT_EQ(readBack(journal, QStringLiteral("c")), QStringLiteral("back"));
}
