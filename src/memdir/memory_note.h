#pragma once

#include "utils/platform/device_identity.h"

#include <QtCore/QDateTime>
#include <QtCore/QHashFunctions>
#include <QtCore/QString>

#include <optional>
#include <stdexcept>
#include <variant>

namespace tallisk {

// The largest note, in bytes as stored: a note past it is refused when written, sent or pulled,
// and never read (notes and the index go into the system prompt whole).
inline constexpr qint64 kMaxMemoryNoteBytes = qint64(4) * 1024 * 1024;
inline bool exceedsMemoryNoteBound(const QString& text)
{
    // A UTF-16 unit takes at most three bytes: most texts are judged without encoding them.
    return text.size() * 3 > kMaxMemoryNoteBytes && text.toUtf8().size() > kMaxMemoryNoteBytes;
}

enum class MemoryType { user, feedback, project, reference };
enum class MemoryScope { user, community };
enum class AppliesToKind { all, os, device };

inline size_t qHash(MemoryScope scope, size_t seed = 0) noexcept { return ::qHash(int(scope), seed); }

QString memoryTypeName(MemoryType type);
QString memoryScopeName(MemoryScope scope);
// "MemoryType.feedback", "MemoryScope.user", "AppliesToKind.os".
QString diagnosticName(MemoryType type);
QString diagnosticName(MemoryScope scope);
QString diagnosticName(AppliesToKind kind);

// Trimmed and lower-cased; none for a missing value or another word.
std::optional<MemoryType> parseMemoryType(const std::optional<QString>& text);

// The OS name notes use for the machine this build runs on: "windows", "macos" or "linux".
QString hostOsName();

struct AppliesToInvalid {
    QString raw;
    bool operator==(const AppliesToInvalid&) const = default;
};

struct AppliesTo;
using AppliesToParse = std::variant<std::monostate, AppliesTo, AppliesToInvalid>;

// Where a note is true: every machine, one OS, or one machine by its short id.
struct AppliesTo {
    AppliesToKind kind = AppliesToKind::all;
    std::optional<QString> os;
    std::optional<QString> deviceName;
    std::optional<QString> deviceId;
    bool operator==(const AppliesTo&) const = default;

    static const AppliesTo& all();
    static AppliesToParse parseOrInvalid(const std::optional<QString>& raw);
    static std::optional<AppliesTo> parse(const std::optional<QString>& raw);

    QString wire() const;
    QString toString() const { return wire(); }
    // No identity known yet: visible everywhere.
    bool visibleOn(const std::optional<DeviceIdentity>& device) const;
};

bool appliesToVisibleOn(const std::optional<AppliesTo>& appliesTo, const std::optional<DeviceIdentity>& device);

struct MemoryFrontmatter {
    QString name;
    QString description;
    std::optional<QString> type;
    std::optional<QString> appliesTo;
    bool operator==(const MemoryFrontmatter&) const = default;
};

struct ParsedMemoryFile {
    MemoryFrontmatter frontmatter;
    QString body;
};

class MemoryFormatError : public std::runtime_error {
public:
    explicit MemoryFormatError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

struct MemoryHeader {
    QString slug;
    MemoryScope scope = MemoryScope::user;
    std::optional<MemoryType> type;
    QString description;
    QDateTime mtime;
    std::optional<AppliesTo> appliesTo;
    // Why the note cannot be read (too large, not UTF-8, broken frontmatter); such a note is
    // listed by name so that it is not lost from sight, and is never read into a prompt.
    std::optional<QString> damage;
    bool operator==(const MemoryHeader&) const = default;
};

struct MemoryEntry {
    QString slug;
    MemoryScope scope = MemoryScope::user;
    std::optional<MemoryType> type;
    QString description;
    QString body;
    QDateTime mtime;
    std::optional<AppliesTo> appliesTo;
    bool operator==(const MemoryEntry&) const = default;
};

// Throws MemoryFormatError.
ParsedMemoryFile parseMemoryFile(const QString& text);
QString serializeMemoryFile(const QString& name, const QString& description, const QString& type,
                            const std::optional<QString>& appliesTo, const QString& body);

int memoryAgeDays(const QDateTime& mtime, const QDateTime& now);
QString memoryAge(const QDateTime& mtime, const QDateTime& now);
QString memoryFreshnessText(const QDateTime& mtime, const QDateTime& now);
QString memoryFreshnessNote(const QDateTime& mtime, const QDateTime& now);

} // namespace tallisk
