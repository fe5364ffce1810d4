#pragma once

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The working folder of the next "!" shell-mode command, so that a cd carries over while the
// folder stays inside the project. Process-wide; UI thread only.
class ShellCwdStore {
public:
    static ShellCwdStore& instance();

    // The stored folder when it lies inside root; otherwise root (and the store is cleared).
    QString resolve(const QString& root);
    // Stores a final folder inside root; one outside clears the store and gives the notice
    // "Shell cwd was reset to <root>".
    std::optional<QString> update(const QString& root, const std::optional<QString>& finalFolder);

    const std::optional<QString>& cwd() const { return cwd_; }
    void clear() { cwd_.reset(); }

private:
    std::optional<QString> cwd_;
};

// Git Bash prints folders as /c/p/src; the project root is C:\p. Gives C:\p\src for such a
// form and the text unchanged otherwise.
QString gitBashPathToWindowsPath(const QString& path);

} // namespace tallisk
