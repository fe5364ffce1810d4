#pragma once

#include "app/coding/browser/cc_browser_bookmark_menu.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class QLabel;

namespace tallisk {

class AppActionButton;
class AppSelect;
class AppTextController;
class AppTextField;
class BrowserLibraryController;
class StateContainer;

// The one form in which bookmarks and folders are made and changed: name, address (pages
// only) and folder. Closes its dialog after a save; a failed save stays open with its text.
class CcBrowserBookmarkEditor : public QWidget {
    Q_OBJECT
public:
    CcBrowserBookmarkEditor(StateContainer& container, BrowserBookmarkEditArgs args, QWidget* parent = nullptr);
    ~CcBrowserBookmarkEditor() override;

    // "Add Bookmark", "Add Folder", "Edit Bookmark" or "Edit Folder".
    QString heading() const;
    bool isFolder() const { return folder_; }
    bool saving() const { return saving_; }
    const std::optional<QString>& parentId() const { return parentId_; }
    const std::optional<QString>& error() const { return error_; }
    AppTextField* nameField() const { return name_; }
    AppTextField* urlField() const { return url_; }
    AppSelect* folderSelect() const { return select_; }
    QLabel* errorLabel() const { return errorLabel_; }
    void attach(AppActionButton* cancel, AppActionButton* save);
    Task<void> save();

Q_SIGNALS:
    void saved();

private:
    void rebuildFolders();
    void refresh();

    StateContainer& container_;
    BrowserBookmarkEditArgs args_;
    bool folder_ = false;
    QPointer<BrowserLibraryController> controller_;
    AppTextController* titleText_ = nullptr;
    AppTextController* urlText_ = nullptr;
    AppTextField* name_ = nullptr;
    AppTextField* url_ = nullptr;
    AppSelect* select_ = nullptr;
    QWidget* selectSlot_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    AppActionButton* cancel_ = nullptr;
    AppActionButton* save_ = nullptr;
    std::optional<QString> parentId_;
    std::optional<QString> error_;
    bool saving_ = false;
};

class AppDialogRoute;
// The editor in its dialog over the window of context.
AppDialogRoute* openBrowserBookmarkEditor(QWidget* context, StateContainer& container, BrowserBookmarkEditArgs args);

} // namespace tallisk
