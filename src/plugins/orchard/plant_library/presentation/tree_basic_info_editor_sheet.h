/*
 * Declares one sheet widget that serves nine different facts of a tree, with the TreeBasicField
 * given at construction selecting the one to edit. The sheet has its own TreeEntity member and
 * holds the edited values in separate optional members beside it. Saving, clearing and the
 * location operations return Task<void>, so a caller can await them.
 */
#pragma once

#include "plugins/orchard/plant_library/types/tree_entity.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tallisk {

class AppTextField;
class StateContainer;

enum class TreeBasicField { cultivarName, plantDate, purchaseDate, nurseryAgeYears, graftingInfo, plantingMode, growthStageOverride, description, location };
QString treeBasicFieldTitle(TreeBasicField field);

// One basic fact of one plant, edited in a sheet; Save and Clear write the tree and close.
class TreeBasicInfoEditorSheet : public QWidget {
    Q_OBJECT
public:
    // The tree comes in by value, so later changes to the caller's object don't reach the sheet.
    TreeBasicInfoEditorSheet(StateContainer& container, TreeBasicField field, TreeEntity tree, std::function<void()> close, QWidget* parent = nullptr);

    // Completes when the sheet closes.
    using QWidget::show;
    // Declaring this overload would hide the inherited show(), which is why the using declaration
    // is needed for the plain no-argument call.
    static Task<void> show(QWidget* context, StateContainer& container, TreeBasicField field, TreeEntity tree);

    bool canClear() const;
    Task<void> onSave();
    Task<void> onClear();

    // The location editor's operations.
    Task<void> resolveLocation();
    Task<void> getCurrentLocation();
    Task<void> geocodeFromText();
    Task<void> openMapPicker();

    // State the editors change, for the date picker and tests.
    void setPickedDate(std::optional<QDateTime> date);
    void chooseMode(PlantingMode mode);
    void chooseStage(std::optional<GrowthStage> stage);
    void useLastLocation();
    std::optional<double> latitude() const { return lat_; }
    std::optional<double> longitude() const { return lon_; }
    std::optional<double> nurseryAge() const { return nurseryAge_; }
    bool locating() const { return locating_; }
    bool saving() const { return saving_; }
    AppTextField* textField() const { return field_; }

    // "tree.lastLocation." + the user id + "." + suffix; none without a signed-in user.
    std::optional<QString> prefsKey(const QString& suffix) const;

private:
    QWidget* buildEditor();
    QWidget* dateEditor();
    QWidget* locationEditor();
    void refresh();
    void setTextQuietly(const QString& text);
    void loadLastLocation();
    void saveLastLocation(const QString& name, std::optional<double> lat, std::optional<double> lon);
    Task<void> write(TreeEntity next, const QString& failurePrefix);

    // Held by reference, so the container must outlive the sheet.
    StateContainer& container_;
    TreeBasicField field_kind_;
    TreeEntity tree_;
    std::function<void()> close_;
    AppTextField* field_ = nullptr;
    std::optional<QDateTime> pickedDate_;
    std::optional<double> nurseryAge_;
    std::optional<PlantingMode> mode_;
    std::optional<GrowthStage> stage_;
    // Latitude and longitude are separate optionals, so the type allows one without the other;
    // test both before using them as a point. An empty optional is distinct from 0.0, which is a
    // valid coordinate.
    std::optional<double> lat_;
    std::optional<double> lon_;
    bool locating_ = false;
    bool saving_ = false;
    bool settingText_ = false;
    QString lastName_;
    std::optional<double> lastLat_;
    std::optional<double> lastLon_;
    QWidget* editorArea_ = nullptr;
    QVBoxLayout* editorColumn_ = nullptr;
    QWidget* dynamic_ = nullptr;
    QPushButton* clear_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* map_ = nullptr;
    QPushButton* locate_ = nullptr;
    // Declared last, so it is destroyed first, while the members above that its tasks may use
    // still exist.
    TaskScope tasks_;
};

} // namespace tallisk
