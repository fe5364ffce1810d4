#include "utils/git.h"

#include <QtCore/QFile>

#include <filesystem>

namespace tallisk {

std::optional<QString> findGitRoot(const QString& start)
{
    namespace fs = std::filesystem;
    const fs::path real = fs::canonical(fs::path(QFile::encodeName(start).toStdString()));
    const fs::path stop = real.parent_path();
    for (fs::path current = real;; current = current.parent_path()) {
        std::error_code ec;
        if (fs::exists(current / ".git", ec) && !ec)
            return QFile::decodeName(QByteArray::fromStdString(current.string()));
        if (current == stop)
            return std::nullopt;
    }
}

} // namespace tallisk
