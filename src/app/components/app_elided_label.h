#pragma once

#include <QtWidgets/QWidget>

namespace tallisk {

// One line of text cut with an ellipsis to the width it has when it is painted, so that the
// cut follows every layout change and every new text at once.
class AppElidedLabel : public QWidget {
    Q_OBJECT
public:
    explicit AppElidedLabel(QWidget* parent = nullptr);

    void setText(const QString& text);
    const QString& text() const { return text_; }
    void setTextColor(const QColor& color);
    // The text as it fits the current width.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString text_;
    // What is measured and drawn: one line never shows more than the start of a long text, and
    // measuring a megabyte of it at every paint held the loop.
    QString laidOut_;
    QColor color_;
};

} // namespace tallisk
