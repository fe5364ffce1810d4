/*
 * Checks chip labels, tooltips, clicks and the timed image preview on real widgets. Helpers build
 * a PNG thumbnail in memory, read back the drawn text and send hover events directly, so the tests
 * do not depend on where the real cursor is. The preview test runs on real time, with waits chosen
 * around the chip's 600 ms show and 120 ms hide delays.
 */
#include "app/dodedov_chat/render/ref_chips.h"

#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"
#include "tests/support/async_test.h"

#include <QtCore/QBuffer>
#include <QtGui/QEnterEvent>
#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

using namespace tallisk;

namespace {

QString pngBase64(QSize size)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QString::fromLatin1(bytes.toBase64());
}

QString shownAdjusted(QWidget* w)
{
    w->show();
    w->adjustSize();
    QCoreApplication::processEvents();
    return test::drawnText(w);
}

// The event carries local, window and global positions, all mapped from the same point (2, 2) in
// the widget.
void enter(QWidget* w)
{
    QEnterEvent e(QPointF(2, 2), w->mapTo(w->window(), QPointF(2, 2)), w->mapToGlobal(QPointF(2, 2)));
    QApplication::sendEvent(w, &e);
}

void leave(QWidget* w)
{
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
}

} // namespace

// A range that starts and ends on the same line shows one number, and a path with backslashes is
// cut to its file name too.
TEST(RefChips, FileChipLabelsAndTooltip)
{
    const struct {
        ChatFileRef ref;
        const char* label;
    } cases[] = {
        {{"/w/src/app.cpp", std::nullopt, std::nullopt}, "app.cpp"},
        {{"/w/src/app.cpp", 5, std::nullopt}, "app.cpp:5"},
        {{"C:\\w\\a.h", 5, 9}, "a.h:5-9"},
        {{"/w/a.h", 5, 5}, "a.h:5"},
    };
    for (const auto& c : cases) {
        FileRefChip chip(c.ref, {});
        EXPECT_EQ(shownAdjusted(&chip), QString::fromUtf8(c.label));
        EXPECT_EQ(chip.toolTip(), c.ref.path + c.ref.lineRangeSuffix());
        EXPECT_FALSE(chip.removeButton());
    }
    // A long name is cut to 180 wide.
    FileRefChip longName({QStringLiteral("/w/") + QStringLiteral("very_long_name_").repeated(20) + ".cpp"}, {});
    EXPECT_TRUE(shownAdjusted(&longName).endsWith(QChar(0x2026)));
    // The 40 leaves room for what surrounds the label: margins of 14, an icon of 14 and spacing of
    // 3 make 31.
    EXPECT_LE(longName.width(), 180 + 40);
}

TEST(RefChips, TapAndRemove)
{
    QStringList log;
    ImageRefChip chip({3, QString(), std::nullopt}, [&] { log << "tap"; }, [&] { log << "remove"; });
    EXPECT_EQ(shownAdjusted(&chip), QStringLiteral("[Image #3]"));
    ASSERT_TRUE(chip.removeButton());
    QTest::mouseClick(&chip, Qt::LeftButton, {}, QPoint(10, chip.height() / 2));
    QTest::mouseClick(chip.removeButton(), Qt::LeftButton);
    // One entry per click also shows that the close button does not trigger the chip's tap.
    EXPECT_EQ(log, (QStringList{"tap", "remove"}));
}

TEST(RefChips, ImagePreviewFollowsThePointer)
{
    auto window = test::makeWindow(400, 300);
    ImageRefChip chip({1, QString(), pngBase64(QSize(256, 64))}, {}, {}, window.get());
    // At y = 200 the card fits above the chip, so the placement below it does not come into play.
    chip.move(150, 200);
    chip.resize(chip.sizeHint());
    chip.show();
    EXPECT_EQ(ImageRefChip::imageSize({1, QString(), pngBase64(QSize(256, 64))}), QSize(256, 64));

    // Passing over the chip in under 600 ms shows nothing.
    enter(&chip);
    QTest::qWait(200);
    leave(&chip);
    // Together with the 200 ms before it this passes 600 ms, so a show timer that leaving had not
    // stopped would have fired.
    QTest::qWait(700);
    EXPECT_FALSE(chip.preview());

    enter(&chip);
    ASSERT_TRUE(test::waitUntil([&] { return chip.preview() != nullptr; }, 2000));
    QWidget* preview = chip.preview();
    EXPECT_EQ(preview->size(), QSize(128, 32));
    // QRect::bottom() is the last row inside: a card at 160 and 32 high ends at 191, and 192 is
    // the chip's 200 less the gap of 8.
    EXPECT_EQ(preview->geometry().bottom() + 1, chip.y() - 8);
    EXPECT_NEAR(preview->geometry().center().x(), chip.geometry().center().x(), 1);

    // From the chip onto the preview within 120 ms keeps it.
    leave(&chip);
    QEvent enterPreview(QEvent::Enter);
    // The chip learns of this through its event filter on the card.
    QApplication::sendEvent(preview, &enterPreview);
    // Well past 120 ms, so the hide timer would have removed the card had it not been stopped.
    QTest::qWait(300);
    EXPECT_EQ(chip.preview(), preview);
    QEvent leavePreview(QEvent::Leave);
    QApplication::sendEvent(preview, &leavePreview);
    EXPECT_TRUE(test::waitUntil([&] { return chip.preview() == nullptr; }, 1000));
}
