#pragma once

// Pathname expansion as bash performs it, for judging what a shell word will name: the names a
// pattern part matches (a leading dot only by an explicit dot unless dotglob, case by
// nocaseglob, extended patterns by extglob, "**" by globstar) and the paths a pattern expands to
// on disk now. The options are those the judged line may turn on; outside a line's scope they are
// bash's defaults, which the Bash tool pins before every command it runs.

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <string_view>

namespace tallisk {

struct ShellGlobOptions {
    bool dotglob = false;
    bool nocaseglob = false;
    bool globstar = false;
    bool extglob = false;
    bool nullglob = false;
    bool failglob = false;
    // Not an option: whether the line may make files before a word of it expands (it runs more
    // than one command); where it may not, a pattern names only what is on disk now.
    bool filesMadeEarlier = true;
    bool operator==(const ShellGlobOptions&) const = default;
};

// The options a line may have on for any of its words: each one a `shopt -s` of the line names
// (anywhere: a loop or a function runs a later `shopt` before an earlier word), all of them where
// the names are not plain words, and dotglob where the line sets GLOBIGNORE.
ShellGlobOptions shellGlobOptionsOfLine(std::string_view line);

// While a scope lives, the glob functions below read its options on this thread.
class ShellGlobOptionsScope {
public:
    explicit ShellGlobOptionsScope(const ShellGlobOptions& options);
    ~ShellGlobOptionsScope();
    ShellGlobOptionsScope(const ShellGlobOptionsScope&) = delete;
    ShellGlobOptionsScope& operator=(const ShellGlobOptionsScope&) = delete;

private:
    ShellGlobOptions options_;
    const ShellGlobOptions* previous_;
};

ShellGlobOptions currentShellGlobOptions();

// Whether a path part is a pattern the shell expands (under the current options).
bool isShellGlobPart(const QString& part);

// Whether one name matches one pattern part as the shell matches it. `ignoreCase` adds the
// disk's own case folding to nocaseglob's.
bool shellGlobMatchesName(const QString& pattern, const QString& name, bool ignoreCase = false);

struct ShellGlobExpansion {
    QStringList paths;
    // More than `limit` paths: the list is cut, and the pattern may name anything below `base`.
    bool cut = false;
    QString base;
};

// The existing paths an absolute pattern ("/" separated) expands to now, in no set order.
ShellGlobExpansion expandShellGlob(const QString& pattern, bool ignoreCase = false, int limit = 1000);

} // namespace tallisk
