#pragma once

#include "plugins/orchard/pest_control/data/pest_vision_service.h"
#include "plugins/orchard/pest_control/types/pest_records.h"
#include "plugins/orchard/plant_library/types/tree_entity.h"
#include "utils/async/task_scope.h"

#include <QtWidgets/QWidget>

#include <optional>

class QLabel;
class QSlider;
class QVBoxLayout;

namespace tallisk {

class AppActionButton;
class AppTextField;
class StateContainer;

// Records a new pest report for one tree: the pest (picked from the dictionary or proposed by
// photo identification), severity, affected parts and a note.
class PestReportSheet : public QWidget {
    Q_OBJECT
public:
    // onClose: true after a save, false when cancelled.
    PestReportSheet(StateContainer& container, TreeEntity tree, std::function<void(bool saved)> onClose, QWidget* parent = nullptr);

    // True after a successful save, none when cancelled or dismissed.
    using QWidget::show;
    static Task<std::optional<bool>> show(QWidget* context, StateContainer& container, TreeEntity tree);

    // The part codes in the order they are offered.
    static const QStringList& partCodes();

    void choosePest(const PestEntity& pest);
    const std::optional<PestEntity>& selectedPest() const { return pest_; }
    int severity() const { return severity_; }
    QStringList affectedParts() const { return parts_; }
    void pickImageAndIdentify();
    void save();

    // The whole form's height, so that the sheet grows with it up to the window's height.
    QSize sizeHint() const override;
    // Runs after the form changed its size.
    void onResized(std::function<void()> f) { onResized_ = std::move(f); }

private:
    void refresh();
    Task<void> identify();
    Task<void> runSave();

    StateContainer& container_;
    TreeEntity tree_;
    std::function<void(bool)> onClose_;
    std::function<void()> onResized_;
    QWidget* form_ = nullptr;

    std::optional<PestEntity> pest_;
    int severity_ = 3;
    QStringList parts_;
    bool saving_ = false;
    std::optional<QString> saveError_;
    bool identifying_ = false;
    std::optional<QByteArray> photo_;
    std::optional<PestIdentificationResult> result_;
    std::optional<QString> notice_;

    QLabel* pestEmoji_ = nullptr;
    QLabel* pestName_ = nullptr;
    AppActionButton* identifyButton_ = nullptr;
    QWidget* preview_ = nullptr;
    QLabel* thumbnail_ = nullptr;
    QLabel* previewText_ = nullptr;
    QLabel* previewPest_ = nullptr;
    QLabel* previewExplanation_ = nullptr;
    QLabel* noticeLabel_ = nullptr;
    QSlider* slider_ = nullptr;
    QList<QWidget*> partChips_;
    AppTextField* notes_ = nullptr;
    QLabel* saveErrorLabel_ = nullptr;
    AppActionButton* cancel_ = nullptr;
    AppActionButton* saveButton_ = nullptr;
    TaskScope scope_;
};

} // namespace tallisk
