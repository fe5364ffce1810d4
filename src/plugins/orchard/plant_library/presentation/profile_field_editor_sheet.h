/*
 * Declares a sheet in which one care-profile field of one plant is edited and saved with a chosen
 * reach. Callers open it through the static show() and await it, while the edited stars, sun
 * range, tips and thresholds are held in the widget's own members, next to the scope they are
 * meant for.
 */
#pragma once

#include "plugins/orchard/plant_library/application/species_profile_resolver.h"
#include "plugins/orchard/plant_library/types/tree_entity.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QPushButton;
class QVBoxLayout;

namespace tallisk {

class AppTextField;
class StateContainer;

// How far a care value edit reaches: this plant only, my cultivar record, my species record.
enum class EditScope { thisTree, thisCultivar, thisSpecies };

// One care-profile field of a plant, with the reach of the change; saves, optionally shares.
class ProfileFieldEditorSheet : public QWidget {
    Q_OBJECT
public:
    ProfileFieldEditorSheet(StateContainer& container, ProfileFieldKey key, ResolvedSpeciesProfile profile, TreeEntity tree, std::function<void()> close,
                            QWidget* parent = nullptr);

    // Completes when the sheet closes.
    using QWidget::show;
    // The using line above keeps the inherited show() callable, which this static overload would
    // otherwise hide.
    static Task<void> show(QWidget* context, StateContainer& container, ProfileFieldKey key, ResolvedSpeciesProfile profile, TreeEntity tree);

    static EditScope defaultScope(const ResolvedSpeciesProfile& profile);
    QList<EditScope> offeredScopes() const;
    EditScope scope() const { return scope_; }
    void selectScope(EditScope scope);
    std::optional<double> stars() const { return stars_; }
    void setStars(double value);
    std::optional<double> sunMin() const { return sunMin_; }
    std::optional<double> sunMax() const { return sunMax_; }
    void stepSun(bool upper, double by);
    AppTextField* tipsField() const { return tips_; }
    const QList<AppTextField*>& thresholdFields() const { return thresholds_; }
    Task<void> save(bool share);

private:
    void rebuild();
    QWidget* editor(QWidget* parent);
    QWidget* scopeSelector(QWidget* parent);

    // Held by reference, so the container has to outlive the sheet.
    StateContainer& container_;
    ProfileFieldKey key_;
    ResolvedSpeciesProfile profile_;
    TreeEntity tree_;
    std::function<void()> close_;
    EditScope scope_ = EditScope::thisTree;
    // Empty is a state of its own here and in the two sun bounds, distinct from a value of 0.
    std::optional<double> stars_;
    std::optional<double> sunMin_;
    std::optional<double> sunMax_;
    AppTextField* tips_ = nullptr;
    QList<AppTextField*> thresholds_;
    bool saving_ = false;
    QWidget* dynamic_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    // Declared last, so it is destroyed before the other members, which a running task may still
    // use.
    TaskScope tasks_;
};

} // namespace tallisk
