#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QPointer>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QHBoxLayout;
class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace tallisk {

class StateContainer;

// The tall filled button of the friend pages: 54 px high, corners of 10.
class HeightButton : public QPushButton {
    Q_OBJECT
public:
    HeightButton(const QString& text, QColor background, QColor foreground, QWidget* parent = nullptr);
    static constexpr int kHeight = 54;
};

// The frame of every page under "/friends": the header bar with its back arrow, one centred
// column of at most 720 px with its own scroll area, fixed parts above and below it, an
// overlay, and leaving through a before-pop hook that must agree first (forms save on the way
// out, and a failed save keeps the page open).
class FriendPageBase : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxContentWidth = 720;
    static constexpr int kHeaderHeight = 56;
    using BeforePop = std::function<Task<bool>()>;

    FriendPageBase(StateContainer& container, QString exitRoute, QWidget* parent = nullptr);
    ~FriendPageBase() override;

    const QString& pageExitRoute() const { return exitRoute_; }
    // The back arrow, Escape and Alt+Left.
    void back();
    // Builds everything again from the overridables.
    void rebuild();

    QScrollArea* scrollArea() const { return scroll_; }
    QWidget* headerBar() const { return headerBar_; }
    QToolButton* backButton() const { return backButton_; }
    QLabel* titleLabel() const { return title_; }
    QWidget* contentColumn() const { return column_; }
    bool hookRunning() const { return hookRunning_; }
    bool popAllowed() const { return popAllowed_; }
    // Left where the column's edges are drawn, in page coordinates.
    std::pair<int, int> columnEdges() const;

Q_SIGNALS:
    // The page asked to go: popped, or sent to its exit route.
    void left();

protected:
    StateContainer& container() const { return container_; }
    virtual BeforePop onBeforePagePop() { return {}; }
    // The page goes some other way than its back (another route, the account or the window
    // closing): a form starts the write of what the user entered, which must not need the page.
    virtual void keepInputOnLeave() {}
    // For a form's destructor, while the form is still whole.
    void leavingWithoutBack();
    virtual QWidget* buildPageHeader() { return nullptr; }
    virtual QWidget* buildPageFooter() { return nullptr; }
    virtual QWidget* buildPageContent() = 0;
    // Sections that replace the content in the scroll area.
    virtual QList<QWidget*> buildPageSlivers() { return {}; }
    virtual QWidget* buildPageOverlay() { return nullptr; }
    virtual std::optional<QString> pageTitle() { return std::nullopt; }
    virtual QList<QWidget*> buildPageActions() { return {}; }

    // Pushes a location of the friend pages.
    void push(const QString& location);
    // Closes the page: the one below it, else the exit route.
    void leave();
    bool shown() const { return !closing_; }
    TaskScope& tasks() { return scope_; }
    // Picks a photo and uploads it for the friend's remark, adding its address to photos while
    // the page is shown; uploading holds meanwhile. A failed upload is told as a toast. The
    // remark and request forms share it (friend_remark_photos.cpp).
    Task<void> pickAndAddRemarkPhoto(QString friendId, QStringList& photos, bool& uploading);

    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    Task<void> runBeforePop(BeforePop hook);
    void layoutColumn();

    StateContainer& container_;
    QString exitRoute_;
    QVBoxLayout* outer_ = nullptr;
    QWidget* headerBar_ = nullptr;
    QHBoxLayout* headerRow_ = nullptr;
    QToolButton* backButton_ = nullptr;
    QLabel* title_ = nullptr;
    QWidget* actions_ = nullptr;
    QPointer<QWidget> headerPart_;
    QPointer<QWidget> footerPart_;
    QScrollArea* scroll_ = nullptr;
    QWidget* column_ = nullptr;
    QWidget* rules_ = nullptr;
    QPointer<QWidget> overlay_;
    QWidget* body_ = nullptr;
    bool popAllowed_ = false;
    bool hookRunning_ = false;
    bool closing_ = false;
    bool inputKept_ = false;
    TaskScope scope_;
};

// A centred box as wide as its parent up to 720 px.
QWidget* friendCenteredPart(QWidget* part);

} // namespace tallisk
