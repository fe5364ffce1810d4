#pragma once

#include "utils/async/task.h"

#include <QtCore/QDateTime>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;

namespace tallisk {

class AppActionButton;
class AppDialogRoute;
class AppSelect;
class BrowserLibraryController;
class StateContainer;

// What the clean-up dialog clears besides history: the engine's cookies and cache of the
// account's browser profile.
using BrowserSiteDataClearer = std::function<Task<void>(bool cookies, bool cache)>;

// Deletes the account's browsing history for a time range, and its cookies and cached
// website files. Bookmarks and downloaded files stay.
class CcBrowserDataCleanupView : public QWidget {
    Q_OBJECT
public:
    CcBrowserDataCleanupView(BrowserLibraryController* library, BrowserSiteDataClearer clearSiteData, QWidget* parent = nullptr);

    // Hours of history to clear; 0 is all time.
    int rangeHours() const { return rangeHours_; }
    bool clearing() const { return clearing_; }
    void attach(AppActionButton* cancel, AppActionButton* clear);
    Task<void> clear();

private:
    void refresh();

    QPointer<BrowserLibraryController> library_;
    BrowserSiteDataClearer clearSiteData_;
    QCheckBox* history_ = nullptr;
    QCheckBox* cache_ = nullptr;
    QCheckBox* cookies_ = nullptr;
    AppSelect* range_ = nullptr;
    QWidget* rangeRow_ = nullptr;
    QLabel* error_ = nullptr;
    AppActionButton* cancel_ = nullptr;
    AppActionButton* clearButton_ = nullptr;
    int rangeHours_ = 0;
    bool clearing_ = false;
};

// The web view profile of the account's browser tabs.
QString browserProfileNameForUser(const QString& userId);

AppDialogRoute* showBrowserDataCleanup(QWidget* context, StateContainer& container);

} // namespace tallisk
