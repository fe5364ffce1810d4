/*
 * Finds the work tree a folder belongs to and decides which git program to run. The search reads
 * the disk on each call, while the program name is worked out once and kept in a shared state
 * until a new fallback is set.
 */
#include "utils/git.h"

#include <QtCore/QFile>
#include <QtCore/QStandardPaths>

#include <filesystem>

namespace tallisk {

std::optional<QString> findGitRoot(const QString& start)
{
    namespace fs = std::filesystem;
    const fs::path real = fs::canonical(fs::path(QFile::encodeName(start).toStdString()));
    const fs::path stop = real.parent_path();
    // The parent is checked before the loop stops. At the filesystem root the parent is the root
    // itself, so one check ends it.
    for (fs::path current = real;; current = current.parent_path()) {
        std::error_code ec;
        if (fs::exists(current / ".git", ec) && !ec)
            return QFile::decodeName(QByteArray::fromStdString(current.string()));
        if (current == stop)
            return std::nullopt;
    }
}

namespace {
struct GitExecutableState {
    std::optional<QString> resolved;
    std::function<QString()> fallback;
};
GitExecutableState& gitState()
{
    static GitExecutableState state;
    return state;
}
} // namespace

QString gitExecutable()
{
    auto& s = gitState();
    if (s.resolved)
        return *s.resolved;
    QString exe = QStringLiteral("git");
    if (QStandardPaths::findExecutable(exe).isEmpty() && s.fallback) {
        const QString other = s.fallback();
        if (!other.isEmpty())
            exe = other;
    }
    s.resolved = exe;
    return exe;
}

void setGitExecutableFallback(std::function<QString()> resolver)
{
    gitState().fallback = std::move(resolver);
    // Drops the kept answer, or a fallback set after the first lookup would not be asked.
    gitState().resolved.reset();
}

} // namespace tallisk
