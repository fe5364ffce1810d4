/*
 * Turns the bytes of a crash capture status or crash metadata document into a fresh JSON object,
 * and checks dump files by their structure. Both JSON validators go through strictObject, test the
 * fields they know, then copy the accepted ones one by one, so an unknown key never reaches the
 * output. A failed check in them throws a parse Error through invalid, whereas the yes-or-no
 * checks return false and the pending count returns none. Between calls only compiled patterns and
 * a fixed name list are kept.
 */
#include "services/diagnostics/diagnostic_native_crash.h"

#include "utils/error.h"
#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringDecoder>

#include <cstring>

namespace tallisk {

namespace {

[[noreturn]] void invalid(const char* message)
{
    throw Error(ErrorKind::parse, QString::fromLatin1(message));
}

// Decodes, parses, then requires an object, in that order, so the caller's message is used only
// for valid JSON of another type, such as an array. The callers' value() lookups need an object;
// on other types the JSON library throws its own error.
Json strictObject(const QByteArray& bytes, const char* message)
{
    // The decoder works lazily: converting its result to QString is what runs it, so hasError()
    // would report nothing without that discarded conversion. Stateless makes a sequence cut off
    // at the end an error too.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)QString(decoder(bytes));
    if (decoder.hasError())
        invalid("Invalid UTF-8");
    const std::optional<Json> parsed = tryParseJson(bytes);
    if (!parsed)
        invalid("Invalid JSON");
    if (!parsed->is_object())
        invalid(message);
    return *parsed;
}

bool isText(const Json& v, const char* text)
{
    return v.is_string() && v.get<std::string>() == text;
}

// Builds the number from single bytes, lowest first, so neither alignment nor the host's byte
// order matters: 20 00 00 00 in hex gives 32. There is no bounds check; the caller must know that
// offset + 4 lies within the bytes.
quint32 readU32(const QByteArray& bytes, qint64 offset)
{
    quint32 v = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData() + offset);
    v = quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
    return v;
}

} // namespace

bool DiagnosticNativeCrash::isUnsigned32(const Json& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= 4294967295ULL;
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        return v >= 0 && v <= 4294967295LL;
    }
    return false;
}

std::optional<QString> DiagnosticNativeCrash::safeTime(const Json& value)
{
    if (!value.is_string())
        return std::nullopt;
    const auto t = parseIsoUtc(QString::fromStdString(value.get<std::string>()));
    if (!t)
        return std::nullopt;
    return isoUtc(*t);
}

Json DiagnosticNativeCrash::validateCaptureStatus(const QByteArray& bytes)
{
    const Json src = strictObject(bytes, "Invalid Windows crash capture status");
    // A missing key reads as null, which fails every one of these tests, so absence needs no test
    // of its own. This also makes the src[...] reads below valid: operator[] on a const object
    // needs the key to exist.
    if (src.value("schema", Json()) != Json(1) || !isText(src.value("kind", Json()), "windows_crash_capture")
        || !src.value("configured", Json()).is_boolean()
        || !isText(src.value("capture_method", Json()), "unhandled_exception_filter")
        || !isUnsigned32(src.value("win32_error", Json())) || !isUnsigned32(src.value("pruned_files", Json())))
        invalid("Invalid Windows crash capture status");
    const auto utc = safeTime(src.value("utc", Json()));
    if (!utc)
        invalid("Invalid Windows crash capture timestamp");
    Json out = Json::object();
    out["schema"] = 1;
    out["kind"] = "windows_crash_capture";
    out["configured"] = src["configured"];
    out["capture_method"] = "unhandled_exception_filter";
    out["win32_error"] = src["win32_error"];
    out["pruned_files"] = src["pruned_files"];
    out["utc"] = *utc;
    return out;
}

Json DiagnosticNativeCrash::validateCrashMetadata(const QString& fileName, const QByteArray& bytes)
{
    const Json src = strictObject(bytes, "Invalid Windows crash metadata");
    if (src.value("schema", Json()) != Json(1) || !isText(src.value("kind", Json()), "windows_native_crash"))
        invalid("Invalid Windows crash metadata");
    static const QRegularExpression nameForm(QStringLiteral("^native_crash_\\d{8}T\\d{6}Z_(\\d+)\\.json$"));
    const auto m = nameForm.match(fileName);
    if (!m.hasMatch())
        invalid("Invalid Windows crash metadata fields");
    // chopped(5) takes off ".json", so native_crash_20250301T140509Z_4242.json must name
    // native_crash_20250301T140509Z_4242.dmp as its dump.
    const QString expectedDump = fileName.chopped(5) + QStringLiteral(".dmp");
    bool pidOk = false;
    const qulonglong namePid = m.captured(1).toULongLong(&pidOk);

    // The runner writes "unavailable" when it cannot convert the dump's time; that crash is
    // still worth exporting, so the word is kept as it stands.
    const Json utcSource = src.value("utc", Json());
    std::optional<QString> utc = safeTime(utcSource);
    if (!utc && isText(utcSource, "unavailable"))
        utc = QStringLiteral("unavailable");
    const Json pid = src.value("process_id", Json());
    const Json dump = src.value("dump_file", Json());
    // isUnsigned32 has to come before get, which throws the library's type error for a non-number.
    // The process id must be non-zero and equal the one in the file name, so metadata stored under
    // another process's name is refused.
    if (!utc || !isUnsigned32(pid) || pid.get<std::uint64_t>() == 0 || !pidOk || pid.get<std::uint64_t>() != namePid
        || !isUnsigned32(src.value("thread_id", Json())) || !dump.is_string()
        || QString::fromStdString(dump.get<std::string>()) != expectedDump)
        invalid("Invalid Windows crash metadata fields");
    const Json parse = src.value("parse_status", Json());
    if (!isText(parse, "parsed") && !isText(parse, "exception_stream_missing"))
        invalid("Invalid Windows crash parse status");

    Json out = Json::object();
    out["schema"] = 1;
    out["kind"] = "windows_native_crash";
    out["utc"] = *utc;
    out["process_id"] = pid;
    out["thread_id"] = src["thread_id"];
    out["parse_status"] = parse;
    out["dump_file"] = dump;

    // One of the three keys is enough to require them all, because a missing one reads as null and
    // fails its check. Either parse status may come with or without them.
    if (src.contains("exception_code") || src.contains("exception_name") || src.contains("exception_address")) {
        static const QStringList names{QStringLiteral("access_violation"),       QStringLiteral("array_bounds_exceeded"),
                                       QStringLiteral("datatype_misalignment"),  QStringLiteral("float_divide_by_zero"),
                                       QStringLiteral("illegal_instruction"),    QStringLiteral("integer_divide_by_zero"),
                                       QStringLiteral("stack_overflow"),         QStringLiteral("heap_corruption"),
                                       QStringLiteral("fast_fail"),              QStringLiteral("other")};
        const Json code = src.value("exception_code", Json());
        const Json name = src.value("exception_name", Json());
        const Json address = src.value("exception_address", Json());
        if (!isUnsigned32(code) || !name.is_string() || !names.contains(QString::fromStdString(name.get<std::string>()))
            || !isNativeHex(address))
            invalid("Invalid Windows exception metadata");
        out["exception_code"] = code;
        out["exception_name"] = name;
        out["exception_address"] = address;
    }
    if (src.contains("faulting_module")) {
        const Json& mod = src["faulting_module"];
        static const QRegularExpression moduleName(QStringLiteral("^[A-Za-z0-9_. ()-]{1,128}$"));
        // The type test on name comes before get, which would throw the library's own error for a
        // non-string. The pattern has no slash, backslash or colon, so a bare file name passes and
        // a path does not.
        if (!mod.is_object() || !mod.value("name", Json()).is_string()
            || !moduleName.match(QString::fromStdString(mod["name"].get<std::string>())).hasMatch()
            || !isNativeHex(mod.value("base", Json())) || !isNativeHex(mod.value("rva", Json()))
            || !isUnsigned32(mod.value("timestamp", Json())) || !isUnsigned32(mod.value("checksum", Json())))
            invalid("Invalid Windows module metadata");
        Json m2 = Json::object();
        for (const char* key : {"name", "base", "rva", "timestamp", "checksum"})
            m2[key] = mod[key];
        // Guid and age go together: with just one present the other reads as null and the document
        // is refused. With neither, the module is exported without them.
        if (mod.contains("pdb_guid") || mod.contains("pdb_age")) {
            static const QRegularExpression guid(
                QStringLiteral("^[A-Fa-f0-9]{8}-[A-Fa-f0-9]{4}-[A-Fa-f0-9]{4}-[A-Fa-f0-9]{4}-[A-Fa-f0-9]{12}$"));
            const Json g = mod.value("pdb_guid", Json());
            if (!g.is_string() || !guid.match(QString::fromStdString(g.get<std::string>())).hasMatch()
                || !isUnsigned32(mod.value("pdb_age", Json())))
                invalid("Invalid Windows symbol identity");
            m2["pdb_guid"] = g;
            m2["pdb_age"] = mod["pdb_age"];
        }
        out["faulting_module"] = std::move(m2);
    }
    return out;
}

// Accepts a lower-case 0x and 1 to 16 digits, the width of a 64-bit address; a bare "0x" or 17
// digits fail.
bool DiagnosticNativeCrash::isNativeHex(const Json& value)
{
    if (!value.is_string())
        return false;
    static const QRegularExpression hex(QStringLiteral("^0x[a-fA-F0-9]{1,16}$"));
    return hex.match(QString::fromStdString(value.get<std::string>())).hasMatch();
}

bool DiagnosticNativeCrash::isValidMinidump(const QByteArray& bytes)
{
    const qint64 length = bytes.size();
    if (length < 32 || std::memcmp(bytes.constData(), "MDMP", 4) != 0)
        return false;
    const quint32 count = readU32(bytes, 8);
    const quint32 directory = readU32(bytes, 12);
    if (count < 1 || count > 4095 || directory < 32 || directory % 4 != 0)
        return false;
    // The first test keeps the subtraction from going negative, and 64-bit arithmetic keeps count
    // * 12 from wrapping. With length 44 and directory 32, one entry fits exactly (12 > 12 is
    // false) and two do not.
    if (qint64(directory) > length || qint64(count) * 12 > length - qint64(directory))
        return false;
    // The directory check above keeps these reads in bounds. In each 12-byte entry the size is at
    // +4 and the offset at +8. In 44 bytes, offset 32 leaves room for 12, so size 13 fails.
    for (quint32 i = 0; i < count; ++i) {
        const qint64 entry = qint64(directory) + qint64(i) * 12;
        const quint32 size = readU32(bytes, entry + 4);
        const quint32 offset = readU32(bytes, entry + 8);
        if (qint64(offset) > length || qint64(size) > length - qint64(offset))
            return false;
    }
    return true;
}

std::optional<int> DiagnosticNativeCrash::pendingDumpCount(const QString& captureFolder)
{
    if (captureFolder.isEmpty())
        return std::nullopt;
    try {
        const QString pending = QDir(captureFolder).filePath(QStringLiteral("pending"));
        const QFileInfo info(pending);
        // exists() follows links and is false for a broken one; the isSymLink() test sends that
        // case on to none instead of 0.
        if (!info.exists() && !info.isSymLink())
            return 0;
        if (info.isSymLink() || !info.isDir())
            return std::nullopt;
        int count = 0;
        const auto entries = QDir(pending).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
        for (const QFileInfo& e : entries)
            if (!e.isSymLink() && e.isFile() && e.suffix().toLower() == QLatin1String("dmp"))
                ++count;
        return count;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace tallisk
