/*
 * Calls SendUserFile through the file tools fixture on files written for each test. The first test
 * follows an image and a document into the result and the delivery message; the second shows that
 * one bad entry fails the call and leaves no message behind.
 */
#include "tools/send_user_file_tool.h"

#include "tests/support/file_tools_fixture.h"

#include <QtCore/QUrl>

using namespace tallisk;

namespace {

class SendFileTest : public test::FileToolsFixture {};

TEST_F(SendFileTest, DescribesFilesAndAddsOneDeliveryMessage)
{
    writeFile("a.png", "png-bytes");
    writeFile("b.pdf", "pdf");
    const Json d = data("SendUserFile", Json{{"files", Json::array({"a.png", "b.pdf"})}, {"status", "normal"}});
    ASSERT_EQ(d["files"].size(), 2u);
    EXPECT_EQ(d["files"][0]["kind"], "image");
    // "png-bytes" is nine bytes long.
    EXPECT_EQ(d["files"][0]["size"], 9);
    EXPECT_EQ(d["files"][1]["kind"], "file");
    EXPECT_EQ(jsonString(d["files"][1], "absolute_path"), path("b.pdf"));
    EXPECT_EQ(d["status"], "normal");
    EXPECT_FALSE(d.contains("caption"));
    ASSERT_EQ(lastExtras.size(), 1);
    const ExtraMessage& m = lastExtras[0];
    EXPECT_EQ(m.caption, "Sent 2 files");
    EXPECT_TRUE(m.isToolDelivery);
    EXPECT_FALSE(m.isMeta);
    ASSERT_TRUE(m.photoRefs && m.fileRefs);
    // The photo reference holds a URL, so it is turned back into a path before comparing.
    EXPECT_EQ(QUrl((*m.photoRefs)[0].sourceUrl).toLocalFile(), path("a.png"));
    EXPECT_EQ((*m.fileRefs)[0].path, path("b.pdf"));

    // A caption of blanks gives way to the count, here in the singular, and the missing status is
    // accepted.
    data("SendUserFile", Json{{"files", Json::array({"b.pdf"})}, {"caption", "   "}});
    EXPECT_EQ(lastExtras[0].caption, "Sent 1 file");
    EXPECT_FALSE(lastExtras[0].photoRefs);
}

TEST_F(SendFileTest, BadListsMissingFilesAndForeignPathsFailTheWholeCall)
{
    writeFile("a.txt", "x");
    EXPECT_EQ(message("SendUserFile", Json{{"files", Json::array()}}), "files must be a non-empty array of paths");
    EXPECT_EQ(message("SendUserFile", Json{{"files", Json::array({"  "})}}), "each files entry must be a non-empty string");
    // The first file exists, so this shows that a good entry ahead of a bad one is not delivered
    // either.
    EXPECT_EQ(message("SendUserFile", Json{{"files", Json::array({"a.txt", "gone.txt"})}}), "file does not exist: gone.txt");
    EXPECT_TRUE(lastExtras.isEmpty());
    // Neither validateInput nor execute() looks at display, so this refusal comes from the
    // schema's enum.
    EXPECT_EQ(call("SendUserFile", Json{{"files", Json::array({"a.txt"})}, {"display", "inline"}})["error"],
              "InputValidationError");
    EXPECT_TRUE(message("SendUserFile", Json{{"files", Json::array({QString(root + "/user_u3/a.txt")})}})
                    .startsWith("path resolves into another account's data tree: "));
}

} // namespace
