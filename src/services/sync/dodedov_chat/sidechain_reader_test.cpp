#include "services/sync/dodedov_chat/sidechain_reader.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>

using namespace tallisk;

// A subagent's transcript torn by a kill, or swapped for a link, is told to the user once, as a
// conversation's is, whoever reads it (the page every 800 ms, a resumed agent); a sound one is not.
TEST(SidechainReader, ADamagedOrUnreadableSidechainIsToldOnceAndItsSoundLinesKept)
{
    QTemporaryDir dir;
    std::mutex mutex;
    QStringList told;
    setSidechainDamageNotice([&](const QString& path) {
        const std::lock_guard lock(mutex);
        told << path;
    });
    const std::shared_ptr<void> unset(nullptr, [](void*) { setSidechainDamageNotice({}); });
    const auto write = [&](const char* name, const QByteArray& bytes) {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    };
    const QByteArray before = std::make_shared<UserMessage>(QStringLiteral("before"))->toJsonLine() + "\n";
    const QByteArray after = std::make_shared<UserMessage>(QStringLiteral("after"))->toJsonLine() + "\n";
    const QString sound = write("sound.jsonl", before + after);
    // Cut inside 日 by a kill, then written on.
    const QString torn = write("torn.jsonl", before + std::make_shared<UserMessage>(QStringLiteral("日本")).get()->toJsonLine().left(30) + "\xe6\x97\n" + after);
    const QString link = dir.filePath(QStringLiteral("link.jsonl"));
    ASSERT_TRUE(QFile::link(sound, link));

    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(readSidechainFile(sound));
        const std::optional<SidechainRead> r = readSidechainFile(torn);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->messages.size(), 2);
        EXPECT_EQ(r->droppedLines, 1);
        EXPECT_FALSE(readSidechainFile(link));
    }
    EXPECT_EQ(told, (QStringList{torn, link}));
}
