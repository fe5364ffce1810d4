#pragma once

#include "services/search/find_where.h"
#include "services/search/rg_binary_manager.h"
#include "utils/async/completer.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

class QProcess;

namespace tallisk {

// A half-open range of UTF-16 offsets within a result line.
struct ResultRange {
    int start = 0;
    int end = 0;
    bool operator==(const ResultRange&) const = default;
    QString toString() const;
};

struct ResultLine {
    int lineNumber = 0;
    QString text;
    bool isMatch = false;
    QList<ResultRange> ranges;
    // Where each shown range lies in the file as searched: [start, end) byte offsets from its
    // beginning. A match the line's cut leaves out has none, and is not shown.
    QList<std::pair<qint64, qint64>> fileBytes;
    bool operator==(const ResultLine&) const = default;
};

struct FileMatches {
    QString path;
    QList<ResultLine> lines;
    int matchCount = 0;
    // SHA-256 of the file's bytes as searched; empty when they could not be read. A replace
    // goes only over those bytes.
    QByteArray searchedSha256;
    bool operator==(const FileMatches&) const = default;
};

struct TextSearchQuery {
    QString pattern;
    QList<TextSearchTarget> targets;
    bool isRegex = false;
    bool caseSensitive = false;
    bool wholeWord = false;
    int contextLines = 0;
    QStringList includeGlobs;
    QStringList excludeGlobs;
    int matchLimit = 20000;
};

struct TextSearchSummary {
    int fileCount = 0;
    int matchCount = 0;
    bool limitHit = false;
    bool cancelled = false;
    std::optional<QString> error;
    bool operator==(const TextSearchSummary&) const = default;
};

// One running find-in-files search: files arrive on fileMatches while ripgrep runs; done
// completes with the summary once every target ran or the search stopped.
class TextSearchSession : public QObject {
    Q_OBJECT
public:
    TextSearchSession();
    ~TextSearchSession() override;

    SharedFuture<TextSearchSummary> done() const { return done_.future(); }
    // Stops the search: no further files, the remaining targets skipped.
    void cancel();
    bool isCancelled() const noexcept { return cancelled_; }

Q_SIGNALS:
    void fileMatches(const tallisk::FileMatches& file);

private:
    friend class RipgrepTextSearch;
    // Ends the running ripgrep's tree.
    void endRun();

    bool cancelled_ = false;
    QPointer<QProcess> current_;
    Completer<TextSearchSummary> done_;
};

// Runs ripgrep in its JSON mode over the targets of a find-in-files query.
class RipgrepTextSearch {
public:
    // limit: how long one ripgrep run may take.
    explicit RipgrepTextSearch(QString executable, std::chrono::milliseconds limit = kRipgrepRunLimit);

    std::shared_ptr<TextSearchSession> start(TextSearchQuery query) const;

    static QStringList buildArgs(const TextSearchQuery& query, bool isFolder);
    static std::optional<ResultLine> parseLine(const Json& data, bool isMatch);
    // ripgrep's error output as one line.
    static QString summarizeError(const QString& stderrText);

private:
    Task<TextSearchSummary> execute(TextSearchQuery query, std::shared_ptr<TextSearchSession> session) const;

    QString executable_;
    std::chrono::milliseconds limit_;
};

} // namespace tallisk
