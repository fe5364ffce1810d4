#pragma once

#include "plugins/orchard/pest_control/types/pest_records.h"
#include "plugins/orchard/plant_library/types/tree_entity.h"
#include "utils/async/task_scope.h"

#include <QtCore/QSet>
#include <QtWidgets/QWidget>

#include <functional>

class QVBoxLayout;

namespace tallisk {

class AppRowListModel;
class AppRowListView;
class StateContainer;

// The tree's open pest reports with a "治疗" action each, the count of closed ones, a button
// to record a new report, and the species' most likely pests.
class PestArchiveCard : public QWidget {
    Q_OBJECT
public:
    PestArchiveCard(StateContainer& container, TreeEntity tree, QWidget* parent = nullptr);

    // "3-5/9 月"; "全年" from ten months up.
    static QString seasonLabel(QList<int> months);
    // The tree's best treatment for the report's pest, opened over the tree's page.
    static QString treatmentLocation(const QString& treeId, const QString& treatmentId, const QString& reportId);
    // The open reports, newest first: a line each, its end button "治疗".
    AppRowListView* reportList() const { return reports_; }

private:
    void rebuild();
    void openTreatments(const QString& pestId, const QString& reportId);

    StateContainer& container_;
    TreeEntity tree_;
    QVBoxLayout* body_ = nullptr;
    AppRowListModel* reportRows_;
    AppRowListView* reports_;
    // Owns this rebuild's watches of the reports' pests.
    QObject* pestWatches_ = nullptr;
    TaskScope scope_;
};

// The tree's active seasonal pest alerts; takes no space without one. The close button
// dismisses the most severe alert.
class SeasonalPestAlertBanner : public QWidget {
    Q_OBJECT
public:
    SeasonalPestAlertBanner(StateContainer& container, QString treeId, std::function<void()> onTap, QWidget* parent = nullptr);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void rebuild();
    void dismiss(const QString& alertId);

    StateContainer& container_;
    QString treeId_;
    std::function<void()> onTap_;
    QSet<QString> dismissing_;
    QWidget* box_ = nullptr;
    TaskScope scope_;
};

} // namespace tallisk
