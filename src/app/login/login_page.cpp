/*
 * Shows the sign-in page as a QR code or an e-mail form and hands checked form input to the auth
 * controller. The text controllers, focus nodes and mode flags belong to the page, not to the
 * fields, so rebuild() can discard the whole content and make it again without losing typed text.
 * It runs on a change of mode, language or password visibility, while refresh() only updates the
 * widgets that exist. Edits go through onFieldChanged() to refresh(); submit() starts a task, and
 * its outcome comes back through the controller's stateChanged signal.
 */
#include "app/login/login_page.h"
#include "platform/outside_text.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_label.h"
#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "app/legal_docs.h"
#include "app/login/app_icon_view.h"
#include "app/login/qr_login_view.h"
#include "app/state/auth/auth_providers.h"
#include "services/auth/auth_controller.h"
#include "services/auth/last_login_account_store.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/open_url.h"
#include "utils/state/state_container.h"

#include <QtCore/QRegularExpression>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

constexpr int kColumnWidth = 340;
// Shared by the blocks above and below the QR view; equal heights keep the view in the vertical
// middle of the content.
constexpr int kQrBlockHeight = 112;

// Input formatter that keeps ASCII letters and digits and stops at 8 of them, so "ab-cd 12?34xyz"
// becomes "abcd1234". Case is left as typed; inviteCodeError() and submit() upper-case the text
// themselves.
QString inviteFilter(const QString&, const QString& edited)
{
    QString out;
    for (QChar ch : edited) {
        if (out.size() >= 8)
            break;
        if ((ch >= u'a' && ch <= u'z') || (ch >= u'A' && ch <= u'Z') || (ch >= u'0' && ch <= u'9'))
            out += ch;
    }
    return out;
}

} // namespace

LoginPage::LoginPage(StateContainer& container, QWidget* parent)
    : QWidget(parent), container_(container), auth_(container.read(authControllerProvider)),
      email_(new AppTextController({}, this)), username_(new AppTextController({}, this)),
      password_(new AppTextController({}, this)), inviteCode_(new AppTextController({}, this)),
      emailFocus_(new AppFocusNode(this)), usernameFocus_(new AppFocusNode(this)), inviteFocus_(new AppFocusNode(this)),
      passwordFocus_(new AppFocusNode(this))
{
    setObjectName(QStringLiteral("loginPage"));
    fillBackground(this, Qt::white);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The scroll area keeps the whole form reachable when the window is shorter than the content.
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);
    auto* canvas = new QWidget;
    fillBackground(canvas, Qt::white);
    scroll->setWidget(canvas);
    auto* centre = new QHBoxLayout(canvas);
    centre->setAlignment(Qt::AlignCenter);
    auto* holder = new QWidget;
    holder->setFixedWidth(kColumnWidth);
    centre->addWidget(holder, 0, Qt::AlignCenter);
    column_ = new QVBoxLayout(holder);
    column_->setContentsMargins(0, 24, 0, 24);

    // The remembered account, now when the store is open, else once it is.
    if (std::optional<QString> account = LastLoginAccountStore::instance().read())
        email_->setText(*account);
    else
        QMetaObject::invokeMethod(this, [this] { restoreLastLoginAccount(); }, Qt::QueuedConnection);

    // The signals are connected after the remembered account has been filled in above, so that
    // setText() neither counts as an edit nor calls refresh() before any content exists.
    connect(auth_.get(), &AuthController::stateChanged, this, [this] { refresh(); });
    for (AppTextController* c : {email_, username_, password_, inviteCode_})
        connect(c, &AppTextController::textChanged, this, [this] { onFieldChanged(); });
    // emailEdited_ tells a late restoreLastLoginAccount() to leave the field alone.
    // applyingAccount_ is up while the page itself writes the account, so that write is not taken
    // for an edit.
    connect(email_, &AppTextController::textChanged, this, [this] {
        if (!applyingAccount_)
            emailEdited_ = true;
    });
    // Most texts are looked up with I() while the widgets are being built, so a new language needs
    // new widgets.
    watchI18n(this, [this] { rebuild(); });
    rebuild();
}

LoginPage::~LoginPage() = default;

// Runs from the event loop when the constructor found no account to read. Whatever happened to the
// field in the meantime wins: text already there is kept, and an address that was typed and then
// deleted is not replaced either, because emailEdited_ stays true.
void LoginPage::restoreLastLoginAccount()
{
    LastLoginAccountStore::instance().ensureInitialized();
    if (emailEdited_ || !email_->text().isEmpty())
        return;
    if (std::optional<QString> account = LastLoginAccountStore::instance().read()) {
        applyingAccount_ = true;
        email_->setText(*account);
        applyingAccount_ = false;
        refresh();
    }
}

// The error is cleared before the comparison, so asking for the current mode again still removes
// it. submitted_ is left as it is, unlike in setSignUpMode(), so field errors shown before a visit
// to QR mode show again on return.
void LoginPage::setQrMode(bool qr)
{
    auth_->clearError();
    if (qr == qrMode_)
        return;
    qrMode_ = qr;
    rebuild();
}

// Resetting submitted_ makes the other form open without field errors, while the typed values stay
// in their controllers. There is no early return for an unchanged mode: the call then still hides
// the errors and rebuilds.
void LoginPage::setSignUpMode(bool signUp)
{
    signUp_ = signUp;
    submitted_ = false;
    auth_->clearError();
    rebuild();
}

// consent_ is what submit() checks; the box only displays it and exists in the sign-up form alone.
// The choice therefore outlasts rebuilds and can be set while no box is there.
void LoginPage::setConsent(bool accepted)
{
    consent_ = accepted;
    if (consentBox_ && consentBox_->isChecked() != accepted)
        consentBox_->setChecked(accepted);
}

std::optional<QString> LoginPage::emailError() const
{
    if (!submitted_)
        return std::nullopt;
    const QString v = email_->text().trimmed();
    if (v.isEmpty())
        return I(QStringLiteral("Enter your email"));
    if (!v.contains(u'@'))
        return I(QStringLiteral("Invalid email address"));
    return std::nullopt;
}

// Always empty outside sign-up, where the field does not exist and must not block submit(). The
// rule is tested on a lower-cased copy, so "Abc_1" passes as "abc_1".
std::optional<QString> LoginPage::usernameError() const
{
    if (!submitted_ || !signUp_)
        return std::nullopt;
    // $ would also match before a final line break, but the text has been trimmed by then. Static,
    // so the pattern is set up once.
    static const QRegularExpression rule(QStringLiteral("^[a-z0-9_]{3,30}$"));
    const QString v = username_->text().trimmed().toLower();
    if (v.isEmpty())
        return I(QStringLiteral("Enter your username"));
    if (!rule.match(v).hasMatch())
        return I(QStringLiteral("Invalid username"));
    return std::nullopt;
}

// Accepts either case by testing an upper-cased copy: "abcd1234" passes, "ABCD123" fails with 7
// characters. submit() trims and upper-cases in the same way, so the value sent is the value
// checked; change both together.
std::optional<QString> LoginPage::inviteCodeError() const
{
    if (!submitted_ || !signUp_)
        return std::nullopt;
    static const QRegularExpression rule(QStringLiteral("^[A-Z0-9]{8}$"));
    const QString v = inviteCode_->text().trimmed().toUpper();
    if (v.isEmpty())
        return I(QStringLiteral("Enter your invite code"));
    if (!rule.match(v).hasMatch())
        return I(QStringLiteral("Invite codes contain 8 letters or digits"));
    return std::nullopt;
}

// Not trimmed, since spaces may be part of a password: six spaces are a valid entry. The minimum
// length applies to sign-up only, so signing in with a shorter password is still possible.
std::optional<QString> LoginPage::passwordError() const
{
    if (!submitted_)
        return std::nullopt;
    const QString v = password_->text();
    if (v.isEmpty())
        return I(QStringLiteral("Enter your password"));
    if (signUp_ && v.size() < 6)
        return I(QStringLiteral("Password must be at least 6 characters"));
    return std::nullopt;
}

// The busy check comes first so that a second press or Enter starts no second request. submitted_
// has to be set before the error methods are asked, because they report nothing until then, and
// refresh() makes their texts visible. Consent is asked for last, once the fields themselves are
// in order.
void LoginPage::submit()
{
    if (auth_->state().isBusy)
        return;
    submitted_ = true;
    refresh();
    if (emailError() || usernameError() || inviteCodeError() || passwordError())
        return;
    if (signUp_ && !consent_) {
        AppToast::info(this, I(QStringLiteral("Please read and accept the Terms of Service and Privacy Policy first")));
        return;
    }
    // The tasks work on copies taken now, not on the page: the fields may be edited or rebuilt
    // while a request runs, and the shared pointer keeps the controller alive for it.
    std::shared_ptr<AuthController> auth = auth_;
    const QString email = email_->text().trimmed();
    const QString password = password_->text();
    if (signUp_) {
        const QString invite = inviteCode_->text().trimmed().toUpper();
        const QString username = username_->text().trimmed();
        // A coroutine lambda reads its captures from the closure object, so the closure must live
        // until the task ends. It is passed to spawn() uncalled for that reason; calling it here
        // would leave the coroutine with captures that are gone.
        scope_.spawn([auth, email, invite, password, username]() -> Task<void> {
            try {
                co_await auth->signUp(email, invite, password, username);
            } catch (...) {
                // The controller shows its own error text.
            }
        }, "sign-up");
    } else {
        scope_.spawn([auth, email, password]() -> Task<void> {
            try {
                co_await auth->signIn(email, password);
            } catch (...) {
            }
        }, "sign-in");
    }
}

// An error from the last attempt no longer fits once a field changes. refresh() runs in either
// case, because the field errors and the clear button depend on the text as well.
void LoginPage::onFieldChanged()
{
    if (auth_->state().error)
        auth_->clearError();
    refresh();
}

// Copies the controller's state and the current field errors into the widgets. Every pointer is
// tested, as QR mode has none of these widgets and the sign-in form has no username or invite
// field. It replaces no widget, so it can run on each keystroke without disturbing the field being
// typed in.
void LoginPage::refresh()
{
    const AuthUiState& s = auth_->state();
    const std::pair<AppTextField*, std::optional<QString>> fields[] = {
        {emailField_, emailError()},
        {usernameField_, usernameError()},
        {inviteField_, inviteCodeError()},
        {passwordField_, passwordError()},
    };
    for (const auto& [field, error] : fields) {
        if (field) {
            field->setErrorText(error);
            field->setFieldEnabled(!s.isBusy);
        }
    }
    // Text made only of spaces counts as empty here, as it does in emailError().
    if (clearButton_)
        clearButton_->setVisible(!email_->text().trimmed().isEmpty());
    if (errorBox_) {
        errorBox_->setVisible(s.error.has_value());
        setPlainText(errorBox_, s.error.value_or(QString()));
    }
    if (submitButton_)
        submitButton_->setLoading(s.isBusy);
    if (toggleButton_)
        toggleButton_->setEnabled(!s.isBusy);
}

// Replaces everything in column_ according to qrMode_, signUp_ and passwordHidden_. The closing
// refresh() is required: new widgets start without error texts, busy state or the right visibility
// of the clear button.
void LoginPage::rebuild()
{
    // Out of the page now, deleted later: the press that rebuilds may come from inside it.
    if (content_) {
        content_->hide();
        // Leaving the parent also takes the old widget out of column_, so old and new content are
        // not laid out together.
        content_->setParent(nullptr);
        content_->deleteLater();
    }
    content_ = new QWidget;
    auto* col = new QVBoxLayout(content_);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    if (qrMode_) {
        auto* header = new QWidget;
        header->setFixedHeight(kQrBlockHeight);
        auto* h = new QVBoxLayout(header);
        h->setContentsMargins(0, 0, 0, 12);
        h->setSpacing(12);
        h->addStretch();
        h->addWidget(new AppIconView(48), 0, Qt::AlignHCenter);
        QLabel* title = appLabel(I(QStringLiteral("Scan to sign in to {appName}"), {{QStringLiteral("appName"), QStringLiteral("Tallisk")}}),
                                 16, AppColors::color(AppColors::ink), QFont::DemiBold);
        title->setAlignment(Qt::AlignCenter);
        h->addWidget(title, 0, Qt::AlignHCenter);
        col->addWidget(header);
        col->addWidget(new QrLoginView(container_), 0, Qt::AlignHCenter);
        auto* footer = new QWidget;
        footer->setFixedHeight(kQrBlockHeight);
        auto* fl = new QVBoxLayout(footer);
        fl->setContentsMargins(0, 12, 0, 0);
        fl->addWidget(buildModeSwitch(), 0, Qt::AlignHCenter | Qt::AlignTop);
        fl->addStretch();
        col->addWidget(footer);
        // The old form still exists until its deferred deletion, so the QPointers have not become
        // null by themselves. Without these resets the refresh() below would keep updating the
        // removed widgets.
        emailField_ = usernameField_ = inviteField_ = passwordField_ = nullptr;
        errorBox_ = nullptr;
        submitButton_ = toggleButton_ = nullptr;
        consentBox_ = nullptr;
        clearButton_ = nullptr;
    } else {
        col->addWidget(new AppIconView(48), 0, Qt::AlignHCenter);
        col->addSpacing(20);
        col->addWidget(buildEmailForm());
        col->addSpacing(12);
        col->addWidget(buildModeSwitch(), 0, Qt::AlignHCenter);
    }
    column_->addWidget(content_);
    content_->show();
    refresh();
    // Lays the column out now rather than on a later event, so positions are up to date when
    // rebuild() returns.
    column_->activate();
}

// The label is chosen once from qrMode_. It stays right because setQrMode() rebuilds the page, and
// this button with it, on each change.
QWidget* LoginPage::buildModeSwitch()
{
    auto* b = new AppActionButton(qrMode_ ? I(QStringLiteral("Sign in with email instead"))
                                          : I(QStringLiteral("Sign in with a QR code instead")),
                                  AppActionKind::text);
    b->setObjectName(QStringLiteral("modeSwitch"));
    b->setIcon(AppGlyph::swap);
    // Keeps the button out of the Tab order and leaves the focus in a field when it is clicked.
    b->setFocusPolicy(Qt::NoFocus);
    b->onPressed([this] { setQrMode(!qrMode_); });
    return b;
}

// Makes the form for the current signUp_ value and returns it without a parent; rebuild() adds it
// to the layout. Each field is bound to a controller owned by the page, which is how its text
// reappears after a rebuild. Pointers to widgets this variant lacks are set to null so that
// refresh() skips them.
QWidget* LoginPage::buildEmailForm()
{
    auto* form = new AppFormFocusScope;
    form->setObjectName(QStringLiteral("emailForm"));
    auto* col = new QVBoxLayout(form);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);

    AppTextFieldOptions email;
    email.controller = email_;
    email.focusNode = emailFocus_;
    email.label = I(QStringLiteral("Email"));
    email.labelIcon = AppGlyph::mail;
    email.hint = QStringLiteral("name@example.com");
    email.keyboardType = AppKeyboardType::emailAddress;
    email.textInputAction = AppTextInputAction::next;
    email.autofillHints = {QStringLiteral("email")};
    emailField_ = new AppTextField(email);
    emailField_->setObjectName(QStringLiteral("emailField"));
    clearButton_ = new AppGlyphButton(AppGlyph::clear, 14, AppColors::color(AppColors::muted));
    clearButton_->setObjectName(QStringLiteral("clearEmail"));
    connect(clearButton_, &QAbstractButton::clicked, this, [this] {
        email_->setText(QString());
        // Set explicitly so that a restore still waiting in the event loop cannot refill the
        // field, even if clearing it brought no textChanged. Emptying the store as well keeps the
        // address from returning at the next start.
        emailEdited_ = true;
        LastLoginAccountStore::instance().clear();
    });
    emailField_->setTrailing(clearButton_);
    col->addWidget(emailField_);

    if (signUp_) {
        AppTextFieldOptions user;
        user.controller = username_;
        user.focusNode = usernameFocus_;
        user.label = I(QStringLiteral("Username"));
        user.labelIcon = AppGlyph::atSign;
        user.help = I(QStringLiteral("3-30 characters: lowercase letters, digits, or underscores"));
        user.hint = I(QStringLiteral("your_name"));
        user.textInputAction = AppTextInputAction::next;
        usernameField_ = new AppTextField(user);
        usernameField_->setObjectName(QStringLiteral("usernameField"));
        col->addWidget(usernameField_);

        AppTextFieldOptions invite;
        invite.controller = inviteCode_;
        invite.focusNode = inviteFocus_;
        invite.label = I(QStringLiteral("Invite code"));
        invite.labelIcon = AppGlyph::key;
        invite.help = I(QStringLiteral("8 characters; ask a friend for one"));
        invite.hint = QStringLiteral("A1B2C3D4");
        invite.textInputAction = AppTextInputAction::next;
        invite.inputFormatters = {inviteFilter};
        inviteField_ = new AppTextField(invite);
        inviteField_->setObjectName(QStringLiteral("inviteField"));
        col->addWidget(inviteField_);
    } else {
        // When the form changes from sign-up to sign-in, the old fields are still waiting for
        // deletion, so their pointers must be reset by hand.
        usernameField_ = inviteField_ = nullptr;
    }

    AppTextFieldOptions pass;
    pass.controller = password_;
    pass.focusNode = passwordFocus_;
    pass.label = I(QStringLiteral("Password"));
    pass.labelIcon = AppGlyph::lock;
    pass.hint = signUp_ ? I(QStringLiteral("At least 6 characters")) : I(QStringLiteral("Enter your password"));
    pass.obscureText = passwordHidden_;
    pass.autofillHints = {QStringLiteral("password")};
    pass.textInputAction = AppTextInputAction::done;
    passwordField_ = new AppTextField(pass);
    passwordField_->setObjectName(QStringLiteral("passwordField"));
    auto* eye = new AppGlyphButton(passwordHidden_ ? AppGlyph::eye : AppGlyph::eyeOff, 16, AppColors::color(AppColors::muted));
    eye->setObjectName(QStringLiteral("togglePassword"));
    // The obscured state and the glyph are given to the widgets when they are made, so showing or
    // hiding the password takes a rebuild.
    connect(eye, &QAbstractButton::clicked, this, [this] {
        passwordHidden_ = !passwordHidden_;
        rebuild();
    });
    passwordField_->setTrailing(eye);
    // Goes through the same submit() as the button, so the busy check and the field rules hold for
    // both.
    connect(passwordField_, &AppTextField::submitted, this, [this] { submit(); });
    col->addWidget(passwordField_);

    errorBox_ = appLabel(QString(), 13, AppColors::color(AppColors::danger));
    errorBox_->setObjectName(QStringLiteral("authError"));
    errorBox_->setWordWrap(true);
    errorBox_->setContentsMargins(10, 8, 10, 8);
    // Without this the label would not paint the Window colour set in the palette below.
    errorBox_->setAutoFillBackground(true);
    {
        QPalette pal = errorBox_->palette();
        pal.setColor(QPalette::Window, AppColors::color(AppColors::danger, 0.08));
        errorBox_->setPalette(pal);
    }
    col->addWidget(errorBox_);

    if (signUp_) {
        auto* row = new QWidget;
        auto* rl = new QHBoxLayout(row);
        rl->setContentsMargins(0, 0, 0, 0);
        consentBox_ = new QCheckBox;
        consentBox_->setObjectName(QStringLiteral("consent"));
        // Set before the signal is connected, so restoring the earlier choice does not run the
        // handler.
        consentBox_->setChecked(consent_);
        connect(consentBox_, &QCheckBox::toggled, this, [this](bool on) { consent_ = on; });
        rl->addWidget(consentBox_, 0, Qt::AlignTop);
        // A document is drawn as a link only where the build names a site that serves it.
        const auto title = [](LegalDoc doc, const char* key) {
            // The label below shows rich text, so the title is escaped and a "<" or "&" in a
            // translation appears as written.
            const QString quoted = QStringLiteral("“%1”").arg(localizedTitle(doc).toHtmlEscaped());
            if (legalDocUrl(doc).isEmpty())
                return quoted;
            // The href holds the key "terms" or "privacy", not the address; linkActivated passes
            // it back and the handler looks up the document. Both values go into one arg() call,
            // so a "%1" inside a title would not be replaced in turn.
            return QStringLiteral("<a href=\"%1\" style=\"color:#3B82F6;text-decoration:none\">%2</a>").arg(QLatin1String(key), quoted);
        };
        auto* text = appLabel(IComposed([title]() -> QString {
                                  return I(QStringLiteral("I have read and accept ")).toHtmlEscaped() + title(LegalDoc::terms, "terms")
                                      + I(QStringLiteral(" and ")).toHtmlEscaped() + title(LegalDoc::privacy, "privacy");
                              }),
                              12, AppColors::color(AppColors::slate));
        text->setTextFormat(Qt::RichText);
        text->setWordWrap(true);
        connect(text, &QLabel::linkActivated, this, [this](const QString& which) {
            // Empty when the build names no publisher site: the link then opens nothing.
            const QUrl url = legalDocUrl(which == QLatin1String("terms") ? LegalDoc::terms : LegalDoc::privacy);
            if (url.isEmpty())
                return;
            // Takes the address by value and nothing of the page. If opening the browser throws,
            // the page just stays as it is.
            scope_.spawn([url]() -> Task<void> {
                try {
                    co_await openUrlInSystemBrowser(url);
                } catch (...) {
                }
            }, "legal link");
        });
        rl->addWidget(text, 1);
        col->addWidget(row);
    } else {
        consentBox_ = nullptr;
    }

    submitButton_ = new AppActionButton(signUp_ ? I(QStringLiteral("Create account")) : I(QStringLiteral("Sign in")),
                                        AppActionKind::primary);
    submitButton_->setObjectName(QStringLiteral("submit"));
    // Unlike the two text buttons, this one can be reached with Tab, so the form can be completed
    // from the keyboard.
    submitButton_->setFocusPolicy(Qt::StrongFocus);
    submitButton_->onPressed([this] { submit(); });
    submitButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    col->addWidget(submitButton_);

    toggleButton_ = new AppActionButton(signUp_ ? I(QStringLiteral("Already have an account? Sign in"))
                                                : I(QStringLiteral("No account yet? Sign up")),
                                        AppActionKind::text);
    toggleButton_->setObjectName(QStringLiteral("signUpToggle"));
    toggleButton_->setFocusPolicy(Qt::NoFocus);
    toggleButton_->onPressed([this] { setSignUpMode(!signUp_); });
    col->addWidget(toggleButton_, 0, Qt::AlignHCenter);
    return form;
}

} // namespace tallisk
