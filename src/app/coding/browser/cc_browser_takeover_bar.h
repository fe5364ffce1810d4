/*
 * Presents a takeover request and reports the answer through done() or gaveUp(). The owner
 * supplies the text with setReason() and must react to the signals, since the bar does not hide
 * itself.
 */
#pragma once

#include <QtWidgets/QWidget>

class QBoxLayout;
class QLabel;

namespace tallisk {

class AppActionButton;

// Asks the user to take the page over from the agent for a while.
class CcBrowserTakeoverBar : public QWidget {
    Q_OBJECT
public:
    // Smallest width in pixels at which text and buttons share a row.
    static constexpr int kOneRowWidth = 440;

    explicit CcBrowserTakeoverBar(QWidget* parent = nullptr);
    void setReason(const QString& reason);
    QLabel* textLabel() const { return text_; }
    AppActionButton* doneButton() const { return done_; }
    AppActionButton* giveUpButton() const { return giveUp_; }
    bool isStacked() const;

Q_SIGNALS:
    void done();
    void gaveUp();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent*) override;

private:
    QBoxLayout* layout_ = nullptr;
    QLabel* text_ = nullptr;
    AppActionButton* done_ = nullptr;
    AppActionButton* giveUp_ = nullptr;
};

} // namespace tallisk
