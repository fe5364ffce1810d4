#pragma once

#include "utils/async/abort_signal.h"
#include "utils/async/task.h"
#include "utils/error.h"
#include "utils/i18n/i18n.h"
#include "utils/json.h"

#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class Clock;
class PreferenceStore;
class UpdateLauncher;

// What "latest-windows.json" offers.
struct AppUpdateInfo {
    QString version;
    QString url;
    QString sha256; // lower-case hexadecimal
    qint64 size = 0;
    bool operator==(const AppUpdateInfo&) const = default;

    // Throws a format error on a missing key or a value of another type.
    static AppUpdateInfo fromJson(const Json& json);
};

enum class AppUpdateInstallOutcome { quitting };

// The codes of the update's file errors: the package could not be written, or not be read as an
// archive.
inline constexpr const char* kAppUpdateWriteFailed = "update_write";
inline constexpr const char* kAppUpdatePackageUnreadable = "update_package";

// Failures the update words itself: the user reads their own sentence, looked up in the
// interface language each time it is shown; the message keeps the words of the moment it failed.
class AppUpdateWordedError : public Error {
public:
    AppUpdateWordedError(ErrorKind kind, const QString& code, const QString& source, const I18nArgs& args);
    QString sentence() const;

private:
    QString source_;
    I18nArgs args_;
};
class AppUpdateFormatError : public AppUpdateWordedError {
public:
    explicit AppUpdateFormatError(const QString& source, const I18nArgs& args = {})
        : AppUpdateWordedError(ErrorKind::parse, QStringLiteral("update_format"), source, args)
    {
    }
};
class AppUpdateStateError : public AppUpdateWordedError {
public:
    explicit AppUpdateStateError(const QString& source, const I18nArgs& args = {})
        : AppUpdateWordedError(ErrorKind::generic, QStringLiteral("update_state"), source, args)
    {
    }
};

// What the update service works with; start-up fills it, tests put loopback servers and
// temporary folders in.
struct AppUpdateEnvironment {
    PreferenceStore* preferences = nullptr; // none: the app's preferences
    const Clock* clock = nullptr;           // none: the system clock
    QString downloadBase;                   // ".../downloads"; empty: no update site
    QString runningVersion;                 // empty: the build's version
    QString workDir;                        // empty: "qv_update" in the temporary folder
    QString logDir;                         // empty: "logs/app_update" in application support
    std::shared_ptr<UpdateLauncher> launcher; // none: installs are refused
    QString appExecutable;
    qint64 appPid = 0;
    int metadataTimeoutMs = 10000;
    // A download that receives nothing for this long fails instead of hanging forever.
    int downloadIdleTimeoutMs = 30000;
    // A download that trickles (a byte now and then) fails after this long in all.
    int downloadTotalTimeoutMs = 2 * 60 * 60 * 1000;
    int launcherTimeoutMs = 20000;
    int helperClaimTimeoutMs = 10000;
};

// Checks, downloads and verifies updates and hands them to the installer. No instance state:
// everything lasting is in four preferences and two folders.
class AppUpdateService {
public:
    static void configure(AppUpdateEnvironment environment);
    static const AppUpdateEnvironment& environment();

    static Task<AppUpdateInfo> fetchLatest();
    static Task<std::optional<AppUpdateInfo>> checkForUpdate();
    static Task<std::optional<AppUpdateInfo>> checkOnStartup();
    static Task<std::optional<AppUpdateInfo>> pendingRetry();
    static void ignoreVersion(const QString& version);
    // The verified package; a fired signal stops it and removes what was written.
    static Task<QString> download(AppUpdateInfo info, std::function<void(double)> onProgress, AbortSignal signal = {});
    static Task<AppUpdateInstallOutcome> install(AppUpdateInfo info, std::function<void()> onInstalling,
                                                 std::function<void(double)> onProgress, AbortSignal signal = {});

    static QString workDir();
    static QString logDir();
    static Task<bool> updateHelperActive();
    // The launcher and helper scripts as written for each attempt.
    static QString launcherScript();
    static QString helperScript();
};

} // namespace tallisk
