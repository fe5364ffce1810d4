#pragma once

#include "utils/async/task.h"
#include "utils/async/abort_signal.h"
#include "utils/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tallisk {

enum class GrepOutputMode { filesWithMatches, content, count };

struct GrepResult {
    GrepOutputMode mode = GrepOutputMode::filesWithMatches;
    std::optional<QString> content;
    QStringList filenames;
    int numFiles = 0;
    std::optional<int> numLines;
    std::optional<qint64> numMatches;
    std::optional<int> appliedLimit;
    std::optional<int> appliedOffset;
    // Lines for the model about what the search could not cover (a time limit, skipped files).
    QStringList notes;
    bool operator==(const GrepResult&) const = default;
};

struct GlobResult {
    QStringList files;
    bool truncated = false;
    QStringList notes;
    bool operator==(const GlobResult&) const = default;
};

template <typename T>
struct PagedResult {
    std::vector<T> items;
    std::optional<int> appliedLimit;
};

// A file hit as tool result cards show it: absolute path and the path shown to the user.
struct SearchFileHit {
    QString abs;
    QString rel;
    bool operator==(const SearchFileHit&) const = default;
};

struct GrepRequest {
    QString path;
    QString baseDir;
    QString pattern;
    GrepOutputMode outputMode = GrepOutputMode::filesWithMatches;
    std::optional<QString> glob;
    std::optional<QString> type;
    bool caseInsensitive = false;
    bool multiline = false;
    bool lineNumbers = false;
    int beforeLines = 0;
    int afterLines = 0;
    std::optional<int> headLimit;
    int offset = 0;
    QStringList excludeGlobs;
    // Paths the asker may not reach at all; what it refuses is left out like an excluded path.
    std::function<bool(const QString& absolutePath)> refused;
    std::optional<std::chrono::milliseconds> modifiedWithin;
    std::optional<AbortSignal> signal;
};

struct GlobRequest {
    QString path;
    QString baseDir;
    QString pattern;
    QStringList excludeGlobs;
    std::function<bool(const QString& absolutePath)> refused;
    std::optional<AbortSignal> signal;
};

// The failure of a search; its text form is "GrepError: " and the message.
class GrepError : public std::runtime_error {
public:
    explicit GrepError(const QString& message);
    const QString& message() const noexcept { return message_; }
    QString toString() const { return QStringLiteral("GrepError: ") + message_; }

private:
    QString message_;
};

// What a search stopped by its asker answers: the error when it found nothing yet, the note
// after what it found.
QString searchStoppedMessage();
QString searchStoppedNote();

// What a search's root is once links are followed. Only a folder or a regular file is searched:
// reading a FIFO waits for a writer and a device may never end.
enum class SearchTarget { missing, folder, regularFile, other };
SearchTarget searchTargetKind(const QString& path);
QString unsearchableTargetMessage(const QString& path);

// The search interface of the grep and glob tools; engines keep no per-call state.
class SearchEngine {
public:
    virtual ~SearchEngine() = default;
    virtual Task<GrepResult> grep(GrepRequest request) = 0;
    virtual Task<GlobResult> glob(GlobRequest request) = 0;
    virtual const char* name() const = 0;
};

// Pages a listing; a negative limit or offset is a std::out_of_range.
template <typename T>
PagedResult<T> applyHeadLimit(const std::vector<T>& items, std::optional<int> limit, int offset)
{
    if ((limit && *limit < 0) || offset < 0)
        throw std::out_of_range("head_limit and offset must not be negative");
    PagedResult<T> page;
    const size_t start = std::min(items.size(), size_t(offset));
    if (limit && *limit == 0) {
        page.items.assign(items.begin() + qsizetype(start), items.end());
        return page;
    }
    const int effective = limit.value_or(250);
    const size_t end = std::min(items.size(), start + size_t(effective));
    page.items.assign(items.begin() + qsizetype(start), items.begin() + qsizetype(end));
    if (qsizetype(items.size()) - offset > effective)
        page.appliedLimit = effective;
    return page;
}

// The text the grep tool hands to the model.
QString formatGrepResult(const GrepResult& result);

// Parses the "search_files" list of a tool result; malformed elements are skipped.
std::vector<SearchFileHit> parseSearchFileHits(const Json& list);

} // namespace tallisk
