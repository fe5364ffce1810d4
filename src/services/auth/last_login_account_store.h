#pragma once

#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class PreferenceStore;

// The e-mail of the last successful sign-in, offered again on the sign-in page. Losing it is
// harmless, so storage failures are swallowed.
class LastLoginAccountStore {
public:
    using Opener = std::function<std::unique_ptr<PreferenceStore>()>;

    // Without an opener the process's one preference store (appPreferences) is used, so
    // this key and the other services' keys land in the same file without overwriting each other.
    explicit LastLoginAccountStore(Opener open = {});
    ~LastLoginAccountStore();

    // The process's store, over the application's preferences file.
    static LastLoginAccountStore& instance();

    // Opens the preference store; later calls do nothing.
    void ensureInitialized();
    // The trimmed account; none when unset, empty, or before the store is open.
    std::optional<QString> read() const;
    // Trims; an empty account changes nothing, and an unchanged one is not written again.
    void write(const QString& account);
    void clear();

private:
    Opener open_;
    bool opened_ = false;
    std::unique_ptr<PreferenceStore> owned_; // what an opener made
    PreferenceStore* store_ = nullptr;
};

} // namespace tallisk
