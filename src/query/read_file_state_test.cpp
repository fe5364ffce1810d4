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

TEST(ReadFileStateTest, CaseIsKeptOnACaseSensitiveFileSystem)
{
    // Two files that differ only in case are two files here; folding them would let an edit
    // pass on a file that was never read.
    ReadFileState s;
    s.set("/w/Notes.md", "upper", false, 1);
    EXPECT_FALSE(s.get("/w/notes.md"));
    s.set("/w/notes.md", "lower", false, 2);
    EXPECT_EQ(s.length(), 2);
    EXPECT_EQ(s.get("/w/Notes.md")->content, "upper");
}
