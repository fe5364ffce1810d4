#pragma once

#include "plugin_system/plugin_installers.h"

#include <QtWidgets/QWidget>

#include <optional>

class QLabel;

namespace tallisk {

class AppActionButton;

// "Unpacking… N of M" with a Cancel button, for a page whose work downloads or unpacks an
// archive. Hidden while nothing runs; shows the work started last.
class ArchiveProgressLine : public QWidget {
    Q_OBJECT
public:
    explicit ArchiveProgressLine(QWidget* parent = nullptr);

    // A watch for one piece of work, to set around it; shown here until finish.
    ArchiveWatch start();
    void finish(const ArchiveWatch& watch);
    // For a page that rebuilds its children: a fresh holder the line moves into, keeping whether it
    // shows, so the holder it leaves can go.
    QWidget* inNewHolder();
    // The line's text for a report, in the interface language.
    static QString describe(const ArchiveProgress& progress);

private:
    QLabel* text_ = nullptr;
    AppActionButton* cancel_ = nullptr;
    std::optional<ArchiveWatch> shown_;
    int shownId_ = 0;
    int serial_ = 0;
};

} // namespace tallisk
