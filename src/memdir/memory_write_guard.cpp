/*
 * Decides whether a memory note may be written or deleted from this machine, and answers with a
 * refusal text or with nothing. A write passes ordered gates: the path, the scope of the stored
 * note, the `applies_to` of the new text, whether this machine may use that scope, and
 * machine-specific content in notes marked `all`. A delete stops after the first two. While the
 * device is unknown, ownership of a scope is not enforced, but the form and content checks still
 * are. The pattern tables behind the content check have a sibling that maps text to OS names.
 */
#include "memdir/memory_write_guard.h"

#include "memdir/memory_paths.h"
#include "utils/js_regexp.h"

#include <QtCore/QList>

namespace tallisk {

namespace {

struct MachineFeature {
    JsRegExp pattern;
    QString what;
};

struct OsHint {
    QString os;
    JsRegExp pattern;
};

// Not directly after an ASCII letter or digit.
const QString kStart = QStringLiteral("(?<![A-Za-z0-9])");

// At least one character of a folder name must follow the root, so `/Users/u1` matches and
// `/Users/ alone` does not. Quotes, backticks and closing brackets end the name, as do blanks and
// slashes.
QString homePath(const char* root)
{
    return kStart + QString::fromLatin1(root) + QStringLiteral("[^\\s/`\"')\\]]+");
}

// The managers are grouped, so the word boundary and the verb apply to each of them: `brew
// upgrade` matches, `brewing install` does not. With `apt|apt-get`, the text `apt-get update`
// fails on `apt` at the hyphen and then matches the longer name.
QString packageCommand(const char* managers)
{
    return QStringLiteral("\\b(?:") + QString::fromLatin1(managers) + QStringLiteral(")\\s+(?:install|update|upgrade)\\b");
}

// One separator must follow the colon, and not two: `C:\x` and `D:/x` match, `C:\\x` does not. The
// leading guard also keeps the `s:` in a web address from passing for a drive, since a letter
// stands before it.
const QString& drivePath()
{
    static const QString p = kStart + QStringLiteral("[A-Za-z]:[\\\\/](?![\\\\/])");
    return p;
}

const QString& windowsShell()
{
    static const QString p = QStringLiteral("\\b(?:Git Bash|PowerShell|cmd\\.exe|WSL)\\b");
    return p;
}

// The order counts, because the first row that matches supplies the wording: a text with both
// `/Users/u1` and `C:\x` is reported as a macOS path. Only the shell and package manager rows
// ignore case; `/users/u1` is not matched.
const QList<MachineFeature>& machineFeatures()
{
    static const QList<MachineFeature> table = {
        {JsRegExp::compile(homePath("/Users/")), QStringLiteral("a macOS home-directory path (/Users/…)")},
        {JsRegExp::compile(homePath("/home/")), QStringLiteral("a Linux home-directory path (/home/…)")},
        {JsRegExp::compile(kStart + QStringLiteral("/var/mobile/")), QStringLiteral("an iOS app-container path")},
        {JsRegExp::compile(kStart + QStringLiteral("/Volumes/")), QStringLiteral("a macOS volume path (/Volumes/…)")},
        {JsRegExp::compile(kStart + QStringLiteral("~/[\\w.]")), QStringLiteral("a home-relative path (~/…)")},
        {JsRegExp::compile(drivePath()), QStringLiteral("a Windows drive path (C:\\…)")},
        {JsRegExp::compile(windowsShell(), QStringLiteral("i")), QStringLiteral("a Windows-specific shell")},
        {JsRegExp::compile(packageCommand("brew|winget|apt|apt-get|choco|scoop"), QStringLiteral("i")),
         QStringLiteral("a platform-specific package manager command")},
    };
    return table;
}

// Several rows may name the same OS. Features that do not point to one of these three names, such
// as `~/` and the iOS path, have no row here.
const QList<OsHint>& osHints()
{
    static const QList<OsHint> table = {
        {QStringLiteral("macos"), JsRegExp::compile(homePath("/Users/"))},
        {QStringLiteral("macos"), JsRegExp::compile(kStart + QStringLiteral("/Volumes/"))},
        {QStringLiteral("macos"), JsRegExp::compile(packageCommand("brew"), QStringLiteral("i"))},
        {QStringLiteral("windows"), JsRegExp::compile(drivePath())},
        {QStringLiteral("windows"), JsRegExp::compile(windowsShell(), QStringLiteral("i"))},
        {QStringLiteral("windows"), JsRegExp::compile(packageCommand("winget|choco|scoop"), QStringLiteral("i"))},
        {QStringLiteral("linux"), JsRegExp::compile(homePath("/home/"))},
        {QStringLiteral("linux"), JsRegExp::compile(packageCommand("apt|apt-get"), QStringLiteral("i"))},
    };
    return table;
}

// A match error counts as no match, so a failure in the regex engine reaches callers neither as an
// exception nor as a hit.
bool occurs(const JsRegExp& re, const QString& text)
{
    try {
        return re.matchFrom(text, 0).has_value();
    } catch (const JsRegExpMatchError&) {
        return false;
    }
}

// Absent and malformed text both come back as none, so callers need no exception handling and
// treat a broken stored note like a new one.
std::optional<ParsedMemoryFile> tryParse(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    try {
        return parseMemoryFile(*text);
    } catch (const MemoryFormatError&) {
        return std::nullopt;
    }
}

// None stands for no note, no `applies_to` or a value that does not parse. In each case the stored
// note is not taken to belong to another machine.
std::optional<AppliesTo> storedScope(const std::optional<ParsedMemoryFile>& parsed)
{
    return parsed ? AppliesTo::parse(parsed->frontmatter.appliesTo) : std::nullopt;
}

} // namespace

MemoryWriteGuard::MemoryWriteGuard(DeviceSource device, std::shared_ptr<const DreamEvidence> evidence)
    : device_(std::move(device)), evidence_(std::move(evidence))
{
}

// With no known device there is nothing to compare with, so every scope passes. Otherwise a scope
// must be `all`, name this OS or this short id, or be named in the evidence: on machine
// `a1b2c3d4`, a run with evidence for `0000beef` may act on that device's notes too.
bool MemoryWriteGuard::mayActOn(const AppliesTo& scope) const
{
    const std::optional<DeviceIdentity> device = device_ ? device_() : std::nullopt;
    if (!device)
        return true;
    switch (scope.kind) {
    case AppliesToKind::all:
        return true;
    case AppliesToKind::os:
        return scope.os == hostOsName() || (evidence_ && evidence_->osNames.contains(scope.os.value_or(QString())));
    case AppliesToKind::device:
        return scope.deviceId == device->shortId
               || (evidence_ && evidence_->deviceIds.contains(scope.deviceId.value_or(QString())));
    }
    return true;
}

QString MemoryWriteGuard::acceptedForms() const
{
    QString forms = QStringLiteral("`all`, `macos`, `windows`, `linux`");
    // The label is offered only once the device is known; until then the list ends with the OS
    // names.
    if (const auto device = device_ ? device_() : std::nullopt)
        forms += QStringLiteral(", `") + device->label() + QLatin1Char('`');
    return forms;
}

QString MemoryWriteGuard::otherMachineText(const AppliesTo& stored) const
{
    QString text = QStringLiteral("This note is scoped to `") + stored.wire() + QStringLiteral("`, not to this machine");
    if (const auto device = device_ ? device_() : std::nullopt)
        text += QStringLiteral(" (`") + device->label() + QStringLiteral("`)");
    return text
           + QStringLiteral(" — it was hidden from your memory index on purpose. Do not modify or delete it from here; "
                            "something that looks different on this machine does not disprove it. If you have "
                            "something to record for this machine, write a separate note with its own file name.");
}

// Reached only for scopes that `mayActOn` turned down. `all` always passes there, so whatever is
// not a device scope here is an OS scope.
QString MemoryWriteGuard::foreignScopeText(const AppliesTo& scope) const
{
    QString text = QStringLiteral("`applies_to: ") + scope.wire() + QStringLiteral("` ")
                   + (scope.kind == AppliesToKind::device ? QStringLiteral("names a machine other than this one")
                                                          : QStringLiteral("names an OS other than this machine's"))
                   + QStringLiteral(". A note may only be scoped to this machine");
    if (const auto device = device_ ? device_() : std::nullopt)
        text += QStringLiteral(" (`") + device->label() + QStringLiteral("`)");
    return text + QStringLiteral(", to its OS, or to `all` — copy the label exactly from the Device line of the Runtime Context.");
}

// The order of the checks decides which refusal the model sees. The stored scope comes first so
// that a note cannot be taken over by rewriting its `applies_to`: one stored for `Laptop (id
// ffffffff)` and rewritten as `all` is refused, although the new text alone would pass.
std::optional<QString> MemoryWriteGuard::checkWrite(const QString& path, const std::optional<QString>& currentText,
                                                    const QString& newText) const
{
    if (!isMemoryNotePath(path))
        return std::nullopt;
    const std::optional<ParsedMemoryFile> current = tryParse(currentText);
    if (const auto stored = storedScope(current); stored && !mayActOn(*stored))
        return otherMachineText(*stored);

    const std::optional<ParsedMemoryFile> next = tryParse(newText);
    // Text that does not parse as a note has no scope to judge and is let through.
    if (!next)
        return std::nullopt;
    // This variant keeps the raw text of an invalid value, so a missing field and a mistyped one
    // get different messages.
    const AppliesToParse parsed = AppliesTo::parseOrInvalid(next->frontmatter.appliesTo);
    if (std::holds_alternative<std::monostate>(parsed))
        return QStringLiteral("Memory note is missing the `applies_to` frontmatter field. Add `applies_to:` with one of: ")
               + acceptedForms() + QLatin1Char('.');
    if (const auto* invalid = std::get_if<AppliesToInvalid>(&parsed))
        return QStringLiteral("`applies_to: ") + invalid->raw + QStringLiteral("` is not a valid value. Use one of: ")
               + acceptedForms() + QLatin1Char('.');
    const AppliesTo& scope = std::get<AppliesTo>(parsed);

    if (!mayActOn(scope)) {
        // The one way past a foreign scope: a run with evidence may give an existing note without
        // a scope an OS, even one the evidence does not name, if the description is the same and
        // the body differs only in outer whitespace. A device scope never qualifies.
        const bool pureClassification = evidence_ && current && !storedScope(current) && scope.kind == AppliesToKind::os
                                        && next->frontmatter.description == current->frontmatter.description
                                        && next->body.trimmed() == current->body.trimmed();
        if (!pureClassification)
            return foreignScopeText(scope);
    }
    if (scope.kind == AppliesToKind::all) {
        // Only `all` is searched, since a note scoped to one OS or machine may mention its paths.
        // The body goes first, so its finding is reported when the description has one too.
        std::optional<QString> what = findMachineSpecificContent(next->body);
        if (!what)
            what = findMachineSpecificContent(next->frontmatter.description);
        if (what)
            return QStringLiteral("This note is marked `applies_to: all` but mentions ") + *what
                   + QStringLiteral(", which is specific to one machine or OS. Scope it instead: use the OS (`macos` / "
                                    "`windows` / `linux`) if it holds on every machine running that OS, or this "
                                    "machine's label if it is only true here.");
    }
    return std::nullopt;
}

std::optional<QString> MemoryWriteGuard::checkDelete(const QString& path, const std::optional<QString>& currentText) const
{
    if (!isMemoryNotePath(path))
        return std::nullopt;
    // There is no new text to judge, so the stored scope alone decides; a note without a readable
    // scope can be deleted from any machine.
    if (const auto stored = storedScope(tryParse(currentText)); stored && !mayActOn(*stored))
        return otherMachineText(*stored);
    return std::nullopt;
}

MemoryWriteGuard::WriteGate MemoryWriteGuard::gateWrite() const
{
    // The closure holds its own copy of the guard and so stays usable after this object is gone.
    // The device source is still asked at each call, so an identity learned later takes effect in
    // gates handed out earlier.
    return [guard = *this](const QString& path, const std::optional<QString>& current, const QString& next) {
        return guard.checkWrite(path, current, next);
    };
}

MemoryWriteGuard::DeleteGate MemoryWriteGuard::gateDelete() const
{
    return [guard = *this](const QString& path, const std::optional<QString>& current) {
        return guard.checkDelete(path, current);
    };
}

std::optional<QString> MemoryWriteGuard::findMachineSpecificContent(const QString& text)
{
    for (const MachineFeature& f : machineFeatures())
        if (occurs(f.pattern, text))
            return f.what;
    return std::nullopt;
}

QSet<QString> MemoryWriteGuard::detectOsHints(const QString& text)
{
    // Goes through all rows instead of stopping at the first hit: `brew install x; C:\x` gives
    // both `macos` and `windows`.
    QSet<QString> out;
    for (const OsHint& h : osHints())
        if (occurs(h.pattern, text))
            out.insert(h.os);
    return out;
}

} // namespace tallisk
