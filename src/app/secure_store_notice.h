#pragma once

#include <QtCore/QString>

class QWidget;

namespace tallisk {

class PreferenceStore;
class SecureStore;

// What the user is told when keys and sign-ins are not in the desktop's keyring: where they are
// kept instead, or that they last this run only. Empty when the keyring holds them.
QString secureStoreNoticeText(const SecureStore& store);

// Shows that notice on window: for a file, once (the preferences remember which file the user
// was told about); for a store that forgets at exit, on every start, since nothing else says so.
void showSecureStoreNotice(QWidget* window, const SecureStore& store, PreferenceStore& preferences);

} // namespace tallisk
