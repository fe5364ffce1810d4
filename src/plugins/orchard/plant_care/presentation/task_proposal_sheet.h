#pragma once

#include "plugins/orchard/plant_care/types/task_proposal.h"

#include <QtWidgets/QWidget>

#include <exception>
#include <optional>

class QLabel;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace tallisk {

class StateContainer;

// "今天", "明天", "3 天后", "2 周后", "2 月后": whole calendar days from today to the due date.
QString proposalRelativeDueLabel(const QDateTime& due, const QDate& today);

// The model's proposed care tasks for one tree: reviewed, edited and deselected here, then
// added in one batch with an undo in the confirmation toast.
class TaskProposalSheet : public QWidget {
    Q_OBJECT
public:
    TaskProposalSheet(StateContainer& container, QString treeId, QWidget* parent = nullptr);
    // Opens the sheet at 85 % of the window's height.
    static TaskProposalSheet* open(QWidget* context, StateContainer& container, QString treeId);

    const std::optional<QList<TaskProposal>>& proposals() const { return proposals_; }
    QPushButton* selectAllButton() const { return selectAll_; }
    QPushButton* commitButton() const { return commit_; }
    QLabel* countLabel() const { return count_; }
    QLabel* bodyLabel() const { return bodyText_; }
    void generate();
    void toggle(int index);
    void toggleAll();
    void replace(int index, TaskProposal proposal);
    void editProposal(int index);
    void commitAll();

Q_SIGNALS:
    void closeRequested();

private:
    void rebuild();

    StateContainer& container_;
    QString treeId_;
    std::optional<QList<TaskProposal>> proposals_;
    std::exception_ptr error_;
    bool committing_ = false;
    quint64 generation_ = 0;
    QPushButton* selectAll_;
    QStackedLayout* body_;
    QLabel* bodyText_;
    QPushButton* retry_;
    QWidget* tiles_;
    QVBoxLayout* tileColumn_;
    QWidget* footer_;
    QLabel* count_;
    QPushButton* cancel_;
    QPushButton* commit_;
};

} // namespace tallisk
