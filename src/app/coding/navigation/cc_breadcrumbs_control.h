#pragma once

#include "app/coding/navigation/cc_breadcrumbs_model.h"
#include "keybindings/app_command.h"
#include "utils/async/task_scope.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <memory>
#include <optional>

class QHBoxLayout;
class QScrollArea;

namespace tallisk {

class BreadcrumbsPickerHandle;
class StateContainer;

// The path of the active tab's file between the tab bar and the editor: a segment per folder
// (and the root, with several roots), each opening a folder picker; on the right, the switch
// between the editors that can show the file. Takes the keys when focused by command.
class CcBreadcrumbsControl : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 22;

    explicit CcBreadcrumbsControl(StateContainer& container, QWidget* parent = nullptr);
    ~CcBreadcrumbsControl() override;

    const QList<BreadcrumbSegment>& segments() const { return segments_; }
    const QStringList& roots() const { return roots_; }
    std::optional<int> focusedIndex() const { return focusedIndex_; }
    std::optional<int> pickerIndex() const { return pickerIndex_; }
    std::optional<int> hoveredIndex() const { return hoveredIndex_; }
    bool isPickerOpen() const { return pickerHandle_ != nullptr; }
    // The segment's view; null outside the segments.
    QWidget* segmentView(int index) const;
    QScrollArea* row() const { return scroll_; }
    // The editor type switch's labels, in order; the current editor's is marked with "*".
    QStringList editorTypeLabels() const;
    QWidget* editorTypeView(int index) const;

    void openPicker(int index, std::optional<double> globalMouseX = std::nullopt);
    // The two command targets' work, after the frame.
    void focusLastSegment(bool thenSelect);

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class CcBreadcrumbSegmentView;
    friend class CcEditorTypeSegment;
    void rebuild();
    void rebuildViews(bool typesChanged);
    void closePicker();
    void schedulePickerCleanup();
    void revealIndex(int index);
    void revealEnd();
    void setFocused(std::optional<int> index);
    void refreshSegments();
    std::optional<QString> activeTabId() const;

    StateContainer& container_;
    QList<BreadcrumbSegment> segments_;
    QStringList roots_;
    std::optional<int> focusedIndex_, pickerIndex_, hoveredIndex_;
    std::shared_ptr<BreadcrumbsPickerHandle> pickerHandle_;
    int pickerGeneration_ = 0;
    std::optional<QString> pickerTabId_;
    std::optional<QString> lastTabId_;
    bool iconsOn_ = true;
    QScrollArea* scroll_ = nullptr;
    QWidget* segmentRow_ = nullptr;
    QHBoxLayout* segmentLayout_ = nullptr;
    QWidget* types_ = nullptr;
    QHBoxLayout* typesLayout_ = nullptr;
    QList<QWidget*> segmentViews_;
    QList<QWidget*> typeViews_;
    QStringList typeKey_;
    QList<AppCommandTargets::Disposer> commandDisposers_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    TaskScope scope_;
};

} // namespace tallisk
