/*
 * Turns a tool's path argument into an absolute path and a display form, or throws
 * SandboxViolation. Reads and writes go the same way: base folder, tilde, absolute form, the check
 * for other accounts and, without a desktop, the check against the app-data root. resolveSync
 * stops at the absolute form, so a path it returns may still be refused by the other two. The base
 * is worked out on each call from the project store, then the fallback root, then the app-data
 * root.
 */
#include "tools/tool_path_resolver.h"

#include "tools/file_tools_sandbox.h"
#include "utils/files/fs_paths.h"
#include "utils/project/project_path_store.h"

namespace tallisk {

// The prefixed text is a member because what() returns a pointer into it. It is built from
// message_, which is declared first and so already initialised; the parameter has been moved from
// by then.
SandboxViolation::SandboxViolation(QString message)
    : message_(std::move(message)), text_(QString("SandboxViolation: " + message_).toStdString())
{
}

ToolPathResolver::ToolPathResolver(QString userId, std::optional<QString> projectId, bool isDesktop, PathStyle style)
    : userId_(std::move(userId)), projectId_(std::move(projectId)), isDesktop_(isDesktop), style_(style)
{
}

ToolPathResolver ToolPathResolver::withFallbackRoot(std::optional<QString> root) const
{
    ToolPathResolver copy = *this;
    // An empty root is stored as none, so projectRoot never returns an empty folder.
    copy.fallbackRoot_ = root && !root->isEmpty() ? std::move(root) : std::nullopt;
    return copy;
}

std::optional<QString> ToolPathResolver::projectRoot() const
{
    // Without a project the fallback root is not consulted, even if one was set.
    if (!projectId_ || projectId_->isEmpty())
        return std::nullopt;
    const auto paths = ProjectPathStore::instance().lookup(*projectId_);
    if (!paths || paths->rootPath.isEmpty())
        return fallbackRoot_;
    return paths->rootPath;
}

bool ToolPathResolver::hasProjectRoot() const { return projectRoot().has_value(); }

QString ToolPathResolver::baseFolder() const
{
    const auto root = projectRoot();
    return normalizePath(root ? *root : FileToolsSandbox::appDataRootPathSync(), style_);
}

QStringList ToolPathResolver::displaySearchDirs() const
{
    const QString project = projectId_.value_or(QString());
    // The project may have extra folders in the store while its root is empty; those are still
    // listed, with the fallback as root.
    const auto paths = project.isEmpty() ? std::nullopt : ProjectPathStore::instance().lookup(project);
    return FileToolsSandbox::displaySearchRoots(paths ? paths->additionalDirs : QStringList(), project, userId_,
                                                projectRoot());
}

QString ToolPathResolver::absoluteForm(const QString& path, const QString& base) const
{
    return FsPaths::expandPathAsGiven(path, base, style_);
}

void ToolPathResolver::refuseOtherAccount(const QString& absolute) const
{
    // Followed as the kernel follows it, so no link, /proc alias or second mount gets around it.
    if (OtherAccountTrees(userId_).reaches(absolute))
        throw SandboxViolation(QString("path resolves into another account's data tree: " + absolute));
}

bool ToolPathResolver::insideAppData(const QString& absolute) const
{
    return FsPaths::isWithin(FileToolsSandbox::appDataRootPathSync(), absolute, style_);
}

ReadPathResolution ToolPathResolver::resolveRead(const std::optional<QString>& path) const
{
    const QString base = baseFolder();
    // A blank path names no file: the base folder. Any other is taken as given, since " a" and
    // "a " are names of their own, never "a".
    if (!path || path->trimmed().isEmpty())
        return {base, QString(), base, true};
    const QString t = FsPaths::expandTilde(*path, style_);
    if (t.contains(QChar(0)))
        throw SandboxViolation(QStringLiteral("path contains null byte"));
    const QString a = absoluteForm(t, base);
    // Checked on the absolute form, after "~" and the base are applied, and on a desktop too. It
    // comes before the app-data check, since another account's tree can lie inside that root.
    refuseOtherAccount(a);
    if (!isDesktop_ && !insideAppData(a))
        throw SandboxViolation(QString("path must be relative to the app data dir, got absolute: " + t));
    return {a, FsPaths::relativizeForDisplay(a, base, style_), base, pathsEqual(a, base, style_)};
}

SandboxedPath ToolPathResolver::resolveWrite(const QString& path) const
{
    if (path.contains(QChar(0)))
        throw SandboxViolation(QStringLiteral("path contains null byte"));
    // Blank is the base folder, as for a read and the permission check.
    const QString t = path.trimmed().isEmpty() ? QString() : FsPaths::expandTilde(path, style_);
    const QString base = baseFolder();
    const QString a = absoluteForm(t, base);
    refuseOtherAccount(a);
    // Tested on the result, not on how the path was written: "../outside.txt" is relative but
    // lands above the app-data root, so it is refused.
    if (!isDesktop_ && !insideAppData(a))
        throw SandboxViolation(QString::fromUtf8("write rejected \u2014 mobile builds confine writes to the app data "
                                                 "dir; use a relative path instead of: ")
                               + t);
    return {a, FsPaths::relativizeForDisplay(a, base, style_), pathsEqual(a, base, style_)};
}

QString ToolPathResolver::resolveSync(const std::optional<QString>& path) const
{
    const QString base = baseFolder();
    if (!path || path->trimmed().isEmpty())
        return base;
    // Handed back untouched, so a caller cannot count on an absolute path here.
    if (path->contains(QChar(0)))
        return *path;
    return absoluteForm(FsPaths::expandTilde(*path, style_), base);
}

} // namespace tallisk
