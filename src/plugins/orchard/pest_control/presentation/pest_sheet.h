#pragma once

#include "utils/async/completer.h"

#include <QtWidgets/QWidget>

#include <optional>

class QLabel;
class QVBoxLayout;

namespace tallisk {

// A sheet from the bottom of the window over a dimmed backdrop, closed by a tap outside or
// Escape (no value) or by its content (with one). Deletes itself when closed.
class PestSheet : public QWidget {
    Q_OBJECT
public:
    // heightFraction: the sheet takes that share of the window's height; none: its content's
    // height, at most the window's.
    PestSheet(QWidget* context, std::optional<double> heightFraction);

    QVBoxLayout* content() const { return content_; }
    QWidget* card() const { return card_; }
    void finish(bool withValue = false);
    SharedFuture<bool> closed() const { return done_.future(); }
    void relayout();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::optional<double> fraction_;
    QWidget* card_;
    QVBoxLayout* content_;
    Completer<bool> done_;
};

namespace pest_ui {
QLabel* label(const QString& text, int px, const QString& color, QWidget* parent = nullptr, bool bold = false);
// The grey drag handle at the top of a sheet.
QWidget* dragHandle(QWidget* parent);
// A white card with a grey border and rounded corners, for a page's sections.
QWidget* card(QWidget* parent, int radius = 16);
// Text in its colour on a 10 % tint of it.
QLabel* chip(const QString& text, const QString& color, QWidget* parent, int radius = 14);
} // namespace pest_ui

} // namespace tallisk
