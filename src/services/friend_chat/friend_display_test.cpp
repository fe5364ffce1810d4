/*
 * Checks the contact list's sort keys and index letters against two references: the pinyin-pro npm
 * package run under Node, and a hand-written table for names with blanks, digits, emoji or
 * accents. The first test sends its names to a script in a single process run, reads JSON rows
 * back and compares them name by name. The second needs no outside process.
 */
#include "services/friend_chat/friend_display.h"

#include "tests/support/required_peer.h"

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

#include <test_paths.h>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

struct PeerKeys {
    QString key;
    QString initial;
};

// The npm pinyin-pro package's reading of each name, as the reference the contact list must
// sort by.
std::map<QString, PeerKeys> pinyinProKeys(const QStringList& names, QString& failure)
{
    QProcess node;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NODE_PATH"), test::npmDir() + QStringLiteral("/node_modules"));
    node.setProcessEnvironment(env);
    node.start(QStandardPaths::findExecutable(QStringLiteral("node")),
               {test::sourceDir() + QStringLiteral("/src/services/friend_chat/testdata/pinyin_keys.js")});
    // One name goes on each line, so a name in the list must not hold a line break. Closing the
    // channel afterwards gives the script its end of input.
    node.write(names.join(QLatin1Char('\n')).toUtf8() + '\n');
    node.closeWriteChannel();
    // A run over 30 seconds or a non-zero exit code yields an empty map, with the script's error
    // output left in failure for the caller to print.
    if (!node.waitForFinished(30000) || node.exitCode() != 0) {
        failure = QString::fromUtf8(node.readAllStandardError());
        return {};
    }
    std::map<QString, PeerKeys> out;
    for (const Json& row : parseJson(node.readAllStandardOutput()))
        out[QString::fromStdString(row["name"].get<std::string>())] = {QString::fromStdString(row["key"].get<std::string>()),
                                                                       QString::fromStdString(row["initial"].get<std::string>())};
    return out;
}

TEST(FriendContactKeys, ChineseNamesSortByTheSamePinyinAsPinyinPro)
{
    TALLISK_REQUIRE_PEERS(test::missingNpmPeers({QStringLiteral("pinyin-pro")}));
    const QStringList names{
        QStringLiteral("张伟"),       QStringLiteral("王芳"),     QStringLiteral("李娜"),     QStringLiteral("刘洋"),
        QStringLiteral("陈静"),       QStringLiteral("杨磊"),     QStringLiteral("赵敏"),     QStringLiteral("黄晓明"),
        QStringLiteral("周杰伦"),     QStringLiteral("吴彦祖"),   QStringLiteral("徐静蕾"),   QStringLiteral("孙俪"),
        QStringLiteral("马云"),       QStringLiteral("朱一龙"),   QStringLiteral("胡歌"),     QStringLiteral("郭富城"),
        QStringLiteral("林志玲"),     QStringLiteral("何炅"),     QStringLiteral("高圆圆"),   QStringLiteral("罗志祥"),
        QStringLiteral("小明 Chen"),  QStringLiteral("老王2号"),  QStringLiteral("曾小贤"),   QStringLiteral("单田芳"),
        QStringLiteral("重庆火锅"),   QStringLiteral("乐乐"),
        QStringLiteral("張偉"),       QStringLiteral("Alice 王"), QStringLiteral("欧阳娜娜"), QStringLiteral("🙂小林"),
    };
    QString failure;
    const std::map<QString, PeerKeys> expected = pinyinProKeys(names, failure);
    // An empty map from a failed run stops the test here, and so does a repeated name, because the
    // map holds one entry per name.
    ASSERT_EQ(expected.size(), std::size_t(names.size())) << failure.toStdString();
    for (const QString& name : names) {
        const PeerKeys& peer = expected.at(name);
        EXPECT_EQ(friendContactSortKey(name).toStdString(), peer.key.toStdString()) << name.toStdString();
        // The index letter of a name that starts with a Chinese character is its first
        // syllable's; anything else before it gives a letter of its own or "#".
        const char32_t first = name.toUcs4().front();
        if (first >= 0x4E00 && first <= 0x9FFF)
            EXPECT_EQ(friendContactInitial(name).toStdString(), peer.initial.toStdString()) << name.toStdString();
    }
}

TEST(FriendContactKeys, IndexLettersAndKeysOfOtherNames)
{
    struct Case {
        const char* name;
        const char* key;
        const char* initial;
    };
    // Outer blanks go and letters become lower case, but an accent stays: "Émile" gives "émile"
    // and "#". "42号" gives "42hao", yet its letter is "#" because it starts with a digit.
    const Case cases[] = {
        {"  alice ", "alice", "A"}, {"Bob", "bob", "B"},   {"   ", "", "#"},  {"", "", "#"},
        {"42号", "42hao", "#"},     {"🙂 Ann", "🙂 ann", "#"}, {"Émile", "émile", "#"}, {"_x", "_x", "#"},
    };
    for (const Case& c : cases) {
        const QString name = QString::fromUtf8(c.name);
        EXPECT_EQ(friendContactSortKey(name).toStdString(), c.key) << c.name;
        EXPECT_EQ(friendContactInitial(name).toStdString(), c.initial) << c.name;
    }
}

} // namespace
