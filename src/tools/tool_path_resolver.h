#pragma once

#include "utils/files/path_style.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <exception>
#include <optional>
#include <string>

namespace tallisk {

// A tool path the resolver refuses; the tools report the message word for word.
class SandboxViolation : public std::exception {
public:
    explicit SandboxViolation(QString message);
    const QString& message() const { return message_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    QString message_;
    std::string text_;
};

struct SandboxedPath {
    QString absolutePath;
    QString displayPath;
    bool isBase = false;
    bool operator==(const SandboxedPath&) const = default;
};

struct ReadPathResolution {
    QString absolutePath;
    QString displayPath;
    QString base;
    bool isBase = false;
    bool operator==(const ReadPathResolution&) const = default;
};

// Turns a tool's path argument into an absolute path and its display form, for one
// conversation: relative paths resolve against the project root (else the app-data root), a
// leading "~" is expanded, NUL bytes and other accounts' folders are refused, and without a
// desktop every path must stay inside the app-data root. Immutable; the project's folders are
// read anew from ProjectPathStore on every call.
class ToolPathResolver {
public:
    ToolPathResolver(QString userId, std::optional<QString> projectId, bool isDesktop,
                     PathStyle style = hostPathStyle());

    // A copy that falls back to root (the folder the conversation's project resolved to) while
    // the project store knows no folder of the project, as for the sandbox.
    ToolPathResolver withFallbackRoot(std::optional<QString> root) const;

    ReadPathResolution resolveRead(const std::optional<QString>& path) const;
    SandboxedPath resolveWrite(const QString& path) const;
    // For permission checks and hooks: never refuses.
    QString resolveSync(const std::optional<QString>& path) const;
    QStringList displaySearchDirs() const;
    bool hasProjectRoot() const;
    // The folder relative paths resolve against.
    QString baseFolder() const;

    const QString& userId() const { return userId_; }
    const std::optional<QString>& projectId() const { return projectId_; }
    bool isDesktop() const { return isDesktop_; }
    PathStyle style() const { return style_; }

private:
    std::optional<QString> projectRoot() const;
    QString absoluteForm(const QString& path, const QString& base) const;
    void refuseOtherAccount(const QString& absolute) const;
    bool insideAppData(const QString& absolute) const;

    QString userId_;
    std::optional<QString> projectId_;
    bool isDesktop_;
    PathStyle style_;
    std::optional<QString> fallbackRoot_;
};

} // namespace tallisk
