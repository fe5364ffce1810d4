/*
 * Declares a form that works on its own copy of a task and leaves closing to its host. A host
 * either constructs it under a parent and connects closeRequested, or calls the static show(),
 * which does both inside a modal sheet.
 */
#pragma once

#include "plugins/orchard/plant_care/types/care_schedule_models.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <optional>

class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tallisk {

class FriendModal;
class StateContainer;

// Creates a manual care task, or edits one: title, notes, due date, repeat interval and tree.
class ManualTaskEditorSheet : public QWidget {
    Q_OBJECT
public:
    ManualTaskEditorSheet(StateContainer& container, std::optional<ManualCareTask> initial, QWidget* parent = nullptr);
    static ManualTaskEditorSheet* show(QWidget* context, StateContainer& container, std::optional<ManualCareTask> initial = std::nullopt);

    QLineEdit* titleField() const { return title_; }
    QPlainTextEdit* notesField() const { return notes_; }
    QComboBox* repeatBox() const { return repeat_; }
    QComboBox* treeBox() const { return tree_; }
    QDateEdit* dueField() const { return due_; }
    QLabel* errorLabel() const { return error_; }
    QPushButton* submitButton() const { return submit_; }
    void submit();

Q_SIGNALS:
    // Emitted by the close button and after a successful save; the form does not close itself.
    void closeRequested();

private:
    void fillTrees();
    void setError(const QString& text);

    // Held by reference, so the container must outlive the form.
    StateContainer& container_;
    // Empty when creating; edits are not written back here.
    std::optional<ManualCareTask> initial_;
    std::optional<qint64> repeatEveryDays_;
    std::optional<QString> treeId_;
    // True from an accepted submit() until that save fails.
    bool saving_ = false;
    QLineEdit* title_;
    QPlainTextEdit* notes_;
    QDateEdit* due_;
    QComboBox* repeat_;
    QComboBox* tree_;
    QLabel* error_;
    QPushButton* submit_;
};

} // namespace tallisk
