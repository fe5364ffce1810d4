#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QString>

namespace tallisk {

class SecureStore;

// The login snapshot of one account's browser profile: its cookies, kept in the secure store
// under the account's "browser.cookies.v1" key. All store operations of the process run one
// after another.
class BrowserCookieStore {
public:
    static constexpr int kMaxCookies = 3000;
    static constexpr int kMaxField = 16384;
    static constexpr int kMaxBytes = 1048576;

    explicit BrowserCookieStore(SecureStore& store) : store_(store) {}

    // Fails "CookieLimit" or "InvalidCookies" before anything is written.
    Task<void> write(QString owner, Json cookies);
    // The stored cookie list, empty when nothing is stored; fails on a snapshot that does not
    // read (too large, not this owner's, invalid fields).
    Task<Json> read(QString owner);
    // Like read, but a snapshot that does not read is moved to a side key and reads as empty,
    // so one bad entry never keeps the browser from starting.
    Task<Json> readSettingAsideUnreadable(QString owner);
    // Deletes the owner's snapshot (and a set-aside one).
    Task<void> remove(QString owner);

    // Throws std::invalid_argument for an owner that names no account.
    static QString key(const QString& owner);
    // Where earlier versions kept it: "browser.cookies.v1." and the user id.
    static QString legacyKey(const QString& owner);
    static QString setAsideKey(const QString& owner);
    // Count and the four text fields.
    static void validate(const Json& cookies);

private:
    SecureStore& store_;
};

} // namespace tallisk
