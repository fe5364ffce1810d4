#pragma once

#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

class QWidget;

namespace tallisk {

class AppDialogRoute;

struct ChoiceSheetRow {
    QString value;
    QString title;
    QString subtitle; // empty: one line
};

// A modal list over the window: tapping a row closes it with that row's value; a click outside,
// Escape or the window going away closes it with nothing.
struct ChoiceSheet {
    struct Options {
        QString title;
        QString subtitle{};
        QList<ChoiceSheetRow> rows{};
        QString emptyText{};
        QString cancelLabel{}; // empty: no cancel action
        int width = 420;
        int listMaxHeight = 360;
    };
    static AppDialogRoute* open(QWidget* context, const Options& options);
    // The list follows what it shows, while open.
    static void setRows(AppDialogRoute* route, const QList<ChoiceSheetRow>& rows);
    static Task<std::optional<QString>> result(AppDialogRoute* route);
    static Task<std::optional<QString>> show(QWidget* context, QString title, QList<ChoiceSheetRow> rows, QString emptyText);
};

} // namespace tallisk
