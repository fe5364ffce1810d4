#include "services/lsp/lsp_diagnostics.h"

#include "services/lsp/lsp_log.h"
#include "services/lsp/lsp_server_manager.h"
#include "utils/async/on_worker.h"
#include "utils/async/serial_queue.h"
#include "utils/error.h"
#include "utils/exception_text.h"
#include "utils/failures.h"
#include "platform/outside_text.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QSet>
#include <QtCore/QUrl>

#include <algorithm>
#include <map>

namespace tallisk {

namespace {
struct PendingDiagnostic {
    QString serverName;
    QString rootPath;
    LspDiagnosticFile file;
    qsizetype bytes = 0;
};

struct DiagnosticsState {
    std::map<qint64, PendingDiagnostic> pending;  // ids rise, so the map keeps insertion order
    QHash<QString, qint64> latest;                // server, root and file -> its pending id
    qint64 counter = 0;
    qsizetype pendingBytes = 0;
    QList<QString> deliveredOrder;
    // Digests of the keys handed out, per file: a key holds the whole message.
    QHash<QString, QSet<QByteArray>> delivered;
    // Publishes are converted one after another, so the latest of a file still replaces the rest.
    SerialQueue conversions;
    // Counts resets: a conversion still running from before one lands nowhere.
    quint64 generation = 0;
};

DiagnosticsState& state()
{
    static DiagnosticsState s;
    return s;
}

constexpr int perFile = 10;
constexpr int perCall = 30;
constexpr int deliveredFiles = 500;
constexpr int summaryLimit = 4000;

QString pathOfUri(const QString& uri)
{
    if (!uri.startsWith(QLatin1String("file://")))
        return uri;
    const QUrl url(uri);
    if (!url.isValid() || !url.isLocalFile())
        return uri;
    const QString path = url.toLocalFile();
    return path.isEmpty() ? uri : path;
}

QString severityName(LspDiagnosticSeverity s)
{
    switch (s) {
    case LspDiagnosticSeverity::error:
        return QStringLiteral("error");
    case LspDiagnosticSeverity::warning:
        return QStringLiteral("warning");
    case LspDiagnosticSeverity::info:
        return QStringLiteral("info");
    case LspDiagnosticSeverity::hint:
        break;
    }
    return QStringLiteral("hint");
}

QString severitySymbol(LspDiagnosticSeverity s)
{
    switch (s) {
    case LspDiagnosticSeverity::error:
        return QString::fromUtf8("\u2717");
    case LspDiagnosticSeverity::warning:
        return QString::fromUtf8("\u26a0");
    case LspDiagnosticSeverity::info:
        return QString::fromUtf8("\u2139");
    case LspDiagnosticSeverity::hint:
        break;
    }
    return QString::fromUtf8("\u2022");
}

std::optional<LspDiagnosticPosition> position(const Json& j)
{
    if (!j.is_object() || !j.contains("line") || !j.contains("character") || !j["line"].is_number() ||
        !j["character"].is_number())
        return std::nullopt;
    return LspDiagnosticPosition{int(j["line"].get<double>()), int(j["character"].get<double>())};
}

QString pendingKey(const QString& serverName, const QString& rootPath, const QString& uri)
{
    return serverName + u'\n' + rootPath + u'\n' + uri;
}

QString cutTo(const QString& text, qsizetype maxChars)
{
    return text.size() <= maxChars ? text : cutWithEllipsis(text, maxChars - 1);
}

// Only the start of a server's text is converted: a message of megabytes is cut, not copied.
QString cutJsonText(const Json& value, qsizetype maxChars)
{
    const std::string& raw = value.get_ref<const std::string&>();
    // Past this many bytes the text has more than maxChars characters, so the cut drops the
    // character the byte cut may have split.
    const size_t bytes = std::min(raw.size(), size_t(maxChars) * 3 + 4);
    return cutTo(QString::fromUtf8(raw.data(), qsizetype(bytes)), maxChars);
}

// Even fully escaped, a path of kLspFindingPathChars takes at most nine bytes a character.
bool uriWithinBounds(const Json& uri)
{
    return uri.get_ref<const std::string&>().size() <= size_t(kLspFindingPathChars) * 9;
}

void boundFinding(LspDiagnostic& d)
{
    d.message = cutTo(d.message, kLspFindingMessageChars);
    if (d.source)
        d.source = cutTo(*d.source, kLspFindingLabelChars);
    if (d.code)
        d.code = cutTo(*d.code, kLspFindingLabelChars);
}

qsizetype textBytes(const QString& text)
{
    return text.size() * qsizetype(sizeof(QChar));
}

// What a waiting file holds, counted as its texts and one finding's frame each.
qsizetype heldBytes(const PendingDiagnostic& entry)
{
    // The latest-of-a-file index holds the names once more.
    qsizetype n = qsizetype(sizeof(PendingDiagnostic)) + 2 * (textBytes(entry.serverName) + textBytes(entry.rootPath) + textBytes(entry.file.uri));
    for (const LspDiagnostic& d : entry.file.diagnostics)
        n += qsizetype(sizeof(LspDiagnostic)) + textBytes(d.message) + textBytes(d.source.value_or(QString())) + textBytes(d.code.value_or(QString()));
    return n;
}

QByteArray deliveredDigest(const LspDiagnostic& d)
{
    return QCryptographicHash::hash(lspDiagnosticKey(d).toUtf8(), QCryptographicHash::Sha256);
}

void erasePending(std::map<qint64, PendingDiagnostic>::iterator at)
{
    DiagnosticsState& s = state();
    // Each waiting entry is the latest of its key: a newer one replaces it.
    s.latest.remove(pendingKey(at->second.serverName, at->second.rootPath, at->second.file.uri));
    s.pendingBytes -= at->second.bytes;
    s.pending.erase(at);
}

void forgetDelivered(const QString& path)
{
    DiagnosticsState& s = state();
    if (s.delivered.remove(path))
        s.deliveredOrder.removeOne(path);
}

void rememberDelivered(const QString& path, const QByteArray& digest)
{
    DiagnosticsState& s = state();
    auto it = s.delivered.find(path);
    if (it == s.delivered.end()) {
        it = s.delivered.insert(path, {});
        s.deliveredOrder.append(path);
    }
    // A file whose server keeps finding new things starts over rather than growing without end;
    // the model may hear an old finding of it again.
    if (it->size() >= kLspDeliveredPerFile)
        it->clear();
    it->insert(digest);
}
} // namespace

QString lspDiagnosticKey(const LspDiagnostic& d)
{
    return d.message + u'|' + severityName(d.severity) + u'|' +
           QStringLiteral("%1:%2-%3:%4")
               .arg(d.range.start.line)
               .arg(d.range.start.character)
               .arg(d.range.end.line)
               .arg(d.range.end.character) +
           u'|' + d.source.value_or(QString()) + u'|' + d.code.value_or(QString());
}

QList<LspDiagnosticFile> formatDiagnosticsForAttachment(const Json& params)
{
    if (!params.is_object() || !params.contains("uri") || !params["uri"].is_string())
        return {};
    if (!params.contains("diagnostics") || !params["diagnostics"].is_array())
        return {};
    if (!uriWithinBounds(params["uri"]))
        return {};
    LspDiagnosticFile file{pathOfUri(params["uri"].get<QString>()), {}};
    for (const Json& d : params["diagnostics"]) {
        if (!d.is_object() || !d.contains("message") || !d["message"].is_string())
            continue;
        if (!d.contains("range") || !d["range"].is_object())
            continue;
        const auto start = position(d["range"].value("start", Json()));
        const auto end = position(d["range"].value("end", Json()));
        if (!start || !end)
            continue;
        LspDiagnostic diagnostic;
        diagnostic.message = cutJsonText(d["message"], kLspFindingMessageChars);
        diagnostic.range = {*start, *end};
        const Json severity = d.value("severity", Json());
        const int level = severity.is_number() ? int(severity.get<double>()) : 1;
        diagnostic.severity = level == 2   ? LspDiagnosticSeverity::warning
                              : level == 3 ? LspDiagnosticSeverity::info
                              : level == 4 ? LspDiagnosticSeverity::hint
                                           : LspDiagnosticSeverity::error;
        if (d.contains("source") && !d["source"].is_null()) {
            if (!d["source"].is_string())
                throw FormatError(QStringLiteral("diagnostic source is not a string"));
            diagnostic.source = cutJsonText(d["source"], kLspFindingLabelChars);
        }
        if (d.contains("code") && !d["code"].is_null()) {
            const Json& code = d["code"];
            diagnostic.code = code.is_string()           ? cutJsonText(code, kLspFindingLabelChars)
                              : code.is_number_integer() ? QString::number(code.get<qint64>())
                                                         : cutTo(QString::fromStdString(code.dump()), kLspFindingLabelChars);
        }
        file.diagnostics.append(std::move(diagnostic));
    }
    return {file};
}

void registerPendingLSPDiagnostic(const QList<LspDiagnosticFile>& files, const QString& serverName,
                                  const QString& rootPath)
{
    DiagnosticsState& s = state();
    // A publish is the file's whole list from that server: it replaces what still waits, and an
    // empty one says the file is clean, so nothing stale is handed out and a finding that comes
    // back later is news again.
    for (const LspDiagnosticFile& file : files) {
        const QString key = pendingKey(serverName, rootPath, file.uri);
        if (const auto earlier = s.latest.constFind(key); earlier != s.latest.cend())
            erasePending(s.pending.find(*earlier));
        if (file.diagnostics.isEmpty()) {
            forgetDelivered(file.uri);
            continue;
        }
        // No file has such a name; it would be remembered as long as the findings are.
        if (file.uri.size() > kLspFindingPathChars)
            continue;
        PendingDiagnostic entry{serverName, rootPath, file};
        for (LspDiagnostic& d : entry.file.diagnostics)
            boundFinding(d);
        entry.bytes = heldBytes(entry);
        s.pendingBytes += entry.bytes;
        s.pending.emplace(++s.counter, std::move(entry));
        s.latest.insert(key, s.counter);
        // A server that names file after file makes the earliest wait no longer.
        while (!s.pending.empty() && (qsizetype(s.pending.size()) > kLspPendingFiles || s.pendingBytes > kLspPendingBytes))
            erasePending(s.pending.begin());
    }
}

namespace {
// Of a file's publish only what a check can still hand out: distinct findings in the order a
// check takes them (errors first), at most the ones already handed out plus one file's share.
void keepWhatCanBeHandedOut(LspDiagnosticFile& file, qsizetype alreadyDelivered)
{
    QSet<QString> seen;
    QList<LspDiagnostic> distinct;
    for (LspDiagnostic& d : file.diagnostics) {
        const QString key = lspDiagnosticKey(d);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        distinct.append(std::move(d));
    }
    std::stable_sort(distinct.begin(), distinct.end(),
                     [](const LspDiagnostic& a, const LspDiagnostic& b) { return a.severity < b.severity; });
    distinct.resize(std::min(distinct.size(), alreadyDelivered + perFile));
    file.diagnostics = std::move(distinct);
}

// A publish of tens of thousands of findings takes the loop most of a second to convert: it is
// converted, and freed, on a worker.
Task<void> takePublish(Json params, QString serverName, QString rootPath, quint64 generation)
{
    qsizetype delivered = 0;
    if (params.contains("uri") && params["uri"].is_string() && uriWithinBounds(params["uri"]))
        delivered = state().delivered.value(pathOfUri(params["uri"].get<QString>())).size();
    std::function<QList<LspDiagnosticFile>()> convert = [params = std::move(params), delivered]() mutable {
        const Json taken = std::move(params);
        QList<LspDiagnosticFile> files = formatDiagnosticsForAttachment(taken);
        for (LspDiagnosticFile& file : files)
            keepWhatCanBeHandedOut(file, delivered);
        return files;
    };
    QList<LspDiagnosticFile> files;
    try {
        files = co_await onWorker<QList<LspDiagnosticFile>>(std::move(convert));
    } catch (...) {
        if (isCancellation(std::current_exception()))
            throw;
        lspDebugLog(QStringLiteral("[lsp/") + serverName + QStringLiteral("] publishDiagnostics handler error: ") +
                    failureText(std::current_exception()));
        co_return;
    }
    if (generation == state().generation)
        registerPendingLSPDiagnostic(files, serverName, rootPath);
}
} // namespace

void registerLSPNotificationHandlers(LspServerManager& manager, const QString& rootPath)
{
    int count = 0;
    for (LspServerInstance* server : manager.getAllServers()) {
        const QString name = server->name();
        server->client().onNotification(QStringLiteral("textDocument/publishDiagnostics"), [name, rootPath](Json& params) {
            if (!params.contains("uri") || !params["uri"].is_string() || !params.contains("diagnostics") ||
                !params["diagnostics"].is_array())
                return;
            DiagnosticsState& s = state();
            spawnDetached(s.conversions.run([params = std::move(params), name, rootPath, generation = s.generation]() mutable {
                              return takePublish(std::move(params), name, rootPath, generation);
                          }),
                          "language server diagnostics");
        });
        ++count;
    }
    lspDebugLog(QStringLiteral("[lsp] registered publishDiagnostics handlers on %1 server(s)").arg(count));
}

QList<LspDiagnosticBatch> checkForLSPDiagnostics(const QString& rootPath)
{
    DiagnosticsState& s = state();
    QList<const PendingDiagnostic*> taken;
    QStringList servers;
    for (const auto& [id, entry] : s.pending) {
        if (entry.rootPath != rootPath)
            continue;
        taken << &entry;
        if (!servers.contains(entry.serverName))
            servers << entry.serverName;
    }
    if (taken.empty())
        return {};

    // Files past the call's limit would give nothing: a workspace of 40,000 failing files costs
    // only the files it takes to fill one answer.
    const QSet<QByteArray> none;
    QHash<QString, QSet<QByteArray>> seen;
    int total = 0;
    QList<LspDiagnosticFile> result;
    for (const PendingDiagnostic* entry : taken) {
        if (total >= perCall)
            break;
        const LspDiagnosticFile& pendingFile = entry->file;
        LspDiagnosticFile f{pendingFile.uri, {}};
        const auto deliveredHere = s.delivered.constFind(f.uri);
        const QSet<QByteArray>& delivered = deliveredHere == s.delivered.cend() ? none : *deliveredHere;
        QSet<QByteArray>& batch = seen[f.uri];
        for (const LspDiagnostic& d : pendingFile.diagnostics) {
            const QByteArray key = deliveredDigest(d);
            if (batch.contains(key) || delivered.contains(key))
                continue;
            batch.insert(key);
            f.diagnostics.append(d);
        }
        if (f.diagnostics.isEmpty())
            continue;
        std::stable_sort(f.diagnostics.begin(), f.diagnostics.end(),
                         [](const LspDiagnostic& a, const LspDiagnostic& b) { return a.severity < b.severity; });
        f.diagnostics = f.diagnostics.mid(0, std::min<qsizetype>(perFile, std::max(0, perCall - total)));
        total += int(f.diagnostics.size());
        if (f.diagnostics.isEmpty())
            continue;
        for (const LspDiagnostic& d : f.diagnostics)
            rememberDelivered(f.uri, deliveredDigest(d));
        result.append(std::move(f));
    }
    taken.clear();
    for (auto it = s.pending.begin(); it != s.pending.end();)
        if (it->second.rootPath == rootPath)
            erasePending(it++);
        else
            ++it;
    while (s.deliveredOrder.size() > deliveredFiles)
        s.delivered.remove(s.deliveredOrder.takeFirst());
    if (result.isEmpty())
        return {};
    return {LspDiagnosticBatch{result, servers.join(QStringLiteral(", "))}};
}

void clearDeliveredDiagnosticsForFile(const QString& pathOrUri)
{
    forgetDelivered(pathOfUri(pathOrUri));
}

QString formatDiagnosticsSummary(const QList<LspDiagnosticFile>& files)
{
    QStringList blocks;
    for (const LspDiagnosticFile& f : files) {
        const qsizetype slash = f.uri.lastIndexOf(u'/');
        QString heading = slash >= 0 ? f.uri.mid(slash + 1) : QString();
        if (heading.isEmpty())
            heading = f.uri;
        QStringList lines{heading + u':'};
        for (const LspDiagnostic& d : f.diagnostics) {
            QString line = QStringLiteral("  ") + severitySymbol(d.severity) +
                           QStringLiteral(" [Line %1:%2] ").arg(d.range.start.line + 1).arg(d.range.start.character + 1) +
                           d.message;
            if (d.code)
                line += QStringLiteral(" [") + *d.code + u']';
            if (d.source)
                line += QStringLiteral(" (") + *d.source + u')';
            lines << line;
        }
        blocks << lines.join(u'\n');
    }
    QString text = blocks.join(QStringLiteral("\n\n"));
    if (text.size() > summaryLimit)
        text = text.left(summaryLimit - 12) + QString::fromUtf8("\u2026[truncated]");
    return text;
}

QString takeLspDiagnosticsText(const QString& rootPath)
{
    QStringList texts;
    for (const LspDiagnosticBatch& batch : checkForLSPDiagnostics(rootPath)) {
        const QString text = formatDiagnosticsSummary(batch.files);
        if (!text.isEmpty())
            texts << text;
    }
    return texts.join(QStringLiteral("\n\n"));
}

LspDiagnosticsHeld lspDiagnosticsHeld()
{
    const DiagnosticsState& s = state();
    LspDiagnosticsHeld held;
    held.pendingFiles = qsizetype(s.pending.size());
    held.pendingBytes = s.pendingBytes;
    held.deliveredFiles = s.delivered.size();
    for (auto it = s.delivered.cbegin(); it != s.delivered.cend(); ++it) {
        held.deliveredKeys += it->size();
        held.deliveredBytes += textBytes(it.key());
        for (const QByteArray& digest : *it)
            held.deliveredBytes += digest.size();
    }
    return held;
}

SharedFuture<void> lspDiagnosticsTakenIn()
{
    return state().conversions.idle();
}

void resetLspDiagnosticsForTests()
{
    const quint64 generation = state().generation + 1;
    state() = DiagnosticsState{};
    state().generation = generation;
}

} // namespace tallisk
