#pragma once

#include <QtGui/QColor>
#include <QtWidgets/QWidget>

#include <functional>

namespace tallisk {

// A question mark that explains a setting in a tooltip; a click opens it at once.
class AppHelpIcon : public QWidget {
    Q_OBJECT
public:
    static constexpr int tooltipWaitMs = 1000;
    static constexpr int tooltipMaxWidth = 380;

    AppHelpIcon(QString message, int size = 18, QColor color = {}, QWidget* parent = nullptr);
    AppHelpIcon& onTap(std::function<void()> tap);
    const QString& message() const { return message_; }
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    bool event(QEvent* e) override;

private:
    void showTip(int delayMs);

    QString message_;
    int size_;
    QColor color_;
    std::function<void()> onTap_;
};

} // namespace tallisk
