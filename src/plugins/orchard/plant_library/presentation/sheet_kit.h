#pragma once

#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QWidget;

namespace tallisk::sheet_kit {

// The plant library's button looks: green filled, outlined, and plain text in a colour.
QPushButton* filledButton(const QString& text, QWidget* parent, const QString& color = QStringLiteral("#16A34A"));
QPushButton* outlinedButton(const QString& text, QWidget* parent);
QPushButton* textButton(const QString& text, QWidget* parent, const QString& color = QStringLiteral("#334155"));
QWidget* divider(QWidget* parent);
// A label in px size and colour, bold when asked.
QLabel* text(const QString& t, int px, const QString& color, QWidget* parent, bool bold = false);

// A widget that runs an action when tapped.
class Tappable : public QWidget {
public:
    explicit Tappable(QWidget* parent);
    std::function<void()> onTap;

protected:
    void mouseReleaseEvent(QMouseEvent* e) override;
};

} // namespace tallisk::sheet_kit
