/*
 * Builds a redacted snapshot of configuration state for a diagnostic export. snapshot() moves the
 * work to a worker, where collect() cleans the runtime state and then turns each source into one
 * entry: passed on with its given status, taken from memory, or read from a file that passes name,
 * root, link and size checks. A source that fails becomes an entry with a status and a reason, and
 * the rest go on. Two running totals, bytes read and report bytes, are shared across the sources,
 * so their order decides which still fit. The finished document feeds both the manifest and the
 * archive file.
 */
#include "services/diagnostics/diagnostic_configuration.h"

#include "services/diagnostics/diagnostic_configuration_redaction.h"
#include "utils/async/future.h"
#include "utils/error.h"
#include "utils/time.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringDecoder>

namespace tallisk {

namespace {

// A path on disk is read only if its file name is in this list, compared with case, or if it meets
// the managed-settings.d rule in collect().
const QStringList& configurationFileNames()
{
    static const QStringList names{QStringLiteral("mcp.json"),          QStringLiteral("mcp.local.json"),
                                   QStringLiteral("mcp.approved.json"), QStringLiteral("managed-settings.json"),
                                   QStringLiteral("installed_plugins.json"), QStringLiteral("known_marketplaces.json"),
                                   QStringLiteral("plugin.json"),       QStringLiteral("storage.json"),
                                   QStringLiteral("feature_flags.json"), QStringLiteral("settings.json"),
                                   QStringLiteral("settings.local.json")};
    return names;
}

QString normalisedPath(const QString& path)
{
    // Makes the path absolute and resolves dots by text alone. Links are not followed, which lets
    // collect() detect them by comparing with the canonical path.
    return QDir::cleanPath(QDir(path).absolutePath());
}

// Compares text, so both paths must have been through normalisedPath() first.
bool within(const QString& path, const QString& root)
{
#if defined(Q_OS_WIN)
    const Qt::CaseSensitivity cs = Qt::CaseInsensitive;
#else
    const Qt::CaseSensitivity cs = Qt::CaseSensitive;
#endif
    if (path.compare(root, cs) == 0)
        return true;
    // The slash keeps siblings out: with root /a/proj, /a/proj/mcp.json is inside but
    // /a/project2/mcp.json is not. A root such as / already ends in one and gets no second.
    const QString prefix = root.endsWith(u'/') ? root : root + u'/';
    return path.startsWith(prefix, cs);
}

// A format error that keeps only its message and offset: no text of the file reaches it.
class ConfigurationFormatError : public Error {
public:
    ConfigurationFormatError(const QString& message, std::optional<qint64> offset)
        : Error(ErrorKind::parse, message), offset_(offset)
    {
    }
    ErrorDetails details() const override
    {
        ErrorDetails d;
        d.offset = offset_;
        return d;
    }
    std::optional<qint64> offset_;
};

qint64 jsonBytes(const Json& v)
{
    // Measures the encoded size with the encoder that files() uses for the archive, so the report
    // limits count bytes and not characters.
    return toJsonBytes(v).size();
}

} // namespace

Json DiagnosticConfigurationSnapshot::manifest() const
{
    Json m = Json::object();
    // One omission of whatever kind is enough to turn the status to partial and complete to false.
    m["status"] = omissions.isEmpty() ? "collected" : "partial";
    m["complete"] = omissions.isEmpty();
    // Counts the entries in the document, including failed ones and stubs, but not sources beyond
    // the file limit.
    m["source_count"] = qint64(document.value("sources", Json::array()).size());
    m["omissions"] = document.value("omissions", Json::array());
    m["runtime_is_preexisting_snapshot"] = true;
    m["network_refresh"] = false;
    m["secret_store_read"] = false;
    return m;
}

DiagnosticArchiveMap DiagnosticConfigurationSnapshot::files() const
{
    DiagnosticArchiveMap out;
    out.set(QStringLiteral("configuration/snapshot.json"), toJsonBytes(document));
    return out;
}

DiagnosticConfiguration::DiagnosticConfiguration(DiagnosticRedaction redaction)
    : DiagnosticConfiguration(std::move(redaction), Limits())
{
}

DiagnosticConfiguration::DiagnosticConfiguration(DiagnosticRedaction redaction, Limits limits)
    : redaction_(std::move(redaction)), limits_(limits)
{
}

Task<DiagnosticConfigurationSnapshot> DiagnosticConfiguration::snapshot(QStringList registeredRoots, Json runtime,
                                                                        std::vector<DiagnosticConfigurationSource> sources) const
{
    // The worker gets a copy of this object and owns the arguments, so the caller's object may go
    // away while the work is running.
    QFuture<DiagnosticConfigurationSnapshot> running =
        QtConcurrent::run(blockingWorkPool(), [self = *this, registeredRoots = std::move(registeredRoots), runtime = std::move(runtime),
                           sources = std::move(sources)] { return self.collect(registeredRoots, runtime, sources); });
    Task<DiagnosticConfigurationSnapshot> waiting = awaitFuture(std::move(running));
    co_return co_await waiting;
}

DiagnosticConfigurationSnapshot DiagnosticConfiguration::collect(const QStringList& registeredRoots, const Json& runtime,
                                                                 const std::vector<DiagnosticConfigurationSource>& sources) const
{
    // One cleaner serves the runtime and the sources, so the secrets it remembers accumulate over
    // the whole run. Its truncated flag also persists, so it is reset after each report; otherwise
    // the next source would be blamed too.
    DiagnosticConfigurationRedaction cleaner(redaction_);
    QStringList omissions;
    // A runtime that is not an object is replaced by an empty one, with no omission recorded.
    Json cleanRuntime = cleaner.clean(runtime.is_object() ? runtime : Json::object());
    if (cleaner.truncated()) {
        omissions << QStringLiteral("runtime:sanitization_limit");
        cleaner.resetTruncated();
    }
    if (jsonBytes(cleanRuntime) > maxRuntimeBytes) {
        cleanRuntime = Json{{"status", "unavailable"}, {"reason", "report_byte_limit"}};
        omissions << QStringLiteral("runtime:report_byte_limit");
    }
    // Measured after a possible replacement, so an oversized runtime costs the report only the
    // size of its stub.
    qint64 reportBytes = jsonBytes(cleanRuntime);
    qint64 bytesRead = 0;
    QStringList roots;
    for (const QString& r : registeredRoots)
        roots << normalisedPath(r);

    Json list = Json::array();
    int handled = 0;
    for (const DiagnosticConfigurationSource& source : sources) {
        // The counter is compared before it grows: with a limit of 2, the third source sees 2 and
        // ends the loop. The omission for the rest is added once after the loop.
        if (handled++ >= limits_.maxFiles)
            break;
        Json obj = Json::object();
        obj["id"] = source.id;
        obj["category"] = source.category;
        obj["scope"] = source.scope;
        if (source.path)
            obj["path"] = *source.path;
        obj["status"] = source.status;
        if (source.error)
            obj["error"] = *source.error;
        if (source.status != QLatin1String("available")) {
            // A source that arrives with another status is passed on as it is: no file is opened,
            // and content it may carry is not copied.
            omissions << source.id + u':' + source.status;
        } else if (source.content) {
            // Content supplied from memory wins over the path, so the file is not read even if
            // both are given.
            obj["content"] = *source.content;
            obj["origin"] = "preexisting_memory_snapshot";
        } else if (!source.path) {
            obj["status"] = "unavailable";
            omissions << source.id + QStringLiteral(":unavailable");
        } else {
            const QString path = normalisedPath(*source.path);
            const QFileInfo name(path);
            // Besides the fixed names, JSON files directly inside managed-settings.d count, if the
            // category agrees. There 10-base.json passes, while .10-base.json does not because of
            // its leading dot.
            const bool eligible = configurationFileNames().contains(name.fileName())
                || (source.category == QLatin1String("managed_settings")
                    && QFileInfo(name.path()).fileName() == QLatin1String("managed-settings.d")
                    && path.endsWith(QLatin1String(".json")) && !name.fileName().startsWith(u'.'));
            bool registered = false;
            for (const QString& r : roots)
                registered = registered || within(path, r);
            // The name and the location must both fit, and both are settled from the path text
            // before the file is looked at.
            if (!eligible || !registered) {
                obj["status"] = "unavailable";
                obj["reason"] = "unregistered_configuration_path";
            } else {
                try {
                    const QFileInfo first(path);
                    if (!first.exists()) {
                        obj["status"] = "missing";
                    } else if (!first.isFile() || first.isSymLink() || normalisedPath(first.canonicalFilePath()) != path) {
                        // The canonical path also exposes a link in a parent folder, which
                        // isSymLink() on the file itself would miss.
                        obj["status"] = "unavailable";
                        obj["reason"] = "symlink_or_non_regular_file";
                    } else if (first.size() > limits_.maxFileBytes || bytesRead + first.size() > limits_.maxTotalBytes) {
                        // Judged by the reported size before opening. With a total limit of 1000
                        // and 900 bytes already read, a file of 150 is skipped, but a later one of
                        // 80 still fits because the skipped file was not counted.
                        obj["status"] = "unavailable";
                        obj["reason"] = "byte_limit";
                        obj["bytes"] = first.size();
                    } else {
                        QFile file(path);
                        QByteArray bytes;
                        const bool opened = file.open(QIODevice::ReadOnly);
                        // Asks for one byte above the limit, so a file that grew after the size
                        // check shows itself as too large without being read whole.
                        if (opened)
                            bytes = file.read(limits_.maxFileBytes + 1);
                        // Evaluated before close(), which may change the file's error state.
                        const bool failed = !opened || file.error() != QFileDevice::NoError;
                        file.close();
                        if (failed)
                            throw Error(ErrorKind::file, QStringLiteral("Configuration file could not be read"));
                        // Counted as soon as the bytes are read, so a file rejected further down
                        // still uses up part of the total.
                        bytesRead += bytes.size();
                        obj["bytes"] = qint64(bytes.size());
                        obj["modified_at"] = isoUtc(first.lastModified().toUTC());
                        QFileInfo second(path);
                        // A fresh look at the file after reading. If size, modification time or
                        // metadata change time differ from the first look, the bytes may mix two
                        // versions, so the content is left out.
                        second.refresh();
                        if (second.size() != first.size() || second.lastModified() != first.lastModified()
                            || second.metadataChangeTime() != first.metadataChangeTime() || !second.isFile()) {
                            obj["status"] = "changed_during_export";
                        } else if (bytes.size() > limits_.maxFileBytes || bytesRead > limits_.maxTotalBytes) {
                            // Applies the limits again to the bytes that were read, since the
                            // first test had only the reported size.
                            obj["status"] = "unavailable";
                            obj["reason"] = "byte_limit";
                        } else {
                            // Stateless decoding treats a character cut off at the end of the file
                            // as an error instead of waiting for more input.
                            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
                            const QString text = decoder(bytes);
                            if (decoder.hasError())
                                throw ConfigurationFormatError(QStringLiteral("Invalid UTF-8"), std::nullopt);
                            Json parsed;
                            try {
                                parsed = parseJson(bytes);
                            } catch (const Json::parse_error& e) {
                                // The byte offset of the error, as a character offset into the text.
                                const qint64 byteOffset = qint64(e.byte) > 0 ? qint64(e.byte) - 1 : 0;
                                // Characters here are UTF-16 units. For {"é": x} the parser stops
                                // at byte 8, so seven bytes come before it; é takes two of them
                                // but is one unit, which gives an offset of 6.
                                const qint64 chars = QString::fromUtf8(bytes.left(byteOffset)).size();
                                ConfigurationFormatError err(QStringLiteral("Invalid JSON"), chars);
                                Json pe = Json::object();
                                pe["message"] = "Invalid JSON";
                                pe["offset"] = chars;
                                const QStringView before = QStringView(text).left(std::min<qsizetype>(chars, text.size()));
                                pe["line"] = qint64(before.count(u'\n')) + 1;
                                pe["column"] = qint64(before.size() - (before.lastIndexOf(u'\n') + 1)) + 1;
                                pe["path"] = path;
                                pe["excerpt_status"] = "omitted_unparsed_content";
                                pe["excerpt_omission"] = "invalid_json_cannot_guarantee_recursive_credential_scrubbing";
                                obj["status"] = "failed";
                                obj["error"] = redaction_.error(std::make_exception_ptr(err));
                                obj["parse_error"] = std::move(pe);
                                obj["parse_status"] = "failed";
                                parsed = Json();
                            }
                            // The failure is recognised by this key and not by a null value,
                            // because a file that holds just null parses correctly and belongs in
                            // the branch below.
                            if (!obj.contains("parse_error")) {
                                if (!parsed.is_object()) {
                                    ConfigurationFormatError err(QStringLiteral("Configuration root must be an object"), std::nullopt);
                                    obj["status"] = "failed";
                                    obj["error"] = redaction_.error(std::make_exception_ptr(err));
                                    obj["parse_error"] = Json{{"message", "Configuration root must be an object"},
                                                              {"offset", nullptr},
                                                              {"line", nullptr},
                                                              {"column", nullptr},
                                                              {"path", path},
                                                              {"excerpt_status", "omitted_unparsed_content"},
                                                              {"excerpt_omission",
                                                               "invalid_json_cannot_guarantee_recursive_credential_scrubbing"}};
                                    obj["parse_status"] = "failed";
                                } else {
                                    // Still the raw content at this point; it is cleaned together
                                    // with the rest of the entry after the branches.
                                    obj["content"] = std::move(parsed);
                                    obj["origin"] = "registered_configuration_file";
                                    obj["parse_status"] = "json_valid";
                                }
                            }
                        }
                    }
                } catch (const ConfigurationFormatError& e) {
                    // Invalid UTF-8 arrives here. No offset is known for it, so the position
                    // fields are null.
                    obj["status"] = "failed";
                    obj["error"] = redaction_.error(std::make_exception_ptr(e));
                    obj["parse_error"] = Json{{"message", e.message()}, {"offset", nullptr}, {"line", nullptr}, {"column", nullptr},
                                              {"path", path}, {"excerpt_status", "omitted_unparsed_content"},
                                              {"excerpt_omission", "invalid_json_cannot_guarantee_recursive_credential_scrubbing"}};
                    obj["parse_status"] = "failed";
                } catch (...) {
                    // Takes the remaining failures, such as a file that could not be opened or
                    // read. The parse status says unavailable, since the content was not judged.
                    obj["status"] = "failed";
                    obj["error"] = redaction_.error(std::current_exception());
                    obj["parse_status"] = "unavailable";
                }
            }
            // Read back from the entry, so the file branches above only have to set a status and
            // the omission follows from it. The branches that do not reach this point add their
            // own.
            const QString status = QString::fromStdString(obj["status"].get<std::string>());
            if (status != QLatin1String("available"))
                omissions << source.id + u':' + status;
        }
        // Cleans the entry as a whole, so the path and error texts pass through the cleaner as
        // well as the content.
        Json cleaned = cleaner.clean(obj);
        if (cleaner.truncated()) {
            omissions << source.id + QStringLiteral(":sanitization_limit");
            cleaner.resetTruncated();
        }
        // The hash covers the cleaned content, so it can be checked against the exported entry and
        // will differ from a hash of the file when cleaning changed something.
        if (cleaned.contains("content"))
            cleaned["scrubbed_sha256"] = QString::fromLatin1(
                QCryptographicHash::hash(toJsonBytes(cleaned["content"]), QCryptographicHash::Sha256).toHex());
        const qint64 size = jsonBytes(cleaned);
        // An entry that does not fit is replaced and the loop goes on, so a smaller one after it
        // can still get in. With a limit of 1000 and 900 used, an entry of 300 becomes a stub.
        if (reportBytes + size > limits_.maxReportBytes) {
            Json stub = Json::object();
            // The stub is built from the source and not from the cleaned entry, so its id and path
            // have to be scrubbed here.
            stub["id"] = redaction_.scrub(source.id);
            if (source.path)
                stub["path"] = redaction_.scrub(*source.path);
            stub["category"] = source.category;
            stub["scope"] = source.scope;
            stub["status"] = "unavailable";
            stub["reason"] = "report_byte_limit";
            cleaned = std::move(stub);
            omissions << source.id + QStringLiteral(":report_byte_limit");
        }
        // Measured again because the entry may now be the stub.
        reportBytes += jsonBytes(cleaned);
        list.push_back(std::move(cleaned));
    }
    if (int(sources.size()) > limits_.maxFiles)
        omissions << QStringLiteral("sources:file_count_limit");

    // Omissions contain source ids supplied by the caller, so they are scrubbed before they enter
    // the document and the result.
    QStringList scrubbed;
    for (const QString& o : omissions)
        scrubbed << redaction_.scrub(o);
    DiagnosticConfigurationSnapshot out;
    Json& doc = out.document;
    doc["schema_version"] = 1;
    doc["captured_at"] = isoUtc(QDateTime::currentDateTimeUtc());
    doc["settings_precedence_low_to_high"] = QStringList{"user", "project", "local", "managed"};
    doc["mcp_precedence_low_to_high"] = QStringList{"plugin", "user", "approved_project", "local"};
    doc["effective_state_authority"] = "runtime_snapshot_not_recomputed_from_files";
    // The configured limits are stored beside the bytes really read, so a reader of the report can
    // tell why a source was left out.
    doc["limits"] = Json{{"max_files", limits_.maxFiles},
                         {"max_file_bytes", limits_.maxFileBytes},
                         {"max_total_bytes", limits_.maxTotalBytes},
                         {"max_report_bytes", limits_.maxReportBytes},
                         {"file_bytes_read", bytesRead}};
    doc["runtime"] = std::move(cleanRuntime);
    doc["sources"] = std::move(list);
    doc["omissions"] = scrubbed;
    doc["privacy"] = Json{{"credential_scrubbing", "recursive_and_command_arguments"},
                          {"raw_invalid_file_content", false},
                          {"business_content", false},
                          {"secret_store_read", false},
                          {"network_refresh", false}};
    out.omissions = scrubbed;
    // The remembered secrets travel beside the document and not in it; neither manifest() nor
    // files() writes them out.
    out.secrets = cleaner.rememberedSecrets();
    return out;
}

} // namespace tallisk
