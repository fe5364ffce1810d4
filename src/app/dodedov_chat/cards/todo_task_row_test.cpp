/*
 * Checks the markup, colour, status mark and height of a task row. The markup and colour cases go
 * through static functions and need no widget, and the mark is painted into an image so that
 * single pixels can be read back. The height test lays a real row out in a narrow window, because
 * the result depends on how the label wraps there.
 */
#include "app/dodedov_chat/cards/todo_task_row.h"

#include "app/components/test_window.h"

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// Leaving activeForm out gives an entry without a running form, while passing QString() gives one
// that is present but empty. The cases below rely on that difference: an empty running form must
// fall back to the subject.
TodoEntry entry(TodoStatus status, QString subject, std::optional<QString> activeForm = std::nullopt)
{
    TodoEntry e;
    e.id = QStringLiteral("oabc12345");
    e.subject = std::move(subject);
    e.activeForm = std::move(activeForm);
    e.status = status;
    return e;
}

TEST(TodoTaskRow, LabelColourAndMarkupFollowStatusAndBlockers)
{
    struct Case {
        TodoEntry e;
        QStringList blockers;
        QString text;
        QRgb color;
    };
    // Colours are written as 0xAARRGGBB. The two plain pending cases keep 0xFF475569, while the
    // one with blockers o1 and o2 turns to 0xFF94A3B8, the same as a completed task. The subject
    // is escaped before the strike-through tags go round it, so its own <b> shows as text.
    const QList<Case> cases = {
        {entry(TodoStatus::inProgress, "Run tests", QStringLiteral("Running tests")), {}, "Running tests", 0xFF475569},
        {entry(TodoStatus::inProgress, "Run tests", QString()), {}, "Run tests", 0xFF475569},
        {entry(TodoStatus::pending, "Ship", QStringLiteral("Shipping")), {}, "Ship", 0xFF475569},
        {entry(TodoStatus::completed, "Fix <b>bug</b> & more"), {}, "<s>Fix &lt;b&gt;bug&lt;/b&gt; &amp; more</s>", 0xFF94A3B8},
        {entry(TodoStatus::pending, QString::fromUtf8("Übersetzen 日本")), {"o1", "o2"},
         QString::fromUtf8("Übersetzen 日本") + "<span style=\"font-size:12px; color:#94A3B8;\">&nbsp;&nbsp;blocked by #o1, #o2</span>",
         0xFF94A3B8},
        // The model writes the subject: what hides or breaks it shows as a marker, one line.
        {entry(TodoStatus::pending, QStringLiteral("pay\u202Efdp.exe\nnext\U000E0041")), {},
         QStringLiteral("pay\u27E8U+202E\u27E9fdp.exe\u23CEnext\u27E8U+E0041\u27E9"), 0xFF475569},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.e.subject.toStdString());
        EXPECT_EQ(TodoTaskRow::richText(c.e, c.blockers), c.text);
        EXPECT_EQ(TodoTaskRow::labelColor(c.e, c.blockers).rgba(), c.color);
    }
}

// The marks differ where a user tells them apart: the ring alone, a filled triangle, a check.
TEST(TodoTaskRow, EachStatusHasItsOwnMark)
{
    auto render = [](TodoStatus s) {
        QImage img(32, 32, QImage::Format_ARGB32);
        img.fill(Qt::white);
        QPainter p(&img);
        paintTodoStatus(p, QRectF(0, 0, 32, 32), s, Qt::black);
        // The painter has to finish before the image is handed back, since it must not stay active
        // on an image that leaves this scope.
        p.end();
        return img;
    };
    const QImage pending = render(TodoStatus::pending);
    const QImage running = render(TodoStatus::inProgress);
    const QImage done = render(TodoStatus::completed);
    EXPECT_NE(pending, running);
    EXPECT_NE(pending, done);
    EXPECT_NE(running, done);
    // The ring is drawn, its middle left empty only while pending.
    EXPECT_LT(qGray(pending.pixel(16, 1)) + qGray(pending.pixel(1, 16)), 2 * 255);
    // Pixel (16, 16) is the middle of the 32 by 32 box. Untouched white reads exactly 255 there,
    // and the filled triangle has to bring it below 128.
    EXPECT_EQ(qGray(pending.pixel(16, 16)), 255);
    EXPECT_LT(qGray(running.pixel(16, 16)), 128);
}

TEST(TodoTaskRow, AVeryLongTaskStaysWithinThreeLines)
{
    auto window = test::makeWindow(300, 600);
    auto* l = new QVBoxLayout(window.get());
    // Replacing each of the 2000 characters with "word " gives 10000 characters with a place to
    // break after every word.
    auto* row = new TodoTaskRow(entry(TodoStatus::pending, QString(2000, QChar('w')).replace(QChar('w'), "word ")), {}, true);
    l->addWidget(row);
    // The stretch takes the spare height of the window, so the row isn't pulled taller than it
    // asks to be.
    l->addStretch(1);
    window->show();
    const int line = QFontMetrics(row->label()->font()).lineSpacing();
    EXPECT_LE(row->label()->height(), 3 * line + 2);
    // Being taller than one line shows that the text wrapped, so the limit above isn't met by a
    // single cut line.
    EXPECT_GT(row->label()->height(), line);
}

} // namespace
} // namespace tallisk
