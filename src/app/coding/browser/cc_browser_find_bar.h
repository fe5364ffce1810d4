/*
 * Declares the find bar, which forwards searches to the controller's model and shows the answer
 * that comes back by signal. The widgets are built in the constructor and handed out as borrowed
 * pointers, chiefly to be looked at or pressed from outside.
 */
#pragma once

#include "app/coding/browser/cc_browser_model.h"

#include <QtWidgets/QLineEdit>
#include <QtWidgets/QWidget>

#include <optional>

class QLabel;

namespace tallisk {

class BrowserToolbarButton;
class CcBrowserEditorController;

// The find-in-page bar of a browser tab. Built once and kept while hidden, so its text, the
// match-case toggle and the last result survive hiding; searches on every keystroke.
class CcBrowserFindBar : public QWidget {
    Q_OBJECT
public:
    explicit CcBrowserFindBar(CcBrowserEditorController& controller, QWidget* parent = nullptr);
    ~CcBrowserFindBar() override;

    QLineEdit* input() const { return input_; }
    BrowserToolbarButton* matchCaseButton() const { return matchCase_; }
    BrowserToolbarButton* previousButton() const { return previous_; }
    BrowserToolbarButton* nextButton() const { return next_; }
    BrowserToolbarButton* closeButton() const { return close_; }
    QLabel* resultLabel() const { return resultLabel_; }
    const std::optional<BrowserFindResult>& result() const { return result_; }
    bool matchCase() const { return matchCase_state_; }
    QString resultText() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void find(bool backwards);
    void findFirst();
    void onInputChanged(const QString& text);
    void onControllerChanged();
    void showResult();

    // Held by reference, so the controller must outlive the bar.
    CcBrowserEditorController& controller_;
    QLineEdit* input_ = nullptr;
    BrowserToolbarButton* matchCase_ = nullptr;
    BrowserToolbarButton* previous_ = nullptr;
    BrowserToolbarButton* next_ = nullptr;
    BrowserToolbarButton* close_ = nullptr;
    QLabel* resultLabel_ = nullptr;
    // The setting itself; matchCase_ is the button that shows it.
    bool matchCase_state_ = false;
    // Empty before the first answer, after the text is cleared and once the bar is hidden.
    std::optional<BrowserFindResult> result_;
    // The last reveal acted on, compared with the controller's serial.
    int seenRevealSerial_ = 0;
    bool wasVisible_ = false;
};

} // namespace tallisk
