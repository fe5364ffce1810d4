#pragma once

#include "utils/async/task_scope.h"

#include <QtWidgets/QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace tallisk {

class StateContainer;

// The find-in-files panel under the workspace: find, where and replace fields with their recent
// entries, the four toggles, Find or Stop, the where placeholders, and Replace after a question.
// It takes no room while find is hidden and keeps what was typed.
class CcFindBar : public QWidget {
    Q_OBJECT
public:
    explicit CcFindBar(StateContainer& container, QWidget* parent = nullptr);
    ~CcFindBar() override;

    QLineEdit* findField() const { return find_; }
    QLineEdit* whereField() const { return where_; }
    QLineEdit* replaceField() const { return replace_; }
    QPushButton* findButton() const { return findButton_; }
    QPushButton* replaceButton() const { return replaceButton_; }
    QLabel* replaceProgressLabel() const { return progress_; }
    void insertWherePlaceholder(const QString& placeholder);
    Task<void> replaceAll();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void refresh();
    void find();
    void setField(QLineEdit* field, const QString& text);
    QToolButton* historyButton(QLineEdit* field, int which);

    StateContainer& container_;
    QLineEdit* find_ = nullptr;
    QLineEdit* where_ = nullptr;
    QLineEdit* replace_ = nullptr;
    QPushButton* findButton_ = nullptr;
    QPushButton* replaceButton_ = nullptr;
    QLabel* progress_ = nullptr;
    // From the press until the replace ends: a second press would search what the first wrote.
    bool replaceBusy_ = false;
    QList<QToolButton*> toggles_;
    int lastFocusTick_ = -1;
    TaskScope scope_;
};

} // namespace tallisk
