#pragma once

#include <QtWidgets/QWidget>

#include <functional>

class QVBoxLayout;

namespace tallisk {

// A modal card over the whole window on a dimmed backdrop: centred (the call dialogs, which
// neither a tap outside nor Escape closes) or as a sheet from the bottom (closed by either).
// Deletes itself when closed; onClosed runs once, however it closed.
class FriendModal : public QWidget {
    Q_OBJECT
public:
    enum class Placement { centre, bottomSheet };
    FriendModal(QWidget* context, Placement placement, bool dismissible, std::function<void()> onClosed = {});
    ~FriendModal() override;
    QWidget* card() const { return card_; }
    QVBoxLayout* cardLayout() const { return layout_; }
    // Adds a push button of the card's own look; primary ones are filled.
    QWidget* addButtonRow(const QList<std::tuple<QString, QString, bool>>& buttons, const std::function<void(int index)>& onPressed);
    void relayout();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void finish();

    Placement placement_;
    bool dismissible_;
    std::function<void()> onClosed_;
    QWidget* card_;
    QVBoxLayout* layout_;
};

} // namespace tallisk
