/*
 * Defines the text form of a memory note and the small rules around it. Parsing splits a file into
 * frontmatter and body, and serializing writes the same layout with line breaks and quotes handled
 * so that values survive on one line. Type and applies_to values pass between text and typed form,
 * with unknown text becoming an empty optional in the parse functions. Visibility then compares a
 * parsed applies_to with the machine at hand. The age functions turn a modification time into
 * wording, each building on the whole days counted by memoryAgeDays.
 */
#include "memdir/memory_note.h"

#include "utils/js_regexp.h"

#include <QtCore/QHash>
#include <QtCore/QStringList>

namespace tallisk {

namespace {

// The order must match the values of MemoryType, since memoryTypeName indexes with the enum and
// parseMemoryType casts the index back. A new type also needs the loop bound there raised.
const char* const kTypeNames[] = {"user", "feedback", "project", "reference"};

// Frontmatter values are one line each: a line break inside a name or description would start
// a key of its own (an injected applies_to, a closing fence).
QString oneLine(QString value)
{
    for (QChar& c : value)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            c = QLatin1Char(' ');
    return value;
}

// Removes one matching pair of quotes. Only double quotes have escapes: the text "a \"b\": c" in
// double quotes becomes a "b": c, while single quotes are just stripped. A lone quote character is
// left as it is.
QString unquote(const QString& value)
{
    if (value.size() < 2)
        return value;
    const QChar first = value.front();
    if (first != value.back())
        return value;
    if (first == QLatin1Char('"'))
        return value.mid(1, value.size() - 2).replace(QStringLiteral("\\\""), QStringLiteral("\""));
    if (first == QLatin1Char('\''))
        return value.mid(1, value.size() - 2);
    return value;
}

// Leaves leading spaces in place, so an error message quotes the line with its indentation.
QString trimEnd(const QString& s)
{
    qsizetype n = s.size();
    while (n > 0 && s.at(n - 1).isSpace())
        --n;
    return s.left(n);
}

// A missing key comes out of the hash as an empty string, so absent and blank values both end up
// as no value.
std::optional<QString> nonEmpty(const QString& s)
{
    const QString t = s.trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}

} // namespace

QString memoryTypeName(MemoryType type) { return QString::fromLatin1(kTypeNames[int(type)]); }

QString memoryScopeName(MemoryScope scope)
{
    return scope == MemoryScope::user ? QStringLiteral("user") : QStringLiteral("community");
}

QString diagnosticName(MemoryType type) { return QStringLiteral("MemoryType.") + memoryTypeName(type); }
QString diagnosticName(MemoryScope scope) { return QStringLiteral("MemoryScope.") + memoryScopeName(scope); }

QString diagnosticName(AppliesToKind kind)
{
    static const char* const names[] = {"all", "os", "device"};
    return QStringLiteral("AppliesToKind.") + QLatin1String(names[int(kind)]);
}

// Ignores case and surrounding spaces, so " Feedback" is accepted. Unknown text gives the same
// result as no text.
std::optional<MemoryType> parseMemoryType(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    const QString t = text->trimmed().toLower();
    for (int i = 0; i < 4; ++i)
        if (t == QLatin1String(kTypeNames[i]))
            return MemoryType(i);
    return std::nullopt;
}

// The names must be those parseOrInvalid accepts for a system, because visibleOn compares the two
// as strings. Any platform other than Windows and macOS counts as "linux".
QString hostOsName()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#else
    return QStringLiteral("linux");
#endif
}

const AppliesTo& AppliesTo::all()
{
    static const AppliesTo value;
    return value;
}

// Three outcomes: monostate for missing or blank text, AppliesTo for a known form, and
// AppliesToInvalid with the trimmed text for anything else, so a caller can tell a typo from no
// value.
AppliesToParse AppliesTo::parseOrInvalid(const std::optional<QString>& raw)
{
    if (!raw)
        return std::monostate{};
    const QString value = raw->trimmed();
    if (value.isEmpty())
        return std::monostate{};
    const QString lower = value.toLower();
    if (lower == QLatin1String("all"))
        return all();
    if (lower == QLatin1String("macos") || lower == QLatin1String("windows") || lower == QLatin1String("linux"))
        return AppliesTo{AppliesToKind::os, lower, std::nullopt, std::nullopt};
    // Requires exactly eight hex digits. "Studio (id A1B2C3D4)" gives the name "Studio" and the id
    // "a1b2c3d4"; matching runs on the original value, so the name keeps its case.
    static const JsRegExp device = JsRegExp::compile(QStringLiteral("^(.*?)\\s*\\(\\s*id\\s+([0-9a-fA-F]{8})\\s*\\)$"));
    if (const auto m = device.matchFrom(value, 0))
        return AppliesTo{AppliesToKind::device, std::nullopt, m->captures[1].trimmed(), m->captures[2].toLower()};
    return AppliesToInvalid{value};
}

// Folds invalid text into no value, and appliesToVisibleOn shows a note without a value on every
// machine.
std::optional<AppliesTo> AppliesTo::parse(const std::optional<QString>& raw)
{
    AppliesToParse p = parseOrInvalid(raw);
    if (auto* a = std::get_if<AppliesTo>(&p))
        return *a;
    return std::nullopt;
}

// The reverse of parseOrInvalid: a parsed value written here parses to the same kind, system and
// id again.
QString AppliesTo::wire() const
{
    switch (kind) {
    case AppliesToKind::all:
        return QStringLiteral("all");
    case AppliesToKind::os:
        return os.value_or(QString());
    case AppliesToKind::device:
        return deviceName.value_or(QString()) + QStringLiteral(" (id ") + deviceId.value_or(QString()) + QLatin1Char(')');
    }
    return {};
}

bool AppliesTo::visibleOn(const std::optional<DeviceIdentity>& device) const
{
    // Without an identity nothing is hidden, not even notes for another operating system.
    if (!device)
        return true;
    switch (kind) {
    case AppliesToKind::all:
        return true;
    case AppliesToKind::os:
        return os == hostOsName();
    case AppliesToKind::device:
        // An exact comparison. Parsed ids are in lower case, so shortId has to be as well for a
        // match.
        return deviceId == device->shortId;
    }
    return true;
}

bool appliesToVisibleOn(const std::optional<AppliesTo>& appliesTo, const std::optional<DeviceIdentity>& device)
{
    return !appliesTo || appliesTo->visibleOn(device);
}

// Example: in "---\nname: a\n---\n\nbody" the closing fence is found at 11, the block is the 7
// characters from 4, and the body search starts at 15 and skips two line breaks to 17. Blank lines
// at the start of a body are therefore not kept.
ParsedMemoryFile parseMemoryFile(const QString& input)
{
    QString text = input;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (!text.startsWith(QStringLiteral("---\n")))
        throw MemoryFormatError(QStringLiteral("Memory file must start with a YAML frontmatter fence \"---\""));
    const qsizetype close = text.indexOf(QStringLiteral("\n---"), 4);
    if (close < 0)
        throw MemoryFormatError(QStringLiteral("Memory file frontmatter is missing closing \"---\""));
    const QString block = text.mid(4, close - 4);
    qsizetype bodyStart = close + 4;
    while (bodyStart < text.size() && text.at(bodyStart) == QLatin1Char('\n'))
        ++bodyStart;

    QHash<QString, QString> values;
    for (const QString& raw : block.split(QLatin1Char('\n'))) {
        const QString line = trimEnd(raw);
        if (line.isEmpty() || line.trimmed().startsWith(QLatin1Char('#')))
            continue;
        // Only the first colon separates, so "description: a: b" keeps "a: b" as its value. A line
        // with no colon rejects the whole file.
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0)
            throw MemoryFormatError(QStringLiteral("Unparseable frontmatter line: \"") + line + QLatin1Char('"'));
        // A repeated key replaces the earlier value. Keys not picked out below are dropped without
        // an error.
        values.insert(line.left(colon).trimmed(), unquote(line.mid(colon + 1).trimmed()));
    }
    ParsedMemoryFile out;
    out.frontmatter.name = values.value(QStringLiteral("name")).trimmed();
    out.frontmatter.description = values.value(QStringLiteral("description")).trimmed();
    out.frontmatter.type = nonEmpty(values.value(QStringLiteral("type")));
    out.frontmatter.appliesTo = nonEmpty(values.value(QStringLiteral("applies_to")));
    out.body = text.mid(bodyStart);
    return out;
}

// Writes the layout parseMemoryFile reads. The one blank line after the closing fence is skipped
// again on reading, and a body without a final line break gets one.
QString serializeMemoryFile(const QString& name, const QString& description, const QString& type,
                            const std::optional<QString>& appliesTo, const QString& body)
{
    QString desc = oneLine(description);
    // Quotes inside are escaped before the outer pair is added, so unquote can restore them. Line
    // breaks are already spaces at this point.
    if (desc.contains(QLatin1Char(':')) || desc.contains(QLatin1Char('#')))
        desc = QLatin1Char('"') + desc.replace(QStringLiteral("\""), QStringLiteral("\\\"")) + QLatin1Char('"');
    QString out = QStringLiteral("---\nname: ") + oneLine(name) + QStringLiteral("\ndescription: ") + desc
                  + QStringLiteral("\ntype: ") + oneLine(type) + QLatin1Char('\n');
    if (appliesTo && !appliesTo->isEmpty())
        out += QStringLiteral("applies_to: ") + oneLine(*appliesTo) + QLatin1Char('\n');
    out += QStringLiteral("---\n\n") + body;
    if (!body.endsWith(QLatin1Char('\n')))
        out += QLatin1Char('\n');
    return out;
}

// Counts full spans of 24 hours, not calendar days: 47 hours give 1. A time in the future gives 0.
int memoryAgeDays(const QDateTime& mtime, const QDateTime& now)
{
    const qint64 ms = mtime.msecsTo(now);
    return ms <= 0 ? 0 : int(ms / (24LL * 3600 * 1000));
}

QString memoryAge(const QDateTime& mtime, const QDateTime& now)
{
    const int days = memoryAgeDays(mtime, now);
    if (days == 0)
        return QStringLiteral("today");
    if (days == 1)
        return QStringLiteral("yesterday");
    return QString::number(days) + QStringLiteral(" days ago");
}

QString memoryFreshnessText(const QDateTime& mtime, const QDateTime& now)
{
    const int days = memoryAgeDays(mtime, now);
    // The warning starts at 48 hours; anything younger yields an empty string.
    if (days <= 1)
        return {};
    return QStringLiteral("This memory is ") + QString::number(days)
           + QStringLiteral(" days old. Memories are point-in-time observations, not live state — claims about "
                            "specific facts (numbers, dates, named entities) may be outdated. Verify against current "
                            "data before asserting as fact.");
}

QString memoryFreshnessNote(const QDateTime& mtime, const QDateTime& now)
{
    const QString text = memoryFreshnessText(mtime, now);
    // Empty stays empty, so a fresh note does not produce a bare pair of tags.
    if (text.isEmpty())
        return {};
    return QStringLiteral("<system-reminder>") + text + QStringLiteral("</system-reminder>\n");
}

} // namespace tallisk
