/*
 * Checks the splitting of a message and the finished view apart from each other. The first test
 * runs pieces() over a table and compares a flat text form of the result, made by describe(). The
 * second builds a real widget, reads the chip pictures out of its document and clicks one to see
 * that the tap callback gets the right photo.
 */
#include "app/dodedov_chat/render/user_text.h"

#include "app/components/test_drawn_text.h"

#include <QtGui/QTextBlock>
#include <QtGui/QTextDocument>
#include <QtGui/QTextImageFormat>
#include <QtTest/QTest>
#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Pieces as text: chips in braces.
QString describe(const QList<UserText::Piece>& pieces)
{
    QString out;
    for (const auto& p : pieces) {
        if (const auto* s = std::get_if<QString>(&p))
            out += *s;
        else if (const auto* i = std::get_if<ChatImageRef>(&p))
            out += QStringLiteral("{img %1}").arg(i->index);
        else
            out += QStringLiteral("{file %1}").arg(std::get<ChatFileRef>(p).fileName() + std::get<ChatFileRef>(p).lineRangeSuffix());
    }
    return out;
}

} // namespace

TEST(UserText, MarkersAndFileTokensBecomeChips)
{
    // Photos 1 and 2 exist, so a marker for image 3 has nothing to show and must come back as
    // plain text.
    const QList<ChatImageRef> photos{{1, QString(), std::nullopt}, {2, QString(), std::nullopt}};
    const struct {
        QString text;
        QList<ChatFileRef> files;
        QString pieces;
    } cases[] = {
        {"see [Image #1] and [Image #3]", {}, "see {img 1} and [Image #3]"},
        {"[Image #2][Image #1]", {}, "{img 2}{img 1}"},
        {"[Image #99999999999999999999] x", {}, "[Image #99999999999999999999] x"},
        {"fix /a/b.cpp:3-5 then /a/b.cpp", {{"/a/b.cpp", 3, 5}, {"/a/b.cpp", {}, {}}}, "fix {file b.cpp:3-5} then {file b.cpp}"},
        {"twice /a/x.h /a/x.h", {{"/a/x.h"}, {"/a/x.h"}}, "twice {file x.h} {file x.h}"},
        {"missing", {{"/not/there.h"}, {""}}, "missing"},
        {"\xe6\xb5\x8b /w/\xe6\xb5\x8b.md", {{"/w/\xe6\xb5\x8b.md"}}, "\xe6\xb5\x8b {file \xe6\xb5\x8b.md}"},
        {"", {}, ""},
    };
    // The message text is printed on failure, since the rows share one assertion.
    for (const auto& c : cases)
        EXPECT_EQ(describe(UserText::pieces(c.text, photos, c.files)), c.pieces) << c.text.toStdString();
}

TEST(UserText, ChipsSitInTheLineAndPhotoChipsTap)
{
    QList<int> tapped;
    UserText view(QStringLiteral("look [Image #4] here /w/a.py"), {{4, QString(), std::nullopt}}, {{"/w/a.py"}},
                  [&](const ChatImageRef& r) { tapped << r.index; });
    // The height computed for this width leaves room for the whole paragraph, so the chip to be
    // clicked is inside the viewport.
    view.resize(400, view.heightForWidth(400));
    view.show();
    QCoreApplication::processEvents();
    // Chips are pictures, so neither the marker nor the file path may turn up in the drawn text.
    EXPECT_EQ(test::drawnText(&view).simplified(), QStringLiteral("look here"));

    QList<QTextImageFormat> images;
    int imagePosition = -1;
    // The message is a single paragraph, so walking the fragments of the first block finds both
    // chips.
    for (auto it = view.document()->begin().begin(); !it.atEnd(); ++it) {
        if (it.fragment().charFormat().isImageFormat()) {
            images << it.fragment().charFormat().toImageFormat();
            if (imagePosition < 0)
                imagePosition = it.fragment().position();
        }
    }
    ASSERT_EQ(images.size(), 2);
    EXPECT_GT(images[0].width(), 40);
    // Text size 13 at line height 2: the chip fits the line.
    EXPECT_LE(images[0].height(), 26);

    QTextCursor c(view.document());
    // This puts the cursor just before the photo chip, so its rectangle marks the chip's left
    // edge; half the chip's width further right is its middle.
    c.setPosition(imagePosition);
    const QRect r = view.cursorRect(c);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(r.x() + int(images[0].width() / 2), r.center().y()));
    EXPECT_EQ(tapped, QList<int>{4});
}
