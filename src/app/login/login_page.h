#pragma once

#include "utils/async/task_scope.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QVBoxLayout;

namespace tallisk {

class AppActionButton;
class AppGlyphButton;
class AppFocusNode;
class AppTextController;
class AppTextField;
class AuthController;
class StateContainer;

// The page of "/login": a QR code that another signed-in device confirms, or an e-mail form
// that signs in or creates an account. It never navigates: the router's redirect replaces it
// once the account is signed in and admitted.
class LoginPage : public QWidget {
    Q_OBJECT
public:
    explicit LoginPage(StateContainer& container, QWidget* parent = nullptr);
    ~LoginPage() override;

    bool qrMode() const { return qrMode_; }
    bool signUpMode() const { return signUp_; }
    void setQrMode(bool qr);
    void setSignUpMode(bool signUp);
    void setConsent(bool accepted);
    void submit();

    // The field errors as they show now (none before the first submit).
    std::optional<QString> emailError() const;
    std::optional<QString> usernameError() const;
    std::optional<QString> inviteCodeError() const;
    std::optional<QString> passwordError() const;

    AppTextController* email() const { return email_; }
    AppTextController* username() const { return username_; }
    AppTextController* password() const { return password_; }
    AppTextController* inviteCode() const { return inviteCode_; }

private:
    void rebuild();
    void refresh();
    void restoreLastLoginAccount();
    void onFieldChanged();
    QWidget* buildModeSwitch();
    QWidget* buildEmailForm();

    StateContainer& container_;
    std::shared_ptr<AuthController> auth_;
    AppTextController* email_;
    AppTextController* username_;
    AppTextController* password_;
    AppTextController* inviteCode_;
    AppFocusNode* emailFocus_;
    AppFocusNode* usernameFocus_;
    AppFocusNode* inviteFocus_;
    AppFocusNode* passwordFocus_;
    bool signUp_ = false;
    bool passwordHidden_ = true;
    bool qrMode_ = true;
    bool submitted_ = false;
    bool consent_ = false;
    bool emailEdited_ = false;
    bool applyingAccount_ = false;

    QVBoxLayout* column_ = nullptr;
    QPointer<QWidget> content_;
    QPointer<AppTextField> emailField_;
    QPointer<AppTextField> usernameField_;
    QPointer<AppTextField> inviteField_;
    QPointer<AppTextField> passwordField_;
    QPointer<QLabel> errorBox_;
    QPointer<AppActionButton> submitButton_;
    QPointer<AppActionButton> toggleButton_;
    QPointer<QCheckBox> consentBox_;
    QPointer<AppGlyphButton> clearButton_;
    TaskScope scope_;
};

} // namespace tallisk
