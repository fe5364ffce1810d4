#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>
#include <QtCore/QVariant>

#include <optional>

class QFileDialog;
class QWidget;

class QWidget;

namespace tallisk {

class AppDialogRoute;

struct ConfirmResult {
    bool confirmed = false;
    bool checked = false;
    bool operator==(const ConfirmResult&) const = default;
};

// What closing the main window should do; only these two are asked here.
enum class CloseBehavior { ask, minimizeToTray, quit };

struct CloseWindowChoice {
    CloseBehavior behavior = CloseBehavior::quit;
    bool remember = false;
    bool operator==(const CloseWindowChoice&) const = default;
};

// Asks for one line of text; the result is trimmed, nothing when cancelled or dismissed.
struct AppTextInputDialogOptions {
    QString cancelLabel = QStringLiteral("Cancel");
    QString confirmLabel = QStringLiteral("OK");
    std::optional<QString> hintText{};
    QString initialText{};
};

struct AppConfirmDialogOptions {
    std::optional<QString> detail{};
    QString cancelLabel = QStringLiteral("Cancel");
    bool destructive = false;
    std::optional<QString> checkboxLabel{}; // only through open()
};

class AppTextInputDialog {
public:
    using Options = AppTextInputDialogOptions;
    static AppDialogRoute* open(QWidget* context, const QString& message, const QString& title, Options options = {});
    static Task<std::optional<QString>> show(QWidget* context, QString message, QString title, Options options = {});
};

class AppConfirmDialog {
public:
    using Options = AppConfirmDialogOptions;
    static AppDialogRoute* open(QWidget* context, const QString& confirmLabel, const QString& title, Options options = {});
    static Task<std::optional<ConfirmResult>> show(QWidget* context, QString confirmLabel, QString title,
                                                   Options options = {});
    // Awaits a route opened with open().
    static Task<std::optional<ConfirmResult>> result(AppDialogRoute* route);
};

// The value a dialog route closes with; an invalid one when it is dismissed or goes with its window.
Task<QVariant> appDialogResult(AppDialogRoute* route);

// The toolkit's file chooser, reading in the interface language: its own words come from the
// toolkit's translations, and the kinds and dates of its list from our catalog and the interface
// language's locale, where the toolkit would leave them English and in the system's locale. Every file chooser of the application is made here.
// A filter is a catalog text whole, patterns in a placeholder ("Images ({patterns})"), so that it is
// set again in the language of each change while the chooser is open.
QFileDialog* newFileDialog(QWidget* parent, const QString& caption, const QString& directory = QString(), const QString& filter = QString());
void setFileDialogNameFilters(QFileDialog* dialog, const QStringList& filters);

class CloseWindowDialog {
public:
    // Without a tray icon to go to, the choice minimises the window and says so. Prompts that
    // wait unsent in queues are named, so a quit does not pass for having sent them.
    static AppDialogRoute* open(QWidget* context, bool toTray = true, int waitingPrompts = 0);
    static Task<std::optional<CloseWindowChoice>> show(QWidget* context, bool toTray = true, int waitingPrompts = 0);
};

} // namespace tallisk
