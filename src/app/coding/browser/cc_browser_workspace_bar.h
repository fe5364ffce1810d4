#pragma once

#include "app/coding/browser/cc_browser_bookmark_menu.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <memory>

class QHBoxLayout;
class QScrollArea;

namespace tallisk {

class AppPopupMenuButton;
class AppPopupMenuDismissController;
class BrowserLibraryController;
class CcBrowserEditorController;
class CcBrowserModel;
class CcBrowserTabLibrary;
class StateContainer;

// The strip under a browser tab's navigation bar: the top level of the bookmark tree, and the
// star, history, downloads and bookmarks menu buttons. While it lives it also records the
// tab's visits (recordHistory: web page tabs only) and tracks the tab's downloads, so a tab
// that shows this bar needs no CcBrowserTabLibrary of its own.
class CcBrowserWorkspaceBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 34;

    CcBrowserWorkspaceBar(StateContainer& container, CcBrowserEditorController& controller, bool recordHistory,
                          QWidget* parent = nullptr);
    ~CcBrowserWorkspaceBar() override;

    // The page's address as a bookmark takes it; none for pages that cannot be bookmarked.
    std::optional<QString> pageUrl() const;
    // The first bookmark with the page's address.
    std::optional<BrowserBookmark> pageBookmark() const;
    QWidget* itemsArea() const { return area_; }
    // The items built so far: those that fit and a bar's width more; the rest follow as the
    // bar widens or scrolls.
    QList<QWidget*> items() const;
    BrowserLibraryIconButton* starButton() const { return star_; }
    BrowserLibraryIconButton* historyButton() const { return history_; }
    BrowserLibraryIconButton* downloadsButton() const { return downloads_; }
    AppPopupMenuButton* menuButton() const { return menu_; }
    // Loads the address in this tab.
    void open(const QString& url);
    // Pressing a folder item.
    void openFolder(QWidget* item, const QString& folderId);

protected:
    void paintEvent(QPaintEvent*) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    // Builds the next items until they cover the shown part and a bar's width beyond.
    void fillItems();
    void refreshStar();
    void chooseMenu(const QVariant& value);
    const BrowserLibrarySnapshot* snapshot() const;

    StateContainer& container_;
    CcBrowserEditorController& controller_;
    CcBrowserModel& model_;
    QPointer<BrowserLibraryController> library_;
    std::unique_ptr<CcBrowserTabLibrary> duties_;
    QScrollArea* scroll_ = nullptr;
    QWidget* area_ = nullptr;
    std::vector<BrowserBookmark> topLevel_; // what the bar shows, built up to builtCount_
    size_t builtCount_ = 0;
    int builtWidth_ = 0;
    BrowserLibraryIconButton* star_ = nullptr;
    BrowserLibraryIconButton* history_ = nullptr;
    BrowserLibraryIconButton* downloads_ = nullptr;
    AppPopupMenuButton* menu_ = nullptr;
};

// A bar folder as a small card under its button, in which nested folders are browsed.
class CcBrowserBookmarkFolderPopup : public QWidget {
    Q_OBJECT
public:
    CcBrowserBookmarkFolderPopup(StateContainer& container, QString folderId, QPoint anchor, BrowserUrlOpener onOpen,
                                 QWidget* parent = nullptr);
    ~CcBrowserBookmarkFolderPopup() override;

    // Size and place of the card in a window of this size.
    static QRect cardGeometry(QSize window, QPoint anchor, int childCount);
    const QString& shownFolder() const { return folder_; }
    void showFolder(const QString& id);
    void goBack();
    BrowserLibraryIconButton* backButton() const { return back_; }
    QString titleText() const;
    QWidget* card() const { return card_; }
    Task<void> showMenu(QPoint global, std::optional<BrowserBookmark> bookmark);

protected:
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    void openUrl(const QString& url);

    StateContainer& container_;
    QString folderId_;
    QString folder_;
    QPoint anchor_;
    BrowserUrlOpener onOpen_;
    QWidget* card_ = nullptr;
    BrowserLibraryIconButton* back_ = nullptr;
    QWidget* title_ = nullptr;
    QWidget* list_ = nullptr;
    std::unique_ptr<AppPopupMenuDismissController> dismiss_;
};

} // namespace tallisk
