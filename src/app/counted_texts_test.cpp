#include "app/coding/explorer/cc_explorer_tree.h"
#include "app/dodedov_chat/tasks/background_task_text.h"
#include "app/dodedov_chat/tasks/task_panel.h"
#include "app/settings/permissions/permission_settings_page.h"
#include "services/todo_entry.h"
#include "tests/support/interface_language.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QDateTime>

#include <gtest/gtest.h>

#include <functional>

namespace tallisk {
namespace {

// All entries share one status, so the total and the count for that status are both n.
QList<TodoEntry> todos(int n, TodoStatus status = TodoStatus::pending)
{
    QList<TodoEntry> out(n);
    for (TodoEntry& t : out)
        t.status = status;
    return out;
}

// A fixed current time keeps the result independent of the clock; ago(120) compares it with a
// moment 7200 seconds earlier.
QString ago(qint64 minutes)
{
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    return autoModeDenialAge(now.addSecs(-minutes * 60), now);
}

// Texts that show a number read the singular at one and the plural above it, in English, and
// the catalog's own wording for each in Chinese.
TEST(CountedTexts, OneAndManyReadEachTheirOwnSentence)
{
    const struct {
        const char* what;
        std::function<QString(int)> text; // the text at count n
        const char* one;
        const char* two;
        const char* chineseOne;
    } cases[] = {
        {"hours ago", [](int n) { return ago(n * 60); }, "1 hour ago", "2 hours ago", "1 小时前"},
        {"days ago", [](int n) { return ago(n * 24 * 60); }, "1 day ago", "2 days ago", "1 天前"},
        {"task pill", [](int n) { return todoPillLabel(todos(n)); }, "1 task", "2 tasks", "1 个任务"},
        {"running task pill", [](int n) { return todoPillLabel(todos(n, TodoStatus::inProgress)); }, "1 task · 1 running",
         "2 tasks · 2 running", "1 个任务 · 1 个运行中"},
        {"task panel", [](int n) { return todoPanelSubtitle(todos(n, TodoStatus::completed)); },
         "1 task · 1 done · 0 in progress · 0 open", "2 tasks · 2 done · 0 in progress · 0 open",
         "1 个任务 · 1 个已完成 · 0 个进行中 · 0 个未开始"},
        {"output tail", [](int n) { return outputTailNote(n, OutputTail{QStringLiteral("x"), 1}); }, "Showing 1 line",
         "Showing 2 lines", nullptr},
        {"import conflicts", [](int n) { return importConflictText(QStringList(n, QStringLiteral("/a/f.txt"))); },
         "1 item already exists:\nf.txt\n\nReplace the existing file?", "2 items already exist:\nf.txt, f.txt\n\nReplace the existing files?",
         "1 个项目已存在：\nf.txt\n\n要替换现有文件吗？"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.text(1), QString::fromUtf8(c.one));
        EXPECT_EQ(c.text(2), QString::fromUtf8(c.two));
        // A null chineseOne skips the Chinese check. The language object lives only to the end of
        // this block, since the next row's first checks expect English.
        if (c.chineseOne) {
            const auto chinese = test::chineseUntilDone();
            EXPECT_EQ(c.text(1), QString::fromUtf8(c.chineseOne));
        }
    }
}

} // namespace
} // namespace tallisk
