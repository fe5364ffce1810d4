#pragma once

#include "plugins/orchard/plant_library/types/species_entity.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QVBoxLayout;

namespace tallisk {

class AppTextField;
class StateContainer;

// What the user chose in the cultivar picker; the caller turns it into a tree update.
struct CultivarPickResult {
    enum class Kind { dictionary, privateName, clear };
    Kind kind = Kind::clear;
    CultivarEntity cultivar; // dictionary: the chosen or just added entry
    QString name;            // privateName: trimmed, never empty

    static CultivarPickResult dictionary(CultivarEntity c) { return {Kind::dictionary, std::move(c), {}}; }
    static CultivarPickResult privateName(QString n) { return {Kind::privateName, {}, std::move(n)}; }
    static CultivarPickResult clear() { return {}; }
};

// The species' cultivars, searchable, with entries for a private name, a new dictionary
// cultivar and clearing the current one. Writes nothing to the tree itself.
class CultivarPickerSheet : public QWidget {
    Q_OBJECT
public:
    CultivarPickerSheet(StateContainer& container, std::optional<QString> currentName, SpeciesEntity species,
                        std::function<void(CultivarPickResult)> onResult, QWidget* parent = nullptr);

    // The choice, or none when the sheet is dismissed.
    using QWidget::show;
    static Task<std::optional<CultivarPickResult>> show(QWidget* context, StateContainer& container, std::optional<QString> currentName,
                                                        SpeciesEntity species);

    // The cultivars that match the query (trimmed, lower-cased substring of the names and aliases).
    static QList<CultivarEntity> filtered(const QList<CultivarEntity>& all, const QString& query);

    void setQuery(const QString& query);
    void openPrivateDialog();
    void openAddDialog();

private:
    void rebuild();

    StateContainer& container_;
    std::optional<QString> currentName_;
    SpeciesEntity species_;
    std::function<void(CultivarPickResult)> onResult_;
    QString query_;
    QWidget* list_ = nullptr;
    QVBoxLayout* listColumn_ = nullptr;
    TaskScope tasks_;
};

// The add dialog's submit: canonical name is the English name lower-cased, else the Chinese one.
struct NewCultivarInput {
    QString canonicalName;
    QString displayNameZh;
    std::optional<QString> displayNameEn;
    std::optional<QString> notes;
};
// None when the Chinese name is blank.
std::optional<NewCultivarInput> newCultivarInput(const QString& zh, const QString& en, const QString& notes);

} // namespace tallisk
