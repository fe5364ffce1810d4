#pragma once

#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QWidget;

namespace tallisk {
class PestSheet;
}

namespace tallisk::sheet_kit {

// The plant library's button looks: green filled, outlined, and plain text in a colour.
QPushButton* filledButton(const QString& text, QWidget* parent, const QString& color = QStringLiteral("#16A34A"));
QPushButton* outlinedButton(const QString& text, QWidget* parent);
QPushButton* textButton(const QString& text, QWidget* parent, const QString& color = QStringLiteral("#334155"));
QWidget* divider(QWidget* parent);
// Puts content into the sheet and keeps the sheet as tall as the content wants whenever the
// content's layout changes (a sheet without a fixed share of the window).
void fitSheetToContent(PestSheet* sheet, QWidget* content);

// A label in px size and colour, bold when asked.
QLabel* text(const QString& t, int px, const QString& color, QWidget* parent, bool bold = false);

// A widget that runs an action when tapped.
class Tappable : public QWidget {
public:
    explicit Tappable(QWidget* parent);
    std::function<void()> onTap;

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
};

} // namespace tallisk::sheet_kit
