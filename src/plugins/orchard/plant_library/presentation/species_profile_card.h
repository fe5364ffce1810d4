#pragma once

#include "plugins/orchard/plant_library/types/tree_entity.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

#include <optional>

class QVBoxLayout;

namespace tallisk {

class StateContainer;
enum class ProfileSource;
enum class ProfileFieldKey;
struct ResolvedSpeciesProfile;

// Where a care value comes from, as a small coloured pill with a tooltip.
class SourceBadge : public QLabel {
    Q_OBJECT
public:
    SourceBadge(ProfileSource source, std::optional<qint64> sampleCount, QWidget* parent = nullptr);

    struct Style {
        QString emoji;
        QString label;
        QString foreground;
        QString background;
        QString tooltip;
        bool operator==(const Style&) const = default;
    };
    static Style styleFor(ProfileSource source, std::optional<qint64> sampleCount);
};

// The care profile that applies to the tree, with the source of every value, and the button
// that shares the user's own submissions with the community.
class SpeciesProfileCard : public QWidget {
    Q_OBJECT
public:
    SpeciesProfileCard(StateContainer& container, TreeEntity tree, QWidget* parent = nullptr);

    // "栽培常识 · 种 · 栽培品种".
    static QString headerTitle(const ResolvedSpeciesProfile& profile);

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    QWidget* row(const ResolvedSpeciesProfile& profile, ProfileFieldKey key, QWidget* parent);

    StateContainer& container_;
    TreeEntity tree_;
    QVBoxLayout* column_ = nullptr;
    TaskScope tasks_;
};

// Shown only while the user has a submission of the tree's cultivar or species not yet shared.
class ShareToCommunityButton : public QWidget {
    Q_OBJECT
public:
    ShareToCommunityButton(StateContainer& container, TreeEntity tree, QWidget* parent = nullptr);
    Task<void> share();

private:
    void rebuild();

    StateContainer& container_;
    TreeEntity tree_;
    QVBoxLayout* column_ = nullptr;
    TaskScope tasks_;
};

} // namespace tallisk
