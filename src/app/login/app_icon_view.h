#pragma once

#include <QtWidgets/QWidget>

namespace tallisk {

// The application's icon: the shipped picture when there is one, else the drawn mark.
class AppIconView : public QWidget {
    Q_OBJECT
public:
    explicit AppIconView(int side, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

} // namespace tallisk
