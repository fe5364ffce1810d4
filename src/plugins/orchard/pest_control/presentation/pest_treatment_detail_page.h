#pragma once

#include "plugins/orchard/pest_control/types/pest_treatment.h"
#include "utils/async/task_scope.h"

#include <QtWidgets/QWidget>

class QScrollArea;

namespace tallisk {

class AppRouter;
class StateContainer;

// One community treatment in full; adopting it records it on the report it was opened from.
class PestTreatmentDetailPage : public QWidget {
    Q_OBJECT
public:
    PestTreatmentDetailPage(StateContainer& container, QString treatmentId, QString reportId, QString treeId, AppRouter* router, QWidget* parent = nullptr);

    // The chips under the title, in order: text and colour.
    static QList<std::pair<QString, QString>> tags(const PestTreatmentEntity& t);
    void adopt();

private:
    void rebuild();
    QWidget* body(const PestTreatmentEntity& t);

    StateContainer& container_;
    QString treatmentId_;
    QString reportId_;
    QString treeId_;
    AppRouter* router_;
    QScrollArea* scroll_ = nullptr;
    TaskScope scope_;
};

} // namespace tallisk
