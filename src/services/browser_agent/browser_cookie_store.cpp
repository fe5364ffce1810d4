/*
 * Keeps an account's browser cookies as one JSON snapshot of version, owner and cookie list in the
 * secure store. Writing checks the list and the encoded size first and only then queues the store
 * call. Reading fetches the bytes inside the queue, moving an entry from the legacy key if need
 * be, and decodes them afterwards with the same checks. The process-wide queue is the shared
 * state: a multi-step move or delete runs as one queued job, so another job cannot slip between
 * its steps.
 */
#include "services/browser_agent/browser_cookie_store.h"

#include "platform/account_stores.h"
#include "platform/secure_store.h"
#include "services/browser_agent/browser_agent_exception.h"
#include "utils/async/serial_queue.h"
#include "utils/known_secret_values.h"

#include <cstdio>

namespace tallisk {

namespace {

// One chain for every store of the process.
SerialQueue& storeQueue()
{
    // Shared by all instances because two of them may reach the same keys; a queue per object
    // would let their steps interleave.
    static SerialQueue queue;
    return queue;
}

BrowserAgentException tooLarge()
{
    return BrowserAgentException(QStringLiteral("CookieLimit"), QStringLiteral("Browser login snapshot is too large."));
}

BrowserAgentException invalidSnapshot()
{
    return BrowserAgentException(QStringLiteral("InvalidCookies"), QStringLiteral("Browser login snapshot is invalid."));
}

// Sign-in cookies are credentials: whatever the application exports or hands on hides them.
void rememberCookieValues(const Json& cookies)
{
    // Both callers validate first; the type checks here keep get from throwing on a cookie of
    // another shape.
    QStringList values;
    for (const Json& cookie : cookies)
        if (cookie.is_object() && cookie.contains("value") && cookie.at("value").is_string())
            values << QString::fromStdString(cookie.at("value").get<std::string>());
    rememberSecretValues(values);
}

Json decodeSnapshot(const QByteArray& bytes, const QString& owner)
{
    // Measured before parsing, so an oversized entry costs no parse. Exactly kMaxBytes still
    // passes.
    if (bytes.size() > BrowserCookieStore::kMaxBytes)
        throw tooLarge();
    const std::optional<Json> decoded = tryParseJson(bytes);
    if (!decoded)
        throw invalidSnapshot();
    const Json& snapshot = *decoded;
    // The object test comes first because value() and at() throw the JSON library's own exceptions
    // on other types, which readSettingAsideUnreadable does not catch. A missing version becomes
    // null and so differs from 1. The owner inside must match the one asked for, so bytes copied
    // under another account's key are refused.
    if (!snapshot.is_object() || snapshot.value("version", Json(nullptr)) != Json(1) || !snapshot.contains("owner")
        || snapshot.at("owner") != Json(owner) || !snapshot.contains("cookies") || !snapshot.at("cookies").is_array())
        throw invalidSnapshot();
    Json cookies = Json::array();
    for (const Json& cookie : snapshot.at("cookies")) {
        if (!cookie.is_object())
            throw invalidSnapshot();
        cookies.push_back(cookie);
    }
    BrowserCookieStore::validate(cookies);
    rememberCookieValues(cookies);
    return cookies;
}

// The owner's snapshot; one that earlier versions kept outside the account moves in first, written
// before the old key goes so that a failure loses nothing.
Task<std::optional<QByteArray>> readOwn(SecureStore* store, QString owner)
{
    // The current key wins: the legacy key is looked at only when nothing is stored here.
    std::optional<QByteArray> bytes = co_await store->read(BrowserCookieStore::key(owner));
    if (bytes)
        co_return bytes;
    bytes = co_await store->read(BrowserCookieStore::legacyKey(owner));
    if (!bytes)
        co_return std::nullopt;
    // The bytes move undecoded. A broken legacy snapshot therefore lands under the current key,
    // where readSettingAsideUnreadable can put it aside.
    co_await store->write(BrowserCookieStore::key(owner), *bytes);
    co_await store->remove(BrowserCookieStore::legacyKey(owner));
    co_return bytes;
}

} // namespace

QString BrowserCookieStore::key(const QString& owner)
{
    return accountStoreKey(owner, QStringLiteral("browser.cookies.v1"));
}

QString BrowserCookieStore::legacyKey(const QString& owner)
{
    return QStringLiteral("browser.cookies.v1.") + owner;
}

QString BrowserCookieStore::setAsideKey(const QString& owner)
{
    return key(owner) + QStringLiteral(".unreadable");
}

void BrowserCookieStore::validate(const Json& cookies)
{
    if (!cookies.is_array())
        throw invalidSnapshot();
    // The limit is inclusive: 3000 cookies pass, 3001 do not.
    if (cookies.size() > size_t(kMaxCookies))
        throw BrowserAgentException(QStringLiteral("CookieLimit"), QStringLiteral("Too many browser cookies to persist."));
    for (const Json& cookie : cookies)
        for (const char* field : {"name", "value", "domain", "path"}) {
            // Length is counted in UTF-16 units after conversion, not in bytes. Empty strings
            // pass; a missing or non-string field does not. Other fields of a cookie are left
            // unchecked.
            const bool ok = cookie.is_object() && cookie.contains(field) && cookie.at(field).is_string()
                && QString::fromStdString(cookie.at(field).get<std::string>()).size() <= kMaxField;
            if (!ok)
                throw BrowserAgentException(QStringLiteral("InvalidCookies"), QStringLiteral("Browser login snapshot has invalid fields."));
        }
}

Task<void> BrowserCookieStore::write(QString owner, Json cookies)
{
    validate(cookies);
    rememberCookieValues(cookies);
    Json snapshot = Json::object();
    snapshot["version"] = 1;
    snapshot["owner"] = owner;
    snapshot["cookies"] = std::move(cookies);
    QByteArray bytes = toJsonBytes(snapshot);
    // The count and field limits do not bound the total: 70 cookies with values of 16000
    // characters pass validate, yet hold over 1,120,000 bytes against a limit of 1,048,576.
    if (bytes.size() > kMaxBytes)
        throw tooLarge();
    // The queued job captures the store pointer and copies of its data rather than this object.
    // The SecureStore must outlive the job.
    SecureStore* store = &store_;
    {
        auto step1 = storeQueue().run([store, owner, bytes]() { return store->write(key(owner), bytes); });
        co_await std::move(step1);
    }
}

Task<Json> BrowserCookieStore::read(QString owner)
{
    SecureStore* store = &store_;
    // The whole of readOwn is one job, so no queued write can land between its look at the current
    // key and the move from the legacy one.
    auto step2 = storeQueue().run([store, owner]() { return readOwn(store, owner); });
    const std::optional<QByteArray> bytes = co_await std::move(step2);
    if (!bytes)
        co_return Json::array();
    co_return decodeSnapshot(*bytes, owner);
}

Task<Json> BrowserCookieStore::readSettingAsideUnreadable(QString owner)
{
    SecureStore* store = &store_;
    auto step3 = storeQueue().run([store, owner]() { return readOwn(store, owner); });
    const std::optional<QByteArray> bytes = co_await std::move(step3);
    if (!bytes)
        co_return Json::array();
    // Moving the entry needs co_await, which C++ forbids inside a catch handler, so the handler
    // only logs and control falls through to the move below. Only the error code is printed, no
    // snapshot content. Exceptions of other types pass on to the caller.
    try {
        co_return decodeSnapshot(*bytes, owner);
    } catch (const BrowserAgentException& e) {
        std::fprintf(stderr, "[browser_agent] unreadable login snapshot set aside: %s\n", e.code().toUtf8().constData());
    }
    // Kept under a side key rather than deleted: the sign-ins may still be recoverable.
    const QByteArray kept = *bytes;
    {
        // The side copy is written before the original goes, so a failed write leaves the snapshot
        // where it was. A later unreadable snapshot replaces the one already set aside.
        auto step4 = storeQueue().run([store, owner, kept]() -> Task<void> {
        co_await store->write(setAsideKey(owner), kept);
        co_await store->remove(key(owner));
    });
        co_await std::move(step4);
    }
    co_return Json::array();
}

Task<void> BrowserCookieStore::remove(QString owner)
{
    SecureStore* store = &store_;
    {
        // All three keys go in one job. Were a read to run after the first removal, it could move
        // a legacy snapshot back under the current key.
        auto step5 = storeQueue().run([store, owner]() -> Task<void> {
        co_await store->remove(key(owner));
        co_await store->remove(setAsideKey(owner));
        co_await store->remove(legacyKey(owner));
    });
        co_await std::move(step5);
    }
}

} // namespace tallisk
