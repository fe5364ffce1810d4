#include "services/lsp/lsp_diagnostics.h"

#include "services/lsp/lsp_log.h"
#include "services/lsp/lsp_server_manager.h"
#include "utils/async/on_worker.h"
#include "utils/async/serial_queue.h"
#include "utils/error.h"
#include "utils/exception_text.h"
#include "utils/failures.h"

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
};

struct DiagnosticsState {
    std::map<qint64, PendingDiagnostic> pending;  // ids rise, so the map keeps insertion order
    QHash<QString, qint64> latest;                // server, root and file -> its pending id
    qint64 counter = 0;
    QList<QString> deliveredOrder;
    QHash<QString, QSet<QString>> delivered;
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

void forgetDelivered(const QString& path)
{
    DiagnosticsState& s = state();
    if (s.delivered.remove(path))
        s.deliveredOrder.removeOne(path);
}

void rememberDelivered(const QString& path, const QString& key)
{
    DiagnosticsState& s = state();
    auto it = s.delivered.find(path);
    if (it == s.delivered.end()) {
        it = s.delivered.insert(path, {});
        s.deliveredOrder.append(path);
    }
    it->insert(key);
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
        diagnostic.message = d["message"].get<QString>();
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
            diagnostic.source = d["source"].get<QString>();
        }
        if (d.contains("code") && !d["code"].is_null()) {
            const Json& code = d["code"];
            diagnostic.code = code.is_string() ? code.get<QString>()
                              : code.is_number_integer() ? QString::number(code.get<qint64>())
                                                         : QString::fromStdString(code.dump());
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
        if (const auto earlier = s.latest.constFind(key); earlier != s.latest.cend()) {
            s.pending.erase(*earlier);
            s.latest.erase(earlier);
        }
        if (file.diagnostics.isEmpty()) {
            forgetDelivered(file.uri);
            continue;
        }
        s.pending.emplace(++s.counter, PendingDiagnostic{serverName, rootPath, file});
        s.latest.insert(key, s.counter);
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
    if (params.contains("uri") && params["uri"].is_string())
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
    const QSet<QString> none;
    QHash<QString, QSet<QString>> seen;
    int total = 0;
    QList<LspDiagnosticFile> result;
    for (const PendingDiagnostic* entry : taken) {
        if (total >= perCall)
            break;
        const LspDiagnosticFile& pendingFile = entry->file;
        LspDiagnosticFile f{pendingFile.uri, {}};
        const auto deliveredHere = s.delivered.constFind(f.uri);
        const QSet<QString>& delivered = deliveredHere == s.delivered.cend() ? none : *deliveredHere;
        QSet<QString>& batch = seen[f.uri];
        for (const LspDiagnostic& d : pendingFile.diagnostics) {
            const QString key = lspDiagnosticKey(d);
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
            rememberDelivered(f.uri, lspDiagnosticKey(d));
        result.append(std::move(f));
    }
    for (const PendingDiagnostic* entry : taken)
        s.latest.remove(pendingKey(entry->serverName, entry->rootPath, entry->file.uri));
    std::erase_if(s.pending, [&](const auto& item) { return item.second.rootPath == rootPath; });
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
