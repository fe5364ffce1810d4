/*
 * Shows the signed-in account and carries out its changes: names, picture, password, sign-out and
 * deletion. The page draws itself from the profile and user providers, and its name and picture
 * coroutines report back by setting page fields, invalidating the profile provider and scheduling
 * a rebuild, so stored values come in again through the profile. Busy flags are raised before the
 * slow work and lowered after it, and rebuild() reads them. The password dialog is an object of
 * its own that keeps its state in a few flags; sync() turns those into visible fields and buttons
 * and has to follow each change to them.
 */
#include "app/settings/account_settings_page.h"
#include "app/components/account_overlays.h"

#include "utils/image/image_decode.h"
#include "app/coding/cc_coding_providers.h"
#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "app/photo_picker.h"
#include "app/settings/settings_group.h"
#include "app/settings/settings_profile_widgets.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_status.h"
#include "app/settings/settings_typography.h"
#include "app/state/auth/auth_providers.h"
#include "platform/private_temp_folder.h"
#include "services/auth/account_exceptions.h"
#include "services/auth/account_repository.h"
#include "services/auth/auth_controller.h"
#include "services/auth/current_user_id_cache.h"
#include "utils/async/future.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"
#include "utils/async/on_worker.h"
#include "utils/shown_failure.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QUuid>
#include <QtGui/QImage>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

QString accountErrorText(const std::exception_ptr& e)
{
    return shownFailureText(e);
}

// An account refusal's own message, anything else as "Save failed: {error}".
QString fieldFailure(const std::exception_ptr& e)
{
    // Rethrowing is the way to sort a stored exception by type. The empty general handler lets
    // everything else fall through to the generic message.
    try {
        std::rethrow_exception(e);
    } catch (const AccountException& a) {
        return a.message;
    } catch (...) {
    }
    return I(QStringLiteral("Save failed: {error}"), {{QStringLiteral("error"), accountErrorText(e)}});
}

// Gives no value when there is no user, when the user is not an object, or when its email is
// missing or not a string. The identity card then leaves out the email line.
std::optional<QString> emailOf(StateContainer& c)
{
    const std::optional<Json>& user = c.read(currentUserProvider).value();
    if (!user || !user->is_object())
        return std::nullopt;
    const auto it = user->find("email");
    if (it == user->end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// Makes a missing value and an empty one look alike, so saveUsername sees an empty field with no
// stored username as unchanged.
QString orEmpty(const std::optional<QString>& s)
{
    return s ? *s : QString();
}

// The picked image within 1024 x 1024 as a JPEG of quality 85 in the private folder, made on a
// worker; the file as it is when it does not decode (the upload then says what is wrong).
constexpr qint64 kMaxAvatarSourceBytes = 64 * 1024 * 1024;

// Returns the path it was given at each failure, so the caller must compare the result with the
// original before deleting it. It runs on a worker and touches no widget or page state.
QString scaledAvatarFile(const QString& path, const QString& folder)
{
    // Decoded at the stored size: a phone photo never exists at its own.
    const QImage image = decodeRasterFile(path, kMaxAvatarSourceBytes, ImageBudget{QSize(1024, 1024)}, true);
    if (image.isNull())
        return path;
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    // JPEG has no transparency, so the image is brought to plain RGB before it is encoded.
    if (!buffer.open(QIODevice::WriteOnly) || !image.convertToFormat(QImage::Format_RGB888).save(&buffer, "JPEG", 85))
        return path;
    // A fresh UUID in each name keeps two uploads from writing to the same file.
    const QString out = QDir(folder).filePath(QStringLiteral("tallisk_avatar_") + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".jpg"));
    // The write reports a problem as text; an empty string means the file is in place.
    if (!writePrivateFile(out, jpeg).isEmpty())
        return path;
    return out;
}

} // namespace

// The first value that is neither missing nor empty wins: display name, then username, then email.
// With a display name of "" and a username of "ann" the card shows "ann".
QString accountIdentityName(const ProfileSnapshot& profile, const std::optional<QString>& email)
{
    if (profile.displayName && !profile.displayName->isEmpty())
        return *profile.displayName;
    if (profile.username && !profile.username->isEmpty())
        return *profile.username;
    if (email && !email->isEmpty())
        return *email;
    return I(QStringLiteral("Not signed in"));
}

PasswordFieldErrors passwordFieldErrors(const QString& current, const QString& next, const QString& confirm)
{
    // Each field gets at most one message, and the three are judged separately. For the new
    // password the order is empty, too short, same as current: if both are "abc", the message is
    // about length. Four emoji take eight UTF-16 units but count as four characters, so they are
    // too short.
    PasswordFieldErrors e;
    if (current.isEmpty())
        e.current = I(QStringLiteral("Enter your current password."));
    // Counted in code points: a character outside the basic plane is one character.
    if (next.isEmpty())
        e.next = I(QStringLiteral("Enter a new password."));
    else if (next.toUcs4().size() < 8)
        e.next = I(QStringLiteral("New password must be at least {count} characters."), {{QStringLiteral("count"), QStringLiteral("8")}});
    else if (next == current)
        e.next = I(QStringLiteral("New password must differ from the current password."));
    // Compared with the new password even if that one was refused, so both fields can show a
    // message at once.
    if (confirm.isEmpty())
        e.confirm = I(QStringLiteral("Re-enter the new password."));
    else if (confirm != next)
        e.confirm = I(QStringLiteral("The new passwords do not match."));
    return e;
}

// ---- change password ----

ChangePasswordDialog* ChangePasswordDialog::open(QWidget* context, Change change)
{
    // The caller does not own the result: the constructor makes the dialog a child of its route.
    return new ChangePasswordDialog(context, std::move(change));
}

ChangePasswordDialog::ChangePasswordDialog(QWidget* context, Change change) : change_(std::move(change))
{
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    const QString labels[] = {I(QStringLiteral("Current Password")), I(QStringLiteral("New Password")), I(QStringLiteral("Confirm New Password"))};
    const char* const hints[] = {"password", "newPassword", "newPassword"};
    for (int i = 0; i < 3; ++i) {
        // The controllers belong to this object and not to the fields, so sync() and submit() read
        // the typed text from them.
        texts_[i] = new AppTextController(QString(), this);
        AppTextFieldOptions o;
        o.controller = texts_[i];
        o.label = labels[i];
        if (i == 1)
            o.help = I(QStringLiteral("At least {count} characters; stricter rules are enforced by the server."), {{QStringLiteral("count"), QStringLiteral("8")}});
        o.obscureText = true;
        o.autofillHints = {QString::fromLatin1(hints[i])};
        // The first two fields offer "next" on the keyboard and the last one "done", matching the
        // submit connection made for the last field below.
        o.textInputAction = i < 2 ? AppTextInputAction::next : AppTextInputAction::done;
        fields_[i] = new AppTextField(o, body);
        fields_[i]->setObjectName(QStringLiteral("passwordField%1").arg(i));
        neverKeepTypedText(fields_[i]); // shown in clear on request, and never written down
        auto* eye = new AppGlyphButton(AppGlyph::eye, 18, QColor::fromRgba(0xFF64748B));
        eye->setObjectName(QStringLiteral("passwordEye%1").arg(i));
        // The index and the button are captured by value, because both are locals of this loop
        // turn. Each field has its own flag, so showing one password leaves the other two hidden.
        connect(eye, &QAbstractButton::clicked, this, [this, i, eye] {
            shownClear_[i] = !shownClear_[i];
            eye->setGlyph(shownClear_[i] ? AppGlyph::eyeOff : AppGlyph::eye);
            if (auto* line = qobject_cast<QLineEdit*>(fields_[i]->input()))
                line->setEchoMode(shownClear_[i] ? QLineEdit::Normal : QLineEdit::Password);
        });
        fields_[i]->setTrailing(eye);
        // An edit makes the last server message out of date, so it is dropped, and sync() checks
        // all three fields again: a change to the new password can also settle the mismatch under
        // the confirmation.
        connect(fields_[i], &AppTextField::changed, this, [this] {
            formError_.reset();
            sync();
        });
        if (i == 2)
            connect(fields_[i], &AppTextField::submitted, this, [this] { submit(); });
        column->addWidget(fields_[i]);
    }
    errorRow_ = new QWidget(body);
    auto* errorLine = new QHBoxLayout(errorRow_);
    errorLine->setContentsMargins(0, 0, 0, 0);
    errorLine->addWidget(new AppGlyphView(AppGlyph::errorCircle, 16, QColor::fromRgba(0xFFEF4444), errorRow_), 0, Qt::AlignTop);
    error_ = new QLabel(errorRow_);
    error_->setTextFormat(Qt::PlainText);
    error_->setObjectName(QStringLiteral("passwordFormError"));
    error_->setWordWrap(true);
    QPalette pal = error_->palette();
    pal.setColor(QPalette::WindowText, QColor::fromRgba(0xFFEF4444));
    error_->setPalette(pal);
    errorLine->addWidget(error_, 1);
    column->addWidget(errorRow_);

    cancel_ = new AppActionButton(I(QStringLiteral("Cancel")), AppActionKind::secondary);
    cancel_->setObjectName(QStringLiteral("passwordCancel"));
    update_ = new AppActionButton(I(QStringLiteral("Update Password")), AppActionKind::primary);
    update_->setObjectName(QStringLiteral("passwordUpdate"));
    close_ = new AppActionButton(I(QStringLiteral("Close")), AppActionKind::primary);
    close_->setObjectName(QStringLiteral("passwordClose"));
    AppDialogShell::Options so;
    so.title = I(QStringLiteral("Change Password"));
    so.body = body;
    so.actions = {cancel_, update_, close_};
    route_ = new AppDialogRoute(context->window(), new AppDialogShell(so));
    // From here Qt deletes this object together with the route, and the text controllers with it.
    setParent(route_);
    // Does nothing while a request is running, so Cancel cannot suggest that a password change
    // already sent was stopped.
    cancel_->onPressed([this] {
        if (route_ && !submitting_)
            route_->close();
    });
    // Needs no check for a running request, because sync() shows this button only once the outcome
    // is known to be unconfirmed.
    close_->onPressed([this] {
        if (route_)
            route_->close();
    });
    update_->onPressed([this] { submit(); });
    // Runs before the route is shown, so the empty error row and the Close button are hidden from
    // the start.
    sync();
    route_->show();
    fields_[0]->focusInput();
}

// Redraws everything from the flags. While editing, Cancel and Update are enabled. While
// submitting, both stay visible but disabled, and Update shows its loading state. With an
// unconfirmed outcome the fields are locked and Close is the only button left.
void ChangePasswordDialog::sync()
{
    const PasswordFieldErrors e = passwordFieldErrors(texts_[0]->text(), texts_[1]->text(), texts_[2]->text());
    const std::optional<QString> errors[] = {e.current, e.next, e.confirm};
    for (int i = 0; i < 3; ++i) {
        // Messages stay hidden until the first attempt to submit, so a dialog just opened does not
        // complain about empty fields. After that they follow the typing.
        fields_[i]->setErrorText(submitted_ ? errors[i] : std::nullopt);
        fields_[i]->setFieldEnabled(!submitting_ && !unconfirmed_);
    }
    errorRow_->setVisible(formError_.has_value());
    error_->setText(formError_.value_or(QString()));
    cancel_->setVisible(!unconfirmed_);
    update_->setVisible(!unconfirmed_);
    close_->setVisible(unconfirmed_);
    cancel_->setEnabled(!submitting_);
    update_->setEnabled(!submitting_);
    update_->setLoading(submitting_);
    update_->setText(submitting_ ? I(QStringLiteral("Updating")) : I(QStringLiteral("Update Password")));
}

void ChangePasswordDialog::submit()
{
    // Both the button and Enter in the last field lead here, so the guard against a second request
    // sits in this method.
    if (submitting_ || unconfirmed_)
        return;
    // Set before the check, because sync() shows field messages only when it is true.
    submitted_ = true;
    if (passwordFieldErrors(texts_[0]->text(), texts_[1]->text(), texts_[2]->text()).any()) {
        sync();
        return;
    }
    // Raised before the coroutine is spawned, so another submit that arrives before it starts is
    // already turned away.
    submitting_ = true;
    formError_.reset();
    sync();
    // The texts are copied now, so the request carries the values that were just checked.
    scope_.spawn([this, current = texts_[0]->text(), next = texts_[1]->text()] { return runSubmit(current, next); }, "change password");
}

// Both passwords are taken by value: they live in the coroutine frame and do not depend on the
// lambda that started it.
Task<void> ChangePasswordDialog::runSubmit(QString current, QString next)
{
    co_await scope_.enter();
    std::exception_ptr error;
    try {
        auto changed = change_(current, next);
        co_await std::move(changed);
    } catch (const CancelledError&) {
        // Cancellation goes on to the scope and is not shown as a failed update.
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    // The route may have gone while the request was running. The fields and buttons are then no
    // longer there to update.
    if (!route_)
        co_return;
    if (!error) {
        // The true value is what tells the page's closed handler to show the success toast.
        route_->close(QVariant(true));
        co_return;
    }
    try {
        // Thrown once more to separate refusals that carry their own message from other failures,
        // which get one general text.
        std::rethrow_exception(error);
    } catch (const ChangePasswordException& e) {
        formError_ = e.message;
        // When the server's answer is unknown the password may already have changed, so trying
        // again with the old one could mislead. This flag locks the form and leaves only Close.
        unconfirmed_ = e.outcomeUnknown;
    } catch (...) {
        formError_ = I(QStringLiteral("Password update failed. Check your connection and try again."));
    }
    // Lowered before sync(), which would otherwise draw the busy state again.
    submitting_ = false;
    sync();
}

// ---- page ----

AccountSettingsPage::AccountSettingsPage(StateContainer& container, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("Account")), .maxWidth = 640}, parent), container_(container)
{
    setObjectName(QStringLiteral("accountSettingsPage"));
    setProperty("routeTitle", QStringLiteral("AccountSettingsPage"));
    // The controllers belong to the page, while rebuild() makes new text fields on each pass. That
    // is how typed text lasts from one pass to the next.
    displayName_ = new AppTextController(QString(), this);
    username_ = new AppTextController(QString(), this);
    setRebuild([this] { rebuild(); });
    // One handler serves the profile, the user and the language, since a change in any of them can
    // alter the text on the page.
    const auto again = [this] { scheduleRebuild(); };
    container_.watch(profileStreamProvider, this, again);
    container_.watch(currentUserProvider, this, again);
    watchI18n(this, again);
    rebuild();
}

AccountSettingsPage::~AccountSettingsPage() = default;

// Compares the profile with the value last taken from it, not with the field. If "Ann" is stored
// and saving "Anna" fails, the profile still says "Ann", nothing differs and "Anna" stays in the
// field for another try. The two names are handled separately, so saving one does not discard an
// unsaved edit of the other.
void AccountSettingsPage::syncFromProfile(const ProfileSnapshot& profile)
{
    // Typed text survives rebuilds; only a changed stored value replaces it.
    if (profile.displayName != syncedDisplayName_) {
        syncedDisplayName_ = profile.displayName;
        displayName_->setText(orEmpty(profile.displayName));
    }
    if (profile.username != syncedUsername_) {
        syncedUsername_ = profile.username;
        username_->setText(orEmpty(profile.username));
    }
}

// Chooses between the loading view, the error view and the cards. A loading state that still
// carries a value goes on to the cards, while an error replaces them even if an older value is
// present.
void AccountSettingsPage::rebuild()
{
    setTitle(I(QStringLiteral("Account")));
    const AsyncValue<ProfileSnapshot>& state = container_.read(profileStreamProvider).value();
    if (state.kind == AsyncValue<ProfileSnapshot>::Kind::loading && !state.value) {
        setBody(new SettingsLoadingView);
        return;
    }
    if (state.kind == AsyncValue<ProfileSnapshot>::Kind::error) {
        // The button's callback invalidates the provider, which asks for the profile again; the
        // watcher set up in the constructor then brings the page back here.
        setBody(new SettingsErrorView(I(QStringLiteral("Could not load account details:\n{error}"), {{QStringLiteral("error"), accountErrorText(state.error)}}),
                                      [this] { container_.invalidate(profileStreamProvider); }));
        return;
    }
    // An earlier pass may have set a loading or error view as the body, so it is cleared before
    // the cards go in.
    setBody(nullptr);
    // Without a value an empty profile is used, and the identity card falls back to the email or
    // "Not signed in".
    const ProfileSnapshot profile = state.value.value_or(ProfileSnapshot{});
    syncFromProfile(profile);
    auto* security = new SettingsGroup;
    security->addRow(new SettingsNavRow({.title = I(QStringLiteral("Change Password")), .showChevron = false, .onTap = [this] {
                                             showChangePasswordDialog();
                                         }}));
    auto* account = new SettingsGroup;
    account->addRow(new SettingsNavRow({.title = I(QStringLiteral("Delete Account")), .icon = SettingsIcon::trash, .destructive = true,
                                        .showChevron = false, .onTap = [this] { confirmDeleteAccount(); }}));
    setChildren({identityCard(profile), new SettingsSectionLabel(I(QStringLiteral("Profile"))), profileCard(),
                 new SettingsSectionLabel(I(QStringLiteral("Security"))), security, new SettingsSectionLabel(I(QStringLiteral("Account"))),
                 account});
}

// The page width is read while the card is being made, so the choice between one row and two holds
// until the next rebuild. The email line appears only if emailOf finds one.
QWidget* AccountSettingsPage::identityCard(const ProfileSnapshot& profile)
{
    const std::optional<QString> email = emailOf(container_);
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("accountIdentityCard"));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    row->setSpacing(14);
    row->addWidget(new SettingsProfileAvatar(profile.avatarUrl, uploadingAvatar_, [this] { pickAndUploadAvatar(); }, body));
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    auto* name = new AppElidedLabel(body);
    name->setObjectName(QStringLiteral("accountName"));
    QFont nf = SettingsTypography::font(SettingsTextRole::titleMedium, name->font());
    nf.setWeight(QFont::DemiBold);
    name->setFont(nf);
    name->setText(accountIdentityName(profile, email));
    lines->addWidget(name);
    if (email) {
        auto* mail = new AppElidedLabel(body);
        mail->setObjectName(QStringLiteral("accountEmail"));
        mail->setText(*email);
        lines->addWidget(mail);
    }
    row->addLayout(lines, 1);
    auto* signOut = new AppActionButton(I(QStringLiteral("Sign Out")), AppActionKind::secondary, body);
    signOut->setObjectName(QStringLiteral("accountSignOut"));
    signOut->onPressed([this] { confirmSignOut(); });
    // Narrow cards put the button on a row of its own.
    if (width() < 440 + 2 * SettingsPageContent::kInsets) {
        column->addLayout(row);
        column->addWidget(signOut, 0, Qt::AlignRight);
    } else {
        row->addWidget(signOut);
        column->addLayout(row);
    }
    return new SettingsCard(body);
}

QWidget* AccountSettingsPage::profileCard()
{
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    // Makes one name field bound to a controller of the page. Label, messages and busy state are
    // passed in on each pass, so an error or a saving ring appears with the rebuild that follows
    // the change.
    const auto field = [&](AppTextController* c, const QString& label, const QString& hint, std::optional<QString> prefix,
                           std::optional<QString> caption, std::optional<QString> error, bool saving, const char* name,
                           std::function<void()> save) {
        AppTextFieldOptions o;
        o.controller = c;
        o.label = label;
        o.hint = hint;
        o.prefixText = prefix;
        o.helperText = caption;
        o.errorText = error;
        // Applies to both names and agrees with the upper end of the 3-30 range in the username
        // hint.
        o.maxLength = 30;
        o.textInputAction = AppTextInputAction::done;
        auto* f = new AppTextField(o, body);
        f->setObjectName(QString::fromLatin1(name));
        if (saving) {
            auto* ring = new SettingsLoadingView;
            ring->setFixedSize(16, 16);
            ring->setMinimumHeight(16);
            f->setTrailing(ring);
        }
        // Only the callback is captured, and by value: the locals of this helper are gone by the
        // time the user presses Enter.
        connect(f, &AppTextField::submitted, this, [save] { save(); });
        column->addWidget(f);
    };
    field(displayName_, I(QStringLiteral("Display Name")), I(QStringLiteral("The name others see")), std::nullopt, std::nullopt, displayNameError_,
          savingDisplayName_, "displayNameField", [this] { saveDisplayName(); });
    field(username_, I(QStringLiteral("Username")), I(QStringLiteral("3-30 characters: lowercase letters, digits, or underscores")), QStringLiteral("@"),
          I(QStringLiteral("Used for friend search and globally unique; can be changed once a year")), usernameError_, savingUsername_, "usernameField",
          [this] { saveUsername(); });
    return new SettingsCard(body);
}

// Runs when Enter is pressed in the field. Text of spaces only is trimmed to nothing and sent as
// no value, which clears the name; if none is stored either, there is nothing to save and the
// method returns.
void AccountSettingsPage::saveDisplayName()
{
    const QString typed = displayName_->text().trimmed();
    const std::optional<QString> name = typed.isEmpty() ? std::nullopt : std::optional<QString>(typed);
    if (name == syncedDisplayName_)
        return;
    savingDisplayName_ = true;
    displayNameError_.reset();
    scheduleRebuild();
    scope_.spawn([this, name] { return runSaveDisplayName(name); }, "save display name");
}

Task<void> AccountSettingsPage::runSaveDisplayName(std::optional<QString> name)
{
    co_await scope_.enter();
    std::exception_ptr error;
    try {
        auto saved = container_.read(accountRepositoryProvider)->updateDisplayName(name);
        co_await std::move(saved);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    // The message stays in displayNameError_ until the next save clears it, so the rebuilds in
    // between keep showing it.
    if (error)
        displayNameError_ = fieldFailure(error);
    else
        AppToast::info(this, I(QStringLiteral("Display name saved")));
    savingDisplayName_ = false;
    // The stored value comes back through the profile.
    container_.invalidate(profileStreamProvider);
    scheduleRebuild();
}

// Trims and lowercases before comparing, so " Ann_1 " counts as unchanged when "ann_1" is stored.
void AccountSettingsPage::saveUsername()
{
    const QString name = username_->text().trimmed().toLower();
    if (name == orEmpty(syncedUsername_))
        return;
    // Unlike the display name, a stored username cannot be cleared. This is decided here, without
    // a request.
    if (name.isEmpty()) {
        usernameError_ = I(QStringLiteral("Username cannot be empty"));
        scheduleRebuild();
        return;
    }
    savingUsername_ = true;
    usernameError_.reset();
    scheduleRebuild();
    scope_.spawn([this, name] { return runSaveUsername(name); }, "save username");
}

Task<void> AccountSettingsPage::runSaveUsername(QString name)
{
    co_await scope_.enter();
    std::exception_ptr error;
    try {
        auto saved = container_.read(accountRepositoryProvider)->updateUsername(name);
        co_await std::move(saved);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        usernameError_ = fieldFailure(error);
    else
        AppToast::info(this, I(QStringLiteral("Username saved")));
    savingUsername_ = false;
    // Done after a failure too, so the page shows what is really stored. After a success the new
    // value differs from the synced one and syncFromProfile puts it into the field.
    container_.invalidate(profileStreamProvider);
    scheduleRebuild();
}

void AccountSettingsPage::pickAndUploadAvatar()
{
    // Stops a new pick while an upload is running. The flag is raised only after a picture has
    // been chosen, so runAvatar checks it again.
    if (uploadingAvatar_)
        return;
    scope_.spawn([this] { return runAvatar(); }, "avatar upload");
}

Task<void> AccountSettingsPage::runAvatar()
{
    co_await scope_.enter();
    auto picking = photoLibraryPicker()->pickImages(this);
    const QStringList picked = co_await std::move(picking);
    // An empty list means nothing was picked. The second test covers two pickers opened one after
    // the other: the first choice starts the upload and the later one is dropped.
    if (picked.isEmpty() || uploadingAvatar_)
        co_return;
    uploadingAvatar_ = true;
    scheduleRebuild();
    const AsyncValue<ProfileSnapshot>& current = container_.read(profileStreamProvider).value();
    // The old address is copied before the next await, since the profile may have changed by the
    // time it is needed.
    const std::optional<QString> old = current.value ? current.value->avatarUrl : std::nullopt;
    std::exception_ptr error;
    QString file;
    try {
        // Decoding and encoding run on the worker pool, so the interface stays responsive. Only
        // the first picked picture is used, and the function gets copies of both paths.
        QFuture<QString> scaling = QtConcurrent::run(blockingWorkPool(), scaledAvatarFile, picked.first(), privateTemporaryFolder());
        auto scaled = awaitFuture(std::move(scaling));
        file = co_await std::move(scaled);
        std::shared_ptr<AccountRepository> repository = container_.read(accountRepositoryProvider);
        auto upload = repository->uploadAvatarFromFile(file);
        const QString url = co_await std::move(upload);
        // The address is stored only after the upload has finished, so the profile does not point
        // at a picture that failed to arrive.
        auto stored = repository->updateAvatarUrl(url);
        co_await std::move(stored);
        // The old picture goes last, once the profile no longer refers to it. If the address is
        // unchanged, deleting it would remove the picture just uploaded. The removal is detached,
        // so the user does not wait for it and its failure does not count as a failed upload.
        if (old && *old != url)
            spawnDetached(repository->deleteAvatarByUrl(*old), "old avatar removal");
    } catch (const CancelledError&) {
        // When scaling fell back to the original, file is the user's own photo and must not be
        // deleted. It is empty if the work stopped before scaling finished.
        if (!file.isEmpty() && file != picked.first())
            QFile::remove(file);
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    // The scaled copy goes whether or not the upload worked.
    if (!file.isEmpty() && file != picked.first())
        QFile::remove(file);
    if (error)
        AppToast::error(this, I(QStringLiteral("Avatar upload failed: {error}"), {{QStringLiteral("error"), accountErrorText(error)}}));
    else
        AppToast::info(this, I(QStringLiteral("Avatar updated")));
    // Lowered before the rebuild is scheduled, so the next identity card is drawn without the busy
    // state and another picture can be picked.
    uploadingAvatar_ = false;
    container_.invalidate(profileStreamProvider);
    scheduleRebuild();
}

ChangePasswordDialog* AccountSettingsPage::showChangePasswordDialog()
{
    std::shared_ptr<AccountRepository> repository = container_.read(accountRepositoryProvider);
    // The callback holds the repository through a shared pointer and no pointer to the page, so a
    // request that is running does not depend on the page.
    ChangePasswordDialog* dialog = ChangePasswordDialog::open(this, [repository](QString current, QString next) {
        return repository->changePassword(std::move(current), std::move(next));
    });
    QPointer<AccountSettingsPage> self = this;
    // Only a result of true brings the toast. A route closed without a value gives an empty
    // QVariant, which reads as false.
    connect(dialog->route(), &AppDialogRoute::closed, this, [self](const QVariant& result) {
        if (self && result.toBool())
            AppToast::success(self, I(QStringLiteral("Password updated")));
    });
    return dialog;
}

void AccountSettingsPage::confirmSignOut()
{
    scope_.spawn([this] { return runSignOut(); }, "sign out");
}

Task<void> AccountSettingsPage::runSignOut()
{
    co_await scope_.enter();
    AppConfirmDialog::Options o;
    o.detail = I(QStringLiteral("Sign out of the current account?"));
    o.cancelLabel = I(QStringLiteral("Cancel"));
    o.destructive = true;
    auto shown = AppConfirmDialog::show(this, I(QStringLiteral("Sign Out"), {}, QStringLiteral("confirm button")), I(QStringLiteral("Sign Out")), o);
    const std::optional<ConfirmResult> r = co_await std::move(shown);
    // A dialog that ends without a result counts as a refusal, just like Cancel.
    if (!r || !r->confirmed)
        co_return;
    // Signing out closes the workspace: unsaved files are asked about first.
    auto settling = settleAllDirtyTabs(container_, this);
    // A false answer stops the sign-out and leaves the session as it is.
    if (!co_await std::move(settling))
        co_return;
    auto out = container_.read(authControllerProvider)->signOut();
    co_await std::move(out);
}

void AccountSettingsPage::confirmDeleteAccount()
{
    scope_.spawn([this] { return runDeleteAccount(); }, "delete account");
}

Task<void> AccountSettingsPage::runDeleteAccount()
{
    co_await scope_.enter();
    AppConfirmDialog::Options o;
    o.detail = I(QStringLiteral("Deleting the account permanently removes it and all of its data (conversations, friends, orchard, photos, and more). "
                                "This cannot be undone. Continue?"));
    o.cancelLabel = I(QStringLiteral("Cancel"));
    o.destructive = true;
    auto shown = AppConfirmDialog::show(this, I(QStringLiteral("Delete Account"), {}, QStringLiteral("confirm button")), I(QStringLiteral("Delete Account")), o);
    const std::optional<ConfirmResult> r = co_await std::move(shown);
    // The question comes before the unsaved files are dealt with, so a user who backs out here has
    // not been made to save or discard anything.
    if (!r || !r->confirmed)
        co_return;
    // The account's session ends with it, and the workspace with it: unsaved files of the
    // user's own folders are asked about first.
    auto settling = settleAllDirtyTabs(container_, this);
    // Has to come before the request: once the account is deleted, a user who wanted to keep
    // working on those files could no longer turn back.
    if (!co_await std::move(settling))
        co_return;
    std::exception_ptr error;
    try {
        auto deleted = container_.read(accountRepositoryProvider)->deleteAccount();
        co_await std::move(deleted);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    // Only a failure is reported here. After a success this method shows nothing and schedules no
    // rebuild.
    if (error)
        AppToast::error(this, I(QStringLiteral("Account deletion failed: {error}"), {{QStringLiteral("error"), accountErrorText(error)}}));
}

} // namespace tallisk
