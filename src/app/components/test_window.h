#pragma once

#include <QtTest/QTest>
#include <QtWidgets/QWidget>

#include <memory>

namespace tallisk::test {

// A shown top-level window the kit's overlays attach to.
inline std::unique_ptr<QWidget> makeWindow(int w = 800, int h = 600)
{
    auto win = std::make_unique<QWidget>();
    win->resize(w, h);
    win->setAutoFillBackground(true);
    QPalette p = win->palette();
    p.setColor(QPalette::Window, Qt::white);
    win->setPalette(p);
    win->show();
    // Focus only counts inside the active window.
    win->activateWindow();
    (void)QTest::qWaitForWindowActive(win.get());
    return win;
}

} // namespace tallisk::test
