/*
 * Declares a settings page for the signed-in account and the dialog that changes its password.
 * Both follow one pattern: a public call returns nothing and is paired with a private coroutine
 * that returns a Task, while flags and optional error texts hold what the widgets have to show.
 * The dialog has no tie to the account: it is handed the change as a function and gets only the
 * two password strings to pass on.
 */
#pragma once

// Complete for the inline route() accessor.
#include "app/components/app_dialog_shell.h"

#include "app/settings/settings_scaffold.h"

#include "app/state/model_providers.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>
#include <optional>

class QLabel;

namespace tallisk {

class AppActionButton;
class AppTextController;
class AppTextField;
class StateContainer;

// The name line of the identity card: display name, else username, else e-mail, else
// "Not signed in".
QString accountIdentityName(const ProfileSnapshot& profile, const std::optional<QString>& email);

// The first failing rule of each password field, or none; only shown once submitted.
struct PasswordFieldErrors {
    std::optional<QString> current, next, confirm;
    bool operator==(const PasswordFieldErrors&) const = default;
    // An optional tests true when it holds a value, so even an empty message counts as an error
    // here.
    bool any() const { return current || next || confirm; }
};
PasswordFieldErrors passwordFieldErrors(const QString& current, const QString& next, const QString& confirm);

// Changes the password; closes with true once it changed.
class ChangePasswordDialog : public QObject {
    Q_OBJECT
public:
    using Change = std::function<Task<void>(QString currentPassword, QString newPassword)>;
    // The constructor is private, so outside code gets a dialog through this call. If the change
    // is a capturing lambda coroutine, its captures live in the stored function and not in the
    // task, so that function must outlast the running change.
    static ChangePasswordDialog* open(QWidget* context, Change change);

    // Null once the route has been destroyed, because the member is a QPointer; check it before
    // use.
    AppDialogRoute* route() const { return route_; }
    // The index must be 0, 1 or 2; neither this nor text() checks it.
    AppTextField* field(int index) const { return fields_[index]; }
    AppTextController* text(int index) const { return texts_[index]; }
    bool isSubmitting() const { return submitting_; }
    bool outcomeUnconfirmed() const { return unconfirmed_; }
    std::optional<QString> formError() const { return formError_; }
    void submit();

private:
    ChangePasswordDialog(QWidget* context, Change change);
    // Both strings are taken by value, so the coroutine owns its copies and later edits to the
    // fields don't reach a change under way.
    Task<void> runSubmit(QString current, QString next);
    void sync();

    Change change_;
    QPointer<AppDialogRoute> route_;
    AppTextController* texts_[3] = {};
    AppTextField* fields_[3] = {};
    bool shownClear_[3] = {};
    QLabel* error_ = nullptr;
    QWidget* errorRow_ = nullptr;
    AppActionButton* cancel_ = nullptr;
    AppActionButton* update_ = nullptr;
    AppActionButton* close_ = nullptr;
    bool submitted_ = false;
    bool submitting_ = false;
    bool unconfirmed_ = false;
    std::optional<QString> formError_;
    // Declared last and therefore destroyed first, while the other members still exist.
    TaskScope scope_;
};

// Who is signed in, the profile's name, username and avatar, the password, sign-out and
// deleting the account.
class AccountSettingsPage : public SettingsScaffold {
    Q_OBJECT
public:
    explicit AccountSettingsPage(StateContainer& container, QWidget* parent = nullptr);
    ~AccountSettingsPage() override;

    AppTextController* displayName() const { return displayName_; }
    AppTextController* username() const { return username_; }
    std::optional<QString> displayNameError() const { return displayNameError_; }
    std::optional<QString> usernameError() const { return usernameError_; }
    bool savingDisplayName() const { return savingDisplayName_; }
    bool savingUsername() const { return savingUsername_; }
    bool uploadingAvatar() const { return uploadingAvatar_; }

    void saveDisplayName();
    void saveUsername();
    void pickAndUploadAvatar();
    ChangePasswordDialog* showChangePasswordDialog();
    void confirmSignOut();
    void confirmDeleteAccount();

private:
    void rebuild();
    void syncFromProfile(const ProfileSnapshot& profile);
    QWidget* identityCard(const ProfileSnapshot& profile);
    QWidget* profileCard();
    // The name may be absent, which the type keeps apart from an empty string; runSaveUsername()
    // has no such case.
    Task<void> runSaveDisplayName(std::optional<QString> name);
    Task<void> runSaveUsername(QString name);
    Task<void> runAvatar();
    Task<void> runSignOut();
    Task<void> runDeleteAccount();

    // Held by reference, so the container must outlive the page.
    StateContainer& container_;
    // Neither controller has an initializer here, so the constructor must set both before an
    // accessor is called.
    AppTextController* displayName_;
    AppTextController* username_;
    std::optional<QString> syncedDisplayName_;
    std::optional<QString> syncedUsername_;
    bool uploadingAvatar_ = false;
    bool savingDisplayName_ = false;
    bool savingUsername_ = false;
    std::optional<QString> displayNameError_;
    std::optional<QString> usernameError_;
    TaskScope scope_;
};

} // namespace tallisk
