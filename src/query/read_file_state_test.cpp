#include "query/read_file_state.h"

#include <gtest/gtest.h>

using namespace tallisk;

TEST(ReadFileStateTest, SpellingsShareAnEntryAndClonesAreIndependent)
{
    ReadFileState s;
    s.set("/w/a/../b.txt", "x", false, 5, 1, std::nullopt);
    ASSERT_TRUE(s.get("/w//b.txt"));
    EXPECT_EQ(s.get("/w/./b.txt")->offset, 1);
    const ReadFileState copy = s.clone();
    s.set("/w/c.txt", "y", false, 6);
    s.set("/w/b.txt", "z", false, 7);
    EXPECT_EQ(copy.length(), 1);
    EXPECT_EQ(copy.get("/w/b.txt")->content, "x");
    EXPECT_EQ(s.keys(), (QStringList{"/w/c.txt", "/w/b.txt"}));
    EXPECT_FALSE(s.remove("/never"));
    EXPECT_EQ(s.remove("/w/c.txt")->content, "y");
    EXPECT_EQ(s.length(), 1);
}
