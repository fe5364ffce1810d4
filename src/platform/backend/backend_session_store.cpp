/*
 * Keeps the signed-in session in the secure store so that the next start can resume it. Auth
 * events drive the writes: a sign-out removes the entry and other events save the current session,
 * each as a detached task. At startup restore reads the entry back and hands it to BackendAuth,
 * and flush waits for writes already started. The SecureStore must outlive those tasks, which hold
 * its pointer.
 */
#include "platform/backend/backend_session_store.h"

#include "platform/backend/backend_auth.h"
#include "platform/secure_store.h"
#include "utils/json.h"

#include <QtCore/QDebug>

namespace tallisk {

const QString BackendSessionStore::kKey = QStringLiteral("backend_session_v1");

namespace {

QByteArray encode(const BackendSession& s)
{
    const Json j{{"access_token", s.accessToken.toStdString()},
                 {"refresh_token", s.refreshToken.toStdString()},
                 {"expires_at", s.expiresAt},
                 {"user", s.user}};
    return toJsonBytes(j);
}

Task<void> save(SecureStore* secrets, QByteArray bytes)
{
    try {
        co_await secrets->write(BackendSessionStore::kKey, std::move(bytes));
    } catch (const SecureStoreError& e) {
        // Staying signed in for this run is still fine; only the next start asks again.
        qWarning("backend session could not be kept: %s", e.what());
    }
}

Task<void> forget(SecureStore* secrets)
{
    try {
        co_await secrets->remove(BackendSessionStore::kKey);
    } catch (const SecureStoreError& e) {
        qWarning("ended backend session could not be removed: %s", e.what());
    }
}

} // namespace

BackendSessionStore::BackendSessionStore(BackendAuth* auth, SecureStore* secrets, QObject* parent)
    : QObject(parent), auth_(auth), secrets_(secrets)
{
    connect(auth_, &BackendAuth::authStateChanged, this, [this](AuthEvent event, SignOutReason) { onAuthStateChanged(int(event)); });
}

void BackendSessionStore::onAuthStateChanged(int eventValue)
{
    const auto event = AuthEvent(eventValue);
    if (event == AuthEvent::SignedOut) {
        spawnDetached(forget(secrets_), "backend.session.forget");
        return;
    }
    // Setting the session in restore may raise an auth event; without this flag the entry just
    // read would be written straight back.
    if (restoring_ || !auth_->session())
        return;
    // The session is encoded before the task is spawned, so later changes to it cannot alter what
    // is saved.
    spawnDetached(save(secrets_, encode(*auth_->session())), "backend.session.save");
}

Task<bool> BackendSessionStore::restore()
{
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await secrets_->read(kKey);
    } catch (const SecureStoreError& e) {
        qWarning("kept backend session could not be read: %s", e.what());
        // A failed read leaves the entry in place for a later start, unlike unusable content,
        // which is removed.
        co_return false;
    }
    if (!bytes)
        co_return false;
    const std::optional<Json> j = tryParseJson(*bytes);
    BackendSession session;
    bool usable = false;
    try {
        // userId() looks inside the user record and throws if that is not an object, hence the
        // check first.
        if (j && j->is_object() && j->value("user", Json()).is_object()) {
            session = BackendSession::fromJson(*j);
            // Both a refresh token and a user id are required; an expired access token alone does
            // not rule the entry out.
            usable = !session.refreshToken.isEmpty() && !session.userId().isEmpty();
        }
    } catch (const Json::exception&) {
        // A hand-edited or foreign entry; treated like none.
    }
    if (!usable) {
        co_await forget(secrets_);
        co_return false;
    }
    restoring_ = true;
    auth_->setSession(std::move(session));
    restoring_ = false;
    co_return true;
}

Task<void> BackendSessionStore::flush()
{
    // The store runs operations in the order they were started, so a read comes after them.
    try {
        // The value read is ignored, and so is a failure; only the completion matters.
        co_await secrets_->read(kKey);
    } catch (const SecureStoreError&) {
    }
}

} // namespace tallisk
