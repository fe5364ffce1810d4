#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tallisk {

// One successful match. Offsets are UTF-16 code-unit indices into the input.
struct JsMatch {
    qsizetype index = 0;
    // [0] is the whole match; a group that took no part in the match is a null QString.
    QStringList captures;
    // Named groups in pattern order, each with its capture index.
    QList<std::pair<QString, int>> names;

    qsizetype end() const { return index + captures.value(0).size(); }
    const QString& matched() const { return captures.front(); }
    // Null when the group did not take part or no group has that name.
    QString named(QStringView name) const;
};

// Thrown by matching when the engine gives up (backtracking or memory limit) instead of
// answering "no match", so a runaway pattern never reads as a clean miss.
class JsRegExpMatchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A regular expression with JavaScript's semantics: the pattern syntax, the flags g i m s u y,
// `lastIndex`, and the results of exec/replace/split. Copies share the compiled pattern; the
// const members may run concurrently, exec()/test() touch this copy's lastIndex.
class JsRegExp {
public:
    JsRegExp();
    // Never throws: an invalid pattern or flag gives an object with isValid() false.
    static JsRegExp compile(const QString& pattern, const QString& flags = {});

    bool isValid() const { return static_cast<bool>(impl_); }
    const QString& error() const { return error_; }
    const QString& source() const { return source_; }
    const QString& flags() const { return flags_; }
    bool global() const;
    bool ignoreCase() const;
    bool multiline() const;
    bool dotAll() const;
    bool unicode() const;
    bool sticky() const;
    int captureCount() const;

    qsizetype lastIndex() const { return lastIndex_; }
    void setLastIndex(qsizetype index) { lastIndex_ = index; }

    // RegExp.prototype.exec/test: with g or y they start at lastIndex and update it.
    std::optional<JsMatch> exec(const QString& input);
    bool test(const QString& input);

    // One search from `from` (anchored there with y); leaves lastIndex alone.
    std::optional<JsMatch> matchFrom(const QString& input, qsizetype from) const;
    // Whether matchFrom would find a match, without building it.
    bool matchesFrom(const QString& input, qsizetype from) const;
    // The same with the engine held to matchLimit steps (and as deep a backtrack): a pattern
    // from outside cannot hold the thread. Past it, JsRegExpMatchError.
    bool matchesFrom(const QString& input, qsizetype from, quint32 matchLimit) const;
    // Every match from the start, as matchAll with the g flag (contiguous ones with y).
    QList<JsMatch> matchAll(const QString& input) const;

    // String.prototype.replace on a fresh expression: every match with g, else the first.
    // The text understands $$, $&, $`, $', $1..$99 and $<name>.
    QString replace(const QString& input, const QString& replacement) const;
    QString replace(const QString& input, const std::function<QString(const JsMatch&)>& replacer) const;
    // String.prototype.split: captures are spliced in (null for groups that took no part).
    // A negative limit means none.
    QStringList split(const QString& input, qsizetype limit = -1) const;

private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
    QString source_;
    QString flags_;
    QString error_;
    qsizetype lastIndex_ = 0;
};

} // namespace tallisk
