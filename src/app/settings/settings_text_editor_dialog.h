#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>
#include <optional>

class QWidget;

namespace tallisk {

class AppActionButton;
class AppDialogRoute;
class AppTextField;

// One multi-line text in a dialog. Save awaits onSave with the text: the dialog closes when it
// completes and, when it fails, stays open with the failure's message under the field. The
// dialog itself checks nothing.
class SettingsTextEditorDialog : public QObject {
    Q_OBJECT
public:
    using Save = std::function<Task<void>(QString text)>;

    // Opens it over context's window; it deletes itself when closed.
    static SettingsTextEditorDialog* open(QWidget* context, const QString& title, const QString& initialValue, Save onSave);

    AppDialogRoute* route() const { return route_; }
    AppTextField* field() const { return field_; }
    AppActionButton* saveButton() const { return save_; }
    AppActionButton* cancelButton() const { return cancel_; }
    bool isSaving() const { return saving_; }
    void save();

private:
    SettingsTextEditorDialog(QWidget* context, const QString& title, const QString& initialValue, Save onSave);
    Task<void> runSave(QString text);
    void sync();

    Save onSave_;
    QPointer<AppDialogRoute> route_;
    AppTextField* field_;
    AppActionButton* save_;
    AppActionButton* cancel_;
    bool saving_ = false;
    std::optional<QString> error_;
    TaskScope scope_;
};

} // namespace tallisk
