/*
 * Remembers where the last shell command ended, as long as that folder lies inside the project
 * root. Both store methods compare absolute, normalized forms and drop the stored folder once it
 * falls outside. The path conversion at the end is independent of the store.
 */
#include "utils/shell/shell_cwd_store.h"

#include "utils/files/path_style.h"

#include <QtCore/QDir>
#include <QtCore/QRegularExpression>

namespace tallisk {

namespace {
QString absoluteForm(const QString& path)
{
    const PathStyle style = hostPathStyle();
    if (isAbsolutePath(path, style))
        return normalizePath(path, style);
    return joinPath(QDir::currentPath(), path, style);
}

bool sameOrInside(const QString& folder, const QString& root)
{
    const PathStyle style = hostPathStyle();
    const Qt::CaseSensitivity cs = style == PathStyle::windows ? Qt::CaseInsensitive : Qt::CaseSensitive;
    if (folder.compare(root, cs) == 0)
        return true;
    QString prefix = root;
    // The separator keeps "/p2" from counting as inside "/p"; a root such as "/" already ends with
    // one.
    if (!prefix.endsWith(pathSeparator(style)))
        prefix += pathSeparator(style);
    return folder.startsWith(prefix, cs);
}
} // namespace

ShellCwdStore& ShellCwdStore::instance()
{
    static ShellCwdStore store;
    return store;
}

QString ShellCwdStore::resolve(const QString& root)
{
    if (!cwd_ || cwd_->isEmpty())
        return root;
    if (sameOrInside(absoluteForm(*cwd_), absoluteForm(root)))
        return *cwd_;
    // Clearing here means that a later call with a wider root does not bring the old folder back.
    cwd_.reset();
    return root;
}

std::optional<QString> ShellCwdStore::update(const QString& root, const std::optional<QString>& finalFolder)
{
    // A command that reported no folder leaves the stored one untouched.
    if (!finalFolder || finalFolder->isEmpty())
        return std::nullopt;
    const QString r = absoluteForm(root);
    const QString c = absoluteForm(*finalFolder);
    if (sameOrInside(c, r)) {
        cwd_ = c;
        return std::nullopt;
    }
    cwd_.reset();
    return QStringLiteral("Shell cwd was reset to ") + r;
}

QString gitBashPathToWindowsPath(const QString& path)
{
    // The letter must stand alone: "/c/p" matches, "/home/a" does not.
    static const QRegularExpression drive(QStringLiteral("^/([A-Za-z])(/.*)?$"));
    const QRegularExpressionMatch m = drive.match(path);
    if (!m.hasMatch())
        return path;
    QString rest = m.captured(2);
    rest.replace(QLatin1Char('/'), QLatin1Char('\\'));
    // "/c" becomes "C:\", because "C:" alone means the current folder on that drive.
    if (rest.isEmpty())
        rest = QStringLiteral("\\");
    return m.captured(1).toUpper() + QLatin1Char(':') + rest;
}

} // namespace tallisk
