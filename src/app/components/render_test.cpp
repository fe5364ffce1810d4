/*
 * Draws the interface controls, toasts, dialogs and sync banner in test windows, saves a PNG of
 * each scene, and checks the same widgets by the text they draw, where it lies and, for buttons,
 * the fill colour. Each test builds a scene, brings it to a settled state, calls save(), then
 * compares text runs through drawn(), drawnBox() and expectInside(). The pictures are compared
 * with nothing, so a change in looks fails a test only where an expectation covers it. Within a
 * test the scenes share one window, so each overlay is closed before the next is opened.
 */
#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "test_paths.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_help_icon.h"
#include "app/components/app_load_error.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_select.h"
#include "app/components/app_selection_list.h"
#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "app/components/app_tree_tile.h"
#include "app/components/cached_photo.h"
#include "app/components/spinner_glyph.h"
#include "app/components/sync_status_banner.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_shown_texts.h"
#include "app/components/test_window.h"

#include "tests/support/async_test.h"

#include <QtCore/QDir>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGridLayout>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <gtest/gtest.h>

namespace tallisk {
namespace {

// Renders the kit's controls in their states for a reviewer to look at.
class RenderTest : public ::testing::Test {
protected:
    static QString outDir()
    {
        const QString dir = (tallisk::test::binaryDir() + QStringLiteral("/ui_renders"));
        QDir().mkpath(dir);
        return dir;
    }
    // Keeps the picture for a reviewer; what the user sees is checked by the callers.
    void save(QWidget* w, const QString& name)
    {
        // Lets pending layout and paint events run first, so that the grab shows the state just
        // set.
        QApplication::processEvents();
        const QString path = outDir() + QLatin1Char('/') + name + QStringLiteral(".png");
        // A failed ASSERT leaves only this function, so the calling test goes on with its own
        // checks.
        ASSERT_TRUE(w->grab().toImage().save(path)) << path.toStdString();
    }
    // The text a widget draws, as one reads it, and where it lies in w.
    static QString drawn(QWidget* w) { return test::drawnText(w); }
    // Unites the boxes of all text runs, so wrapped or multi-part text is measured as one block.
    // The result is a null rectangle when the widget draws no text.
    static QRectF drawnBox(QWidget* w)
    {
        QRectF box;
        for (const test::DrawnText& run : test::drawnTexts(w))
            box = box.isNull() ? run.box : box.united(run.box);
        return box;
    }
    // Every run inside the widget's own rectangle (a pixel of antialiasing allowed).
    static void expectInside(QWidget* w, const QRectF& area = {})
    {
        // The pixel of tolerance applies only to the widget's own rectangle; an area passed in is
        // used exactly as given. A widget without text passes, so the text itself has to be
        // compared separately.
        const QRectF bounds = area.isNull() ? QRectF(w->rect()).adjusted(-1, -1, 1, 1) : area;
        for (const test::DrawnText& run : test::drawnTexts(w))
            EXPECT_TRUE(bounds.contains(run.box)) << run.text.toStdString() << " outside its widget";
    }
    // Gives the opaque colour seen when a translucent one is painted over an opaque one. With an
    // alpha of 0.12, each channel is 12% of the upper colour plus 88% of the lower.
    static QColor blend(const QColor& over, const QColor& under)
    {
        const double a = over.alphaF();
        return QColor::fromRgbF(over.redF() * a + under.redF() * (1 - a), over.greenF() * a + under.greenF() * (1 - a),
                                over.blueF() * a + under.blueF() * (1 - a));
    }
    static void expectColour(const QImage& image, QPoint at, const QColor& expected)
    {
        const QColor seen = image.pixelColor(at);
        // The channel that differs most decides: against an expected 100,100,100 a pixel of
        // 104,98,100 passes with 4, and one of 105,100,100 fails.
        const int d = std::max({std::abs(seen.red() - expected.red()), std::abs(seen.green() - expected.green()),
                                std::abs(seen.blue() - expected.blue())});
        EXPECT_LE(d, 4) << "at " << at.x() << "," << at.y() << ": " << seen.name().toStdString() << " instead of "
                        << expected.name().toStdString();
    }
    static QLabel* caption(const QString& text)
    {
        auto* l = new QLabel(text);
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, QColor(0x88, 0x88, 0x88));
        l->setPalette(p);
        return l;
    }
    static QIcon dotIcon()
    {
        QPixmap pm(15, 15);
        // A new pixmap has undefined content, so it is cleared before the dot is drawn. The 9 px
        // dot at 3 leaves 3 px on each side of the 15 px icon.
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(Qt::black);
        p.drawEllipse(3, 3, 9, 9);
        return QIcon(pm);
    }
};

// Lays out all controls in one window, waits until the failing photo has failed, and takes one
// picture that serves the colour checks. The select list and the popup menu come last, because
// they open on top of the window.
TEST_F(RenderTest, Controls)
{
    auto win = test::makeWindow(720, 700);
    auto* grid = new QGridLayout(win.get());
    grid->setContentsMargins(24, 24, 24, 24);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(14);
    int row = 0;
    // Column 0 holds the caption and the widgets follow from column 1. The left alignment keeps
    // them at their own width instead of stretching them to the column, which the centring checks
    // on the buttons do not depend on but the picture does.
    const auto addRow = [&](const QString& name, QList<QWidget*> widgets) {
        grid->addWidget(caption(name), row, 0);
        int col = 1;
        for (QWidget* w : widgets)
            grid->addWidget(w, row, col++, Qt::AlignLeft | Qt::AlignVCenter);
        ++row;
    };
    const auto button = [](const char* label, AppActionKind kind) {
        auto* b = new AppActionButton(QString::fromUtf8(label), kind);
        // An empty handler is enough to make the button count as usable. The "No action" button
        // below gets none and is expected on the same fill as a disabled one.
        b->onPressed([] {});
        return b;
    };
    auto* saveButton = button("Save", AppActionKind::primary);
    auto* learn = button("Learn more", AppActionKind::text);
    auto* loading = button("Saving", AppActionKind::primary);
    loading->setLoading(true);
    auto* iconButton = button("Add", AppActionKind::secondary);
    iconButton->setIcon(AppGlyph::check);
    auto* disabled = button("Disabled", AppActionKind::primary);
    disabled->setEnabled(false);
    auto* destructive = button("Delete", AppActionKind::primary);
    destructive->setDestructive(true);
    auto* noAction = new AppActionButton(QStringLiteral("No action"), AppActionKind::primary);
    addRow(QStringLiteral("buttons"), {saveButton, iconButton, learn, loading, disabled, destructive, noAction});

    auto* idle = new AppTextField({.label = QStringLiteral("Name"), .help = QStringLiteral("Shown to friends"),
                                   .hint = QStringLiteral("Your name")});
    auto* focused = new AppTextField({.label = QStringLiteral("Focused"), .initialValue = QStringLiteral("Ada")});
    auto* error = new AppTextField({.label = QStringLiteral("Error"), .errorText = QStringLiteral("This name is taken"),
                                    .initialValue = QStringLiteral("admin")});
    auto* off = new AppTextField({.label = QStringLiteral("Disabled"), .helperText = QStringLiteral("Set by your team"),
                                  .initialValue = QStringLiteral("read only"), .enabled = false});
    for (auto* f : {idle, focused, error, off})
        f->setFixedWidth(150);
    addRow(QStringLiteral("text fields"), {idle, focused, error, off});

    // The selects choose by value, not by position: 2 shows Comfortable, 1 Light and 3 Compact.
    const QList<AppSelectOption> options{{.value = 1, .label = QStringLiteral("Light")},
                                         {.value = 2, .label = QStringLiteral("Comfortable")},
                                         {.value = 3, .label = QStringLiteral("Compact"), .dividerBefore = true}};
    auto* outlined = new AppSelect({.value = 2, .options = options, .width = 160, .label = QStringLiteral("Density")});
    auto* settings = new AppSelect(AppSelect::asSettingsRow({.value = 1, .options = options}));
    auto* offSelect = new AppSelect({.value = 3, .options = options, .width = 160, .enabled = false});
    addRow(QStringLiteral("selects"), {outlined, settings, offSelect});

    auto* tiles = new QWidget;
    auto* tl = new QVBoxLayout(tiles);
    tl->setContentsMargins(0, 0, 0, 0);
    tl->setSpacing(0);
    tl->addWidget(new AppTreeTile({.indent = 10, .label = QStringLiteral("src"), .height = 26}));
    tl->addWidget(new AppTreeTile({.selected = true, .indent = 18, .label = QStringLiteral("main.cpp"), .height = 26}));
    tl->addWidget(new AppTreeTile({.indent = 18, .label = QStringLiteral("a_very_long_file_name_that_is_cut.cpp"), .height = 26}));
    // Narrow enough that the long file name cannot fit, so the third row has to cut it.
    tiles->setFixedWidth(200);
    auto* spinner = new SpinnerGlyph(15);
    auto* bigSpinner = new SpinnerGlyph(32, QColor::fromRgba(0xFF475569));
    addRow(QStringLiteral("tree, spinner, help"), {tiles, spinner, bigSpinner, new AppHelpIcon(QStringLiteral("Explains"), 18)});

    auto* list = new AppSelectionList({.options = {{.value = 1, .label = QStringLiteral("Fast model"), .icon = dotIcon(),
                                                    .detail = QStringLiteral("1x")},
                                                   {.value = 2, .label = QStringLiteral("Careful model"), .icon = dotIcon(),
                                                    .detail = QStringLiteral("3x")}},
                                       .selectedValue = 2});
    list->setFixedSize(260, 100);
    auto* offList = new AppSelectionList({.options = {{.value = 1, .label = QStringLiteral("Unavailable"), .icon = dotIcon()}},
                                          .selectedValue = 1,
                                          .enabled = false});
    offList->setFixedSize(200, 60);
    addRow(QStringLiteral("selection lists"), {list, offList});

    // A loopback address with a port where normally nothing listens: the load fails without any
    // outside network. The label has no spaces, so its wrapping is put to the test as well.
    auto* failed = new CachedPhoto({.url = QStringLiteral("http://127.0.0.1:1/none.png"), .width = 110, .height = 80,
                                    .errorLabel = QStringLiteral("该照片已删除或无法加载")});
    auto* loadingPhoto = new CachedPhoto({.url = QStringLiteral("http://127.0.0.1:1/slow.png"), .width = 80, .height = 80});
    auto* loadError = new AppLoadError(QStringLiteral("timeout"), [] {});
    addRow(QStringLiteral("photos, load error"), {loadingPhoto, failed, loadError});
    // The unused row below the last one and column 10, beyond the seven buttons of the widest row,
    // take up the spare space. The controls stay packed at the top left.
    grid->setRowStretch(row, 1);
    grid->setColumnStretch(10, 1);

    focused->focusInput();
    // The error label is drawn only once the load has failed, so the picture must wait for it.
    test::waitUntil([&] { return failed->phase() == CachedPhoto::Phase::failed; }, 3000);
    save(win.get(), QStringLiteral("controls"));
    // Covers the whole window, so points on a button have to be mapped to window coordinates
    // before a pixel is read.
    const QImage picture = win->grab().toImage();

    // Buttons: the label alone, centred in 32 px (a spinner or icon box and its gap take 20 px
    // before it), on the fill of its kind and state.
    const QColor white = AppColors::color(AppColors::white);
    // The disabled fill is translucent, so the expected pixel is its mix with the white behind it.
    const QColor offFill = blend(AppColors::color(AppColors::ink, 0.12), white);
    // The leading flag marks buttons that draw something before the label: the check icon on "Add"
    // and the spinner on "Saving".
    const struct {
        AppActionButton* button;
        const char* label;
        bool leading;
        QColor fill;
    } buttons[] = {
        {saveButton, "Save", false, AppColors::color(AppColors::primaryGreen)},
        {iconButton, "Add", true, white},
        {learn, "Learn more", false, white},
        {loading, "Saving", true, offFill},
        {disabled, "Disabled", false, offFill},
        {destructive, "Delete", false, AppColors::color(AppColors::danger)},
        {noAction, "No action", false, offFill},
    };
    for (const auto& b : buttons) {
        SCOPED_TRACE(b.label);
        EXPECT_EQ(drawn(b.button), QString::fromUtf8(b.label));
        EXPECT_EQ(b.button->height(), 32);
        const QRectF text = drawnBox(b.button);
        const double lead = b.leading ? 16 + 4 : 0;
        // Icon box, gap and label are centred as one group. In a button 100 px wide with a 40 px
        // label, the text starts at 30 on its own, and at (100 - 40 - 20) / 2 + 20 = 40 with a
        // leading box.
        EXPECT_NEAR(text.left(), (b.button->width() - text.width() - lead) / 2 + lead, 1.0);
        EXPECT_NEAR(text.center().y(), 16, 2.5);
        expectInside(b.button);
        // The sample is taken 5 px from the left edge at half height, on the fill to the left of
        // the centred content.
        expectColour(picture, b.button->mapTo(win.get(), QPoint(5, 16)), b.fill);
    }

    // Text fields: the label, then the text or hint inside the box 12 px in from its border,
    // then the helper or error line under the box.
    const struct {
        AppTextField* field;
        const char* text;
    } fields[] = {
        {idle, "Name\nYour name"},
        {focused, "Focused\nAda"},
        {error, "Error\nadmin\nThis name is taken"},
        {off, "Disabled\nread only\nSet by your team"},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.text);
        EXPECT_EQ(drawn(f.field), QString::fromUtf8(f.text));
        expectInside(f.field);
        // The box in the field's own coordinates, less 3 px on each side. With the box widget at x
        // = 0 it starts at 3, so the text is expected at 3 + 12 + 2 = 17.
        const QRect box = QRect(f.field->box()->mapTo(f.field, QPoint(0, 0)), f.field->box()->size()).adjusted(3, 3, -3, -3);
        const QList<test::DrawnText> runs = test::drawnTexts(f.field);
        // An ASSERT, because the checks below index the first two runs.
        ASSERT_GE(runs.size(), 2);
        EXPECT_LE(runs[0].box.bottom(), box.top() + 0.5) << "label above the box";
        EXPECT_TRUE(QRectF(box).contains(runs[1].box)) << "text inside the box";
        // 12 px of padding, and the line editor's own 2 px text margin.
        EXPECT_NEAR(runs[1].box.left(), box.left() + 12 + 2, 1.0);
        // Only the error and disabled fields have a third run. The 4 px undo the 3 px trimmed from
        // the box and the 1 px by which QRect::bottom() falls short of the real edge. A box from y
        // = 20 to 60 gives 56 here, so the note must start at 59.5 or lower.
        if (runs.size() > 2)
            EXPECT_GE(runs[2].box.top(), box.bottom() + 4 - 0.5) << "note below the box";
    }

    // Selects show their current choice (and the label above the outlined one).
    EXPECT_EQ(drawn(outlined), QStringLiteral("Density\nComfortable"));
    EXPECT_EQ(drawn(settings), QStringLiteral("Light"));
    EXPECT_EQ(drawn(offSelect), QStringLiteral("Compact"));
    for (QWidget* w : {static_cast<QWidget*>(outlined), static_cast<QWidget*>(settings), static_cast<QWidget*>(offSelect)})
        expectInside(w);

    // Tree rows: a name too long for the row is cut with an ellipsis inside it.
    EXPECT_EQ(drawn(tiles).section(u'\n', 0, 1), QStringLiteral("src\nmain.cpp"));
    // Everything from the third line on, so a name that wrapped instead of being cut would show up
    // here too.
    const QString cut = drawn(tiles).section(u'\n', 2);
    // A lone ellipsis would pass the prefix check below, since every string starts with an empty
    // one. Hence at least one character of the name must remain.
    EXPECT_TRUE(cut.endsWith(QStringLiteral("…")) && cut.size() > 1) << cut.toStdString();
    EXPECT_TRUE(QStringLiteral("a_very_long_file_name_that_is_cut.cpp").startsWith(cut.chopped(1)));
    expectInside(tiles);

    // Label and detail stand on one line, and the helper joins runs of a line without a space:
    // "Fast model" and "1x" become "Fast model1x".
    EXPECT_EQ(drawn(list), QStringLiteral("Fast model1x\nCareful model3x"));
    EXPECT_EQ(drawn(offList), QStringLiteral("Unavailable"));
    expectInside(list);
    expectInside(offList);

    // Photos: the error label wraps inside the photo box; a loading photo draws no text.
    EXPECT_EQ(drawn(failed).remove(u'\n'), QStringLiteral("该照片已删除或无法加载"));
    expectInside(failed);
    EXPECT_EQ(drawn(loadingPhoto), QString());
    // Line breaks become spaces, so the check holds however the message wraps.
    EXPECT_EQ(drawn(loadError).replace(u'\n', u' '), loadError->message() + QStringLiteral(" Retry"));
    expectInside(loadError);

    // The open select list and a hovered menu row.
    outlined->openList();
    save(win.get(), QStringLiteral("select_open"));
    // The divider before the last option adds no text, and the rows keep the order of the options.
    EXPECT_EQ(drawn(outlined->openedList()), QStringLiteral("Light\nComfortable\nCompact"));
    // Closed before the menu opens, so that it does not appear in the next picture.
    outlined->openedList()->close();
    // The call opens the menu at once and hands back a task for the choice. The task is kept until
    // the menu has been closed at the end of the test.
    auto menuTask = showAppPopupMenu(win.get(),
                                     {{.value = 1, .label = QStringLiteral("Rename"), .icon = dotIcon()},
                                      {.value = 2, .label = QStringLiteral("Pin"), .checked = true},
                                      {.value = 3, .label = QStringLiteral("Disabled"), .enabled = false},
                                      {.value = 4, .label = QStringLiteral("Delete"), .dividerBefore = true, .danger = true}},
                                     win->mapToGlobal(QPoint(300, 200)));
    auto* menu = win->findChildren<AppPopupMenu*>().last();
    // Sets the hover state directly, so the picture does not depend on where the mouse pointer is.
    menu->rows()[0]->setHovered(true);
    save(win.get(), QStringLiteral("popup_menu"));
    // Rows: 16 px padding, then the check column (15 + 5, as one row is checked), then the
    // icon box (15 + 5) where the row has an icon, then the label.
    const QStringList labels{QStringLiteral("Rename"), QStringLiteral("Pin"), QStringLiteral("Disabled"), QStringLiteral("Delete")};
    ASSERT_EQ(menu->rows().size(), labels.size());
    for (qsizetype i = 0; i < labels.size(); ++i) {
        AppPopupMenuItemBody* row = menu->rows()[i];
        EXPECT_EQ(drawn(row), labels[i]);
        // "Rename" is the only row with an icon and starts at 16 + 20 + 20 = 56. The others start
        // at 36, including the disabled and danger rows, which keep the check column empty.
        EXPECT_NEAR(drawnBox(row).left(), 16 + 20 + (i == 0 ? 20 : 0), 1.0) << labels[i].toStdString();
        EXPECT_NEAR(drawnBox(row).center().y(), 17, 2.5);
        EXPECT_EQ(row->height(), 34);
    }
    // The task ends with the menu, so the menu is closed first and the task is then run to its end
    // while the window still exists.
    menu->close();
    test::runTask(std::move(menuTask));
}

// Shows each toast type, three dialogs and the sync banner in turn in one window. Every overlay is
// gone before the next scene, since leftovers would get into its picture or be found by the
// lookups through the window.
TEST_F(RenderTest, ToastsDialogsAndBanner)
{
    auto win = test::makeWindow(640, 420);
    // The error message is long enough to need wrapping, and it is the only toast with an action,
    // so both are checked together.
    const struct {
        AppToastType type;
        const char* text;
    } kinds[] = {{AppToastType::success, "Sync complete"},
                 {AppToastType::error, "Install failed: the package could not be downloaded because the server closed the connection"},
                 {AppToastType::info, "A new version is available"},
                 {AppToastType::warning, "Almost out of space"}};
    for (const auto& k : kinds) {
        AppToast::show(win.get(), QString::fromUtf8(k.text),
                       {.type = k.type,
                        .actionLabel = k.type == AppToastType::error ? std::optional(QStringLiteral("Retry")) : std::nullopt,
                        .onAction = [] {}});
        AppToastSlide* slide = AppToast::current();
        // The toast comes in from above, with y rising towards 0. Once it has nearly arrived, the
        // fixed wait below lets the rest of the animation finish before the picture is taken.
        test::waitUntil([&] { return slide->isReady() && slide->y() >= -4; }, 2000);
        QTest::qWait(AppToast::slideInMs + 40);
        // Keeps only what follows the first dot of the type's name for the file name.
        save(win.get(), QStringLiteral("toast_") + toString(k.type).section(QLatin1Char('.'), 1));
        // The whole message, wrapped inside the toast, and the action where there is one.
        QString text = drawn(slide);
        // The action may be drawn between two lines of the message or after the last one,
        // depending on the layout. It is taken out so that the rest can be compared with the
        // message alone.
        if (slide->hasAction()) {
            EXPECT_TRUE(text.contains(QStringLiteral("\nRetry\n")) || text.endsWith(QStringLiteral("\nRetry")))
                << text.toStdString();
            text.remove(QStringLiteral("\nRetry"));
        }
        // Wrapping replaced spaces by line breaks; turning them back gives the message as it was
        // passed in.
        EXPECT_EQ(text.replace(u'\n', u' '), QString::fromUtf8(k.text));
        expectInside(slide);
    }
    AppToast::dismiss();
    // Waits for the slide out to end, so the toast is not in the dialog pictures.
    QTest::qWait(AppToast::slideOutMs + 40);

    // The first string labels the confirming button and the second is the question, as the drawn
    // text below shows.
    auto* route = AppConfirmDialog::open(win.get(), QStringLiteral("Delete"), QStringLiteral("Delete this conversation?"),
                                         {.detail = QStringLiteral("This cannot be undone."), .destructive = true,
                                          .checkboxLabel = QStringLiteral("Don't ask again")});
    save(win.get(), QStringLiteral("dialog_confirm"));
    // The two buttons share a line, so their labels read as "CancelDelete".
    EXPECT_EQ(drawn(route->shell()),
              QStringLiteral("Delete this conversation?\nThis cannot be undone.\nDon't ask again\nCancelDelete"));
    EXPECT_EQ(route->shell()->width(), 420);
    expectInside(route->shell());
    route->close();
    // A closed route is deleted through a deferred event. Until that has run, findChild() below
    // could return this old route instead of the text input dialog's.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Here the first string is the message and the second the title drawn above it. The call
    // returns a task and not the route, so the route is looked up through the window.
    auto input = AppTextInputDialog::show(win.get(), QStringLiteral("Give the folder a name"), QStringLiteral("New folder"),
                                          {.hintText = QStringLiteral("Folder name")});
    save(win.get(), QStringLiteral("dialog_text_input"));
    EXPECT_EQ(drawn(win->findChild<AppDialogRoute*>()->shell()),
              QStringLiteral("New folder\nGive the folder a name\nFolder name\nCancelOK"));
    expectInside(win->findChild<AppDialogRoute*>()->shell());
    win->findChild<AppDialogRoute*>()->close();
    // Closing the dialog lets the task finish; it is run to its end before the next scene.
    test::runTask(std::move(input));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    {
        // The language change lasts as long as this object. The block ends it before the banner,
        // whose text is expected in English.
        const auto chinese = test::chineseUntilDone();
        auto* close = CloseWindowDialog::open(win.get());
        save(win.get(), QStringLiteral("dialog_close_window"));
        // The last line holds three buttons: cancel, minimise to tray and quit.
        EXPECT_EQ(drawn(close->shell()), QStringLiteral("关闭窗口\n要直接退出应用，还是最小化到系统托盘继续在后台运行？\n记住我的选择\n"
                                                       "取消最小化到托盘退出应用"));
        EXPECT_EQ(close->shell()->width(), 380);
        expectInside(close->shell());
        close->close();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    auto* page = new QLabel(QStringLiteral("Page content"));
    page->setAlignment(Qt::AlignCenter);
    // Lives on the stack with the window as its parent. Being declared after the window, it is
    // destroyed first and leaves the window's children, so the window does not try to delete it.
    SyncStatusBanner banner(page, win.get());
    banner.resize(win->size());
    banner.show();
    banner.setApplicationState(Qt::ApplicationActive);
    GlobalSyncState s;
    // One domain is queued and the other in flight; both count as still synchronising, so the
    // banner has to name both.
    s.statuses[SyncDomain::friendChat] = {.queued = true};
    s.statuses[SyncDomain::dodedovChat] = {.inFlight = true};
    banner.setSyncState(s);
    // Fires the delay timer's signal by name, so the banner appears without the wait.
    // QTimer::timeout is a private signal and cannot be emitted directly from here.
    QMetaObject::invokeMethod(const_cast<QTimer*>(banner.delayTimer()), "timeout");
    save(win.get(), QStringLiteral("sync_banner"));
    // The banner names what is still being synchronised, in full, inside its card.
    EXPECT_EQ(drawn(banner.banner()), QStringLiteral("Syncing data…  Friend messages · AI conversations"));
    // The card lies 12 px in from the sides and 8 px below the top. At a width of 640 the text
    // must stay between x = 12 and 628 and between y = 8 and 48, without the usual pixel of
    // tolerance.
    expectInside(banner.banner(), QRectF(12, 8, banner.width() - 24, 40));
}

} // namespace
} // namespace tallisk
