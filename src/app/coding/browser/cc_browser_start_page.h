#pragma once

#include "app/coding/browser/cc_browser_bookmark_menu.h"

#include <QtWidgets/QWidget>

#include <functional>
#include <vector>

class QGridLayout;

namespace tallisk {

class AppTextController;
class AppTextField;
class StateContainer;

// What a blank web page tab shows over its whole content area: a search box with suggestions
// from bookmarks and recent visits, bookmark tiles, and the library's buttons. Built anew each
// time the tab shows it.
class CcBrowserStartPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxSuggestions = 6;
    static constexpr int kMaxTiles = 8;

    // onNavigate: the tab model's loadURL; autofocus: the tab is the active editor.
    CcBrowserStartPage(StateContainer& container, std::function<Task<void>(QString)> onNavigate, bool autofocus,
                       QWidget* parent = nullptr);
    ~CcBrowserStartPage() override;

    AppTextField* searchField() const { return field_; }
    QString hint() const;
    const std::vector<BrowserBookmark>& suggestions() const { return suggestions_; }
    const std::vector<BrowserBookmark>& tiles() const { return tiles_; }
    QList<QWidget*> tileWidgets() const;
    // The one way out of the page: resolves the text and loads it.
    Task<void> submit(QString text);
    // The letter in a tile's circle.
    static QString tileLetter(const QString& url);

private:
    void rebuild();
    void rebuildHint();

    StateContainer& container_;
    std::function<Task<void>(QString)> onNavigate_;
    AppTextController* text_ = nullptr;
    AppTextField* field_ = nullptr;
    QString query_;
    QWidget* suggestionBox_ = nullptr;
    QWidget* tileBox_ = nullptr;
    std::vector<BrowserBookmark> suggestions_;
    std::vector<BrowserBookmark> tiles_;
};

} // namespace tallisk
