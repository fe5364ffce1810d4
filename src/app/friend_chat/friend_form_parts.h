#pragma once

#include <QtWidgets/QLabel>

#include <functional>

namespace tallisk {

// The parts the remark and request forms are made of: a grey heading over a white card, and a
// label that acts on a tap. objectName names the widget for styles and tests.
QLabel* friendFormSection(const QString& text, const QString& objectName);
QWidget* friendFormCard(QWidget* inner, const QString& objectName);

class FriendTapLabel : public QLabel {
public:
    FriendTapLabel(const QString& text, std::function<void()> onTap);

protected:
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    std::function<void()> onTap_;
};

} // namespace tallisk
