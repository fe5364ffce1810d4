#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>

namespace tallisk {

class PreferenceStore;
class SecureStore;

// Several accounts may use this machine under one OS user, and the secure store and the
// preferences are one of each for the process. Whatever an account owns in them lives under
// keys of that account, made here and nowhere else; the few keys that are the device's own are
// on deviceStoreKeys().

// "account_<id>/<key>"; throws std::invalid_argument for an id that names no account folder.
QString accountStoreKey(const QString& userId, const QString& key);
// The account whose key this is; none for any other key.
std::optional<QString> accountOfStoreKey(const QString& key);

// The keys that belong to the machine rather than to whoever is signed in: window geometry,
// the e-mail last typed on the sign-in page, the installation id, the process's own markers.
// An entry ending in '*' names every key with that prefix.
const QStringList& deviceStoreKeys();
bool isDeviceStoreKey(const QString& key);

// The account that may take over what earlier versions stored without an account: the one
// signed in last on this machine before keys were kept per account. Settled on the first call
// and remembered, so a later sign-in of someone else never changes it; empty when nobody was.
QString legacyStoreOwner(PreferenceStore& preferences);

// userId's entries of shared. Read and write keys as if the store were the account's own. With
// an empty userId nothing is read and writes fail. When takeLegacy, a key missing for the
// account that earlier versions kept without one (legacyAccountSecretKeys) is moved over on
// first read.
std::shared_ptr<SecureStore> accountSecureStore(std::shared_ptr<SecureStore> shared, QString userId, bool takeLegacy = false);
// userId's view of the application's secure store, taking over the legacy entries when userId
// is the legacy owner of the process's preferences.
std::shared_ptr<SecureStore> accountSecrets(const QString& userId);
// The secure-store keys that earlier versions kept without an account and that an account owns.
const QStringList& legacyAccountSecretKeys();

// userId's preferences in shared; with an empty userId nothing is read and changes are kept by
// nobody. shared must outlive the view.
std::unique_ptr<PreferenceStore> accountPreferenceStore(PreferenceStore& shared, QString userId);
// The view of userId over the process's preferences (appPreferences), kept for the process.
PreferenceStore& accountPreferences(const QString& userId);

// Moves the preferences earlier versions kept without an account to userId, when userId is the
// legacy owner: a key the account already has keeps its value. Failures leave the old key.
void migrateLegacyPreferences(PreferenceStore& preferences, const QString& userId);
// The preference keys that moved into accounts.
const QStringList& legacyAccountPreferenceKeys();

// userId's key for name in shared, after moving there what an earlier version kept under oldKey
// (a key it made with the id spliced in); a value the account already has stays. None for an id
// that names no account.
std::optional<QString> takeOverAccountPreference(PreferenceStore& shared, const QString& userId, const QString& name, const QString& oldKey);

} // namespace tallisk
