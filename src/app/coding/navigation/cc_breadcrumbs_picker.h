#pragma once

#include "app/coding/navigation/cc_breadcrumbs_model.h"
#include "app/coding/explorer/cc_file_watcher_provider.h"
#include "utils/async/task_scope.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class CcBreadcrumbsPickerList;

// The open folder picker, for the bar that opened it; closing twice is harmless.
class BreadcrumbsPickerHandle {
public:
    explicit BreadcrumbsPickerHandle(std::function<void()> close) : close_(std::move(close)) {}
    void close()
    {
        if (auto f = std::exchange(close_, {}))
            f();
    }

private:
    std::function<void()> close_;
};

struct BreadcrumbsPickerCallbacks {
    std::function<void()> closed;
    std::function<void(int step)> step;
    std::function<std::optional<QRect>()> barBox; // global
    std::function<void(const QString& path)> openFile;
};

// A floating tree under a breadcrumb segment: the folder holding the segment (the roots for a
// root segment), its entry selected. Coordinates are global.
std::shared_ptr<BreadcrumbsPickerHandle> showBreadcrumbsFilePicker(const FileChangeMap& changes, QWidget* context,
                                                                   std::optional<double> mouseX, QRect segmentBox,
                                                                   QStringList roots, BreadcrumbSegment segment,
                                                                   BreadcrumbsPickerCallbacks callbacks);

// The picker's layer over the window: transparent but for the arrow and the list box.
class CcBreadcrumbsPicker : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 22;

    struct Node {
        BreadcrumbEntry entry;
        int depth = 0;
        bool expanded = false;
        bool loading = false;
        std::optional<QList<std::shared_ptr<Node>>> children;
    };
    using NodePtr = std::shared_ptr<Node>;

    CcBreadcrumbsPicker(QWidget* window, BreadcrumbSegment segment, QStringList roots, FileChangeMap changes,
                        BreadcrumbPickerGeometry geometry, BreadcrumbsPickerCallbacks callbacks, std::function<void()> close);
    ~CcBreadcrumbsPicker() override;

    static CcBreadcrumbsPicker* openIn(QWidget* window);

    bool isLoaded() const { return loaded_; }
    // The visible rows, depth first.
    QList<NodePtr> visibleRows() const;
    const std::optional<QString>& selectedPath() const { return selectedPath_; }
    // The list box in the layer's coordinates.
    QRect listBox() const;
    int listHeight() const;
    int scrollOffset() const;
    const BreadcrumbPickerGeometry& geometry() const { return geometry_; }
    // The change letter a row shows ("M", "A", "D") and whether its name is struck through.
    QString changeLetter(const Node& node) const;
    CcBreadcrumbsPickerList* list() const { return list_; }

    void activate(const NodePtr& node);
    void moveSelection(int delta);
    // A pointer-down at a global point, as a native monitor reports one (none does in this
    // build; the layer closes the picker on clicks inside the window).
    void onNativeDown(QPointF global);
    void requestClose();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class CcBreadcrumbsPickerList;
    Task<void> load();
    Task<void> expand(NodePtr node);
    void selectRow(int index, bool reveal);
    void scrollRowIntoView(int index);
    void relayout();
    bool handleKey(QKeyEvent* event);
    NodePtr focusedNode() const;
    NodePtr parentOf(const NodePtr& node) const;

    BreadcrumbSegment segment_;
    QStringList roots_;
    FileChangeMap changes_;
    BreadcrumbPickerGeometry geometry_;
    BreadcrumbsPickerCallbacks callbacks_;
    std::function<void()> close_;
    QList<NodePtr> nodes_;
    bool loaded_ = false;
    std::optional<QString> selectedPath_;
    std::optional<QString> hoveredPath_;
    bool revealedInitially_ = false;
    CcBreadcrumbsPickerList* list_ = nullptr;
    TaskScope scope_;
};

} // namespace tallisk
