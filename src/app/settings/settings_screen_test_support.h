#pragma once

// What the settings page tests share: the settled text of a page and its screenshot.

#include "app/components/test_drawn_text.h"
#include "test_paths.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QWidget>

namespace tallisk::settings_screen_test {

// The text drawn once posted events and pending layouts have run.
inline QString drawn(QWidget* w)
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    return test::drawnText(w);
}

inline void screenshot(QWidget* window, const QString& name)
{
    const QString dir = test::binaryDir() + QStringLiteral("/screenshots/settings_pages/") + QGuiApplication::platformName();
    QDir().mkpath(dir);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    window->grab().save(dir + QLatin1Char('/') + name);
}

} // namespace tallisk::settings_screen_test
