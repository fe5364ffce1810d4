#pragma once

#include "app/coding/tabs/cc_editor_group_model.h"
#include "utils/async/task_scope.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class QHBoxLayout;
class QPropertyAnimation;
class QScrollArea;
class QTimer;
class QToolButton;

namespace tallisk {

class StateContainer;
class CcTabView;

// The strip of the editor group's tabs above the editor area, with a button that opens a new
// browser tab. It scrolls sideways and brings the active tab into view.
class CcTabBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 36;
    static constexpr int kDoubleClickUs = 300000;
    static constexpr int kScrollMs = 120;

    explicit CcTabBar(StateContainer& container, QWidget* parent = nullptr);
    ~CcTabBar() override;

    // The view of a tab by id; null when the bar shows no such tab.
    CcTabView* tabView(const QString& id) const { return views_.value(id); }
    QScrollArea* scrollArea() const { return scroll_; }
    // The context menu's options for the tab at index, as the menu would show them.
    QList<QPair<QString, QString>> contextMenuEntries(int index) const;
    // Runs a context menu entry (a value of contextMenuEntries) for the tab, as a pick does.
    Task<void> applyMenuChoice(QString value, TabItem tab, QPoint globalPos = {});

private:
    friend class CcTabView;
    void rebuild();
    void revealActive();
    void syncLoading();
    void onClicked(CcTabView* view);
    void onContextMenu(CcTabView* view, QPoint globalPos);
    Task<void> runContextMenu(TabItem tab, QPoint globalPos);

    StateContainer& container_;
    QScrollArea* scroll_ = nullptr;
    QWidget* row_ = nullptr;
    QHBoxLayout* rowLayout_ = nullptr;
    QToolButton* newTab_ = nullptr;
    QHash<QString, CcTabView*> views_;
    std::optional<QString> revealedId_;
    QPropertyAnimation* scrollAnimation_ = nullptr;
    QTimer* spin_ = nullptr;
    TaskScope scope_;
};

// One tab: icon, label (italic while it is the preview tab), the unsaved mark and a close button.
class CcTabView : public QWidget {
    Q_OBJECT
public:
    CcTabView(CcTabBar* bar, QWidget* parent);
    void setTab(const TabItem& tab, bool active, bool preview);
    const TabItem& tab() const { return tab_; }
    bool isActive() const { return active_; }
    bool isPreview() const { return preview_; }
    QString labelText() const;
    QToolButton* closeButton() const { return close_; }
    // A browser tab whose page loads shows a spinner in place of its icon.
    void setLoading(bool loading);
    bool isLoading() const { return loading_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    QSize sizeHint() const override;

private:
    friend class CcTabBar;
    CcTabBar* bar_;
    TabItem tab_;
    bool active_ = false;
    bool preview_ = false;
    bool loading_ = false;
    qint64 lastClickUs_ = -1;
    QToolButton* close_ = nullptr;
};

} // namespace tallisk
