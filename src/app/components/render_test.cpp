#include "app/components/app_action_button.h"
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
        const QString dir = QStringLiteral(TALLISK_BINARY_DIR "/ui_renders");
        QDir().mkpath(dir);
        return dir;
    }
    void save(QWidget* w, const QString& name)
    {
        QApplication::processEvents();
        const QString path = outDir() + QLatin1Char('/') + name + QStringLiteral(".png");
        const QImage image = w->grab().toImage();
        ASSERT_TRUE(image.save(path)) << path.toStdString();
        // A blank image would mean nothing was painted.
        bool varied = false;
        const QRgb first = image.pixel(0, 0);
        for (int y = 0; y < image.height() && !varied; y += 3)
            for (int x = 0; x < image.width() && !varied; x += 3)
                varied = image.pixel(x, y) != first;
        EXPECT_TRUE(varied) << name.toStdString();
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
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(Qt::black);
        p.drawEllipse(3, 3, 9, 9);
        return QIcon(pm);
    }
};

TEST_F(RenderTest, Controls)
{
    auto win = test::makeWindow(720, 700);
    auto* grid = new QGridLayout(win.get());
    grid->setContentsMargins(24, 24, 24, 24);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(14);
    int row = 0;
    const auto addRow = [&](const QString& name, QList<QWidget*> widgets) {
        grid->addWidget(caption(name), row, 0);
        int col = 1;
        for (QWidget* w : widgets)
            grid->addWidget(w, row, col++, Qt::AlignLeft | Qt::AlignVCenter);
        ++row;
    };
    auto* loading = new AppActionButton(QStringLiteral("Saving"), AppActionKind::primary);
    loading->setLoading(true);
    auto* iconButton = new AppActionButton(QStringLiteral("Add"), AppActionKind::secondary);
    iconButton->setIcon(AppGlyph::check);
    auto* disabled = new AppActionButton(QStringLiteral("Disabled"), AppActionKind::primary);
    disabled->setEnabled(false);
    auto* destructive = new AppActionButton(QStringLiteral("Delete"), AppActionKind::primary);
    destructive->setDestructive(true);
    addRow(QStringLiteral("buttons"), {new AppActionButton(QStringLiteral("Save"), AppActionKind::primary), iconButton,
                                       new AppActionButton(QStringLiteral("Learn more"), AppActionKind::text), loading,
                                       disabled, destructive});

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

    auto* failed = new CachedPhoto({.url = QStringLiteral("http://127.0.0.1:1/none.png"), .width = 110, .height = 80,
                                    .errorLabel = QStringLiteral("该照片已删除或无法加载")});
    auto* loadingPhoto = new CachedPhoto({.url = QStringLiteral("http://127.0.0.1:1/slow.png"), .width = 80, .height = 80});
    auto* loadError = new AppLoadError(QStringLiteral("timeout"), [] {});
    addRow(QStringLiteral("photos, load error"), {loadingPhoto, failed, loadError});
    grid->setRowStretch(row, 1);
    grid->setColumnStretch(10, 1);

    focused->focusInput();
    test::waitUntil([&] { return failed->phase() == CachedPhoto::Phase::failed; }, 3000);
    save(win.get(), QStringLiteral("controls"));

    // The open select list and a hovered menu row.
    outlined->openList();
    save(win.get(), QStringLiteral("select_open"));
    outlined->openedList()->close();
    auto menuTask = showAppPopupMenu(win.get(),
                                     {{.value = 1, .label = QStringLiteral("Rename"), .icon = dotIcon()},
                                      {.value = 2, .label = QStringLiteral("Pin"), .checked = true},
                                      {.value = 3, .label = QStringLiteral("Disabled"), .enabled = false},
                                      {.value = 4, .label = QStringLiteral("Delete"), .dividerBefore = true, .danger = true}},
                                     win->mapToGlobal(QPoint(300, 200)));
    auto* menu = win->findChildren<AppPopupMenu*>().last();
    menu->rows()[0]->setHovered(true);
    save(win.get(), QStringLiteral("popup_menu"));
    menu->close();
    test::runTask(std::move(menuTask));
}

TEST_F(RenderTest, ToastsDialogsAndBanner)
{
    auto win = test::makeWindow(640, 420);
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
        test::waitUntil([&] { return slide->isReady() && slide->y() >= -4; }, 2000);
        QTest::qWait(AppToast::slideInMs + 40);
        save(win.get(), QStringLiteral("toast_") + toString(k.type).section(QLatin1Char('.'), 1));
    }
    AppToast::dismiss();
    QTest::qWait(AppToast::slideOutMs + 40);

    auto* route = AppConfirmDialog::open(win.get(), QStringLiteral("Delete"), QStringLiteral("Delete this conversation?"),
                                         {.detail = QStringLiteral("This cannot be undone."), .destructive = true,
                                          .checkboxLabel = QStringLiteral("Don't ask again")});
    save(win.get(), QStringLiteral("dialog_confirm"));
    route->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto input = AppTextInputDialog::show(win.get(), QStringLiteral("Give the folder a name"), QStringLiteral("New folder"),
                                          {.hintText = QStringLiteral("Folder name")});
    save(win.get(), QStringLiteral("dialog_text_input"));
    win->findChild<AppDialogRoute*>()->close();
    test::runTask(std::move(input));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto* close = CloseWindowDialog::open(win.get());
    save(win.get(), QStringLiteral("dialog_close_window"));
    close->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    auto* page = new QLabel(QStringLiteral("Page content"));
    page->setAlignment(Qt::AlignCenter);
    SyncStatusBanner banner(page, win.get());
    banner.resize(win->size());
    banner.show();
    banner.setApplicationState(Qt::ApplicationActive);
    GlobalSyncState s;
    s.statuses[SyncDomain::friendChat] = {.queued = true};
    s.statuses[SyncDomain::dodedovChat] = {.inFlight = true};
    banner.setSyncState(s);
    QMetaObject::invokeMethod(const_cast<QTimer*>(banner.delayTimer()), "timeout");
    save(win.get(), QStringLiteral("sync_banner"));
}

} // namespace
} // namespace tallisk
