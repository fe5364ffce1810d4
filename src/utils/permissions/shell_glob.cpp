/*
 * Reads glob options out of a command line, turns bash pattern parts into regular expressions and
 * expands patterns on disk. A caller opens a ShellGlobOptionsScope with the options of a line;
 * while it lives, the part test, the name match and the expansion read them through one
 * thread-local pointer. expandShellGlob goes through a pattern part by part, listing the folders
 * found so far and passing their names to shellGlobMatchesName, which compiles the part with
 * regexOfPart.
 */
#include "utils/permissions/shell_glob.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>

namespace tallisk {

namespace {

// Points into the innermost living scope of this thread; null means the default options.
thread_local const ShellGlobOptions* currentGlobOptions = nullptr;

// The values follow the field order of ShellGlobOptions. A field added there needs a value here
// and in globOptionsUnion, or it silently keeps its default.
ShellGlobOptions everyGlobOption()
{
    return {true, true, true, true, true, true, true};
}

// An option is on if either side has it, so an inner scope can add options but not take one away.
ShellGlobOptions globOptionsUnion(const ShellGlobOptions& a, const ShellGlobOptions& b)
{
    return {a.dotglob || b.dotglob,   a.nocaseglob || b.nocaseglob, a.globstar || b.globstar,
            a.extglob || b.extglob,   a.nullglob || b.nullglob,     a.failglob || b.failglob,
            a.filesMadeEarlier || b.filesMadeEarlier};
}

// One pattern part as a regular expression, from `i` up to the end or, inside an extended
// group, up to its "|" or ")".
QString regexOfPart(const QString& p, qsizetype& i, bool ext, bool inGroup)
{
    QString out;
    while (i < p.size()) {
        const QChar c = p[i];
        // The "|" or ")" is not consumed: the caller reads it at `i` to tell another alternative
        // from the end of the group.
        if (inGroup && (c == u')' || c == u'|'))
            return out;
        if (c == u'\\' && i + 1 < p.size()) {
            out += QRegularExpression::escape(QString(p[i + 1]));
            i += 2;
            continue;
        }
        // Groups come before the plain "*" and "?", or "*(a)" would read as a star and a literal
        // parenthesis. The group is read with its own cursor `j`, so an unclosed one leaves `i` in
        // place and its first character is read by the rules below. "@(a|b)" becomes "(?:a|b)".
        if (ext && i + 1 < p.size() && p[i + 1] == u'(' && QStringView(u"?*+@!").contains(c)) {
            qsizetype j = i + 2;
            QStringList alternatives;
            bool closed = false;
            while (j < p.size()) {
                alternatives << regexOfPart(p, j, ext, true);
                if (j >= p.size())
                    break;
                if (p[j++] == u')') {
                    closed = true;
                    break;
                }
            }
            if (closed) {
                const QString group = QStringLiteral("(?:") + alternatives.join(u'|') + u')';
                // "!(x)" is taken as any text: a reading that may name more, never less.
                out += c == u'?'   ? group + u'?'
                       : c == u'*' ? group + u'*'
                       : c == u'+' ? group + u'+'
                       : c == u'@' ? group
                                   : QStringLiteral(".*");
                i = j;
                continue;
            }
        }
        if (c == u'*') {
            out += QStringLiteral(".*");
            ++i;
            continue;
        }
        if (c == u'?') {
            out += u'.';
            ++i;
            continue;
        }
        if (c == u'[') {
            qsizetype j = i + 1;
            const bool negated = j < p.size() && (p[j] == u'!' || p[j] == u'^');
            if (negated)
                ++j;
            // A "]" in the first place is a member, not the end: "[]a]" matches "]" or "a".
            const qsizetype first = j;
            QString set;
            bool closed = false;
            for (; j < p.size(); ++j) {
                if (p[j] == u']' && j > first) {
                    closed = true;
                    break;
                }
                // A class such as "[:digit:]" is copied whole, since the regular expression engine
                // knows the same notation. `j` ends on its "]", and the loop steps past it.
                if (p[j] == u'[' && j + 1 < p.size() && p[j + 1] == u':') {
                    const qsizetype end = p.indexOf(QStringLiteral(":]"), j + 2);
                    if (end > 0) {
                        set += p.mid(j, end + 2 - j);
                        j = end + 1;
                        continue;
                    }
                }
                if (p[j] == u'\\' && j + 1 < p.size())
                    ++j;
                // A dash between two members stays a range; other characters are written as hex
                // codes, so none gains a meaning in the regular expression. "[!a-c]" becomes
                // "[^\x{61}-\x{63}]".
                if (p[j] == u'-' && j > first && j + 1 < p.size() && p[j + 1] != u']')
                    set += u'-';
                else
                    set += QStringLiteral("\\x{") + QString::number(p[j].unicode(), 16) + u'}';
            }
            if (closed) {
                out += u'[' + QString(negated ? QStringLiteral("^") : QString()) + set + u']';
                i = j + 1;
                continue;
            }
        }
        // Plain characters end up here, and so does a "[" without its "]": "[ab" matches only
        // itself.
        out += QRegularExpression::escape(QString(c));
        ++i;
    }
    return out;
}

// Whether the part may match a name that starts with a dot: bash wants the dot spelled, unless
// dotglob is on; an extended group other than "!(...)" at the start may spell it.
bool mayMatchLeadingDot(const QString& pattern, const ShellGlobOptions& options)
{
    if (options.dotglob || pattern.startsWith(u'.') || pattern.startsWith(QStringLiteral("\\.")))
        return true;
    // The alternatives are not looked at, so "@(a|b)" passes too; the regular expression then
    // decides.
    return options.extglob && pattern.size() > 1 && pattern[1] == u'(' && QStringView(u"?*+@").contains(pattern[0]);
}

} // namespace

ShellGlobOptions shellGlobOptionsOfLine(std::string_view line)
{
    // Quotes and escapes are left out, so "sh''opt -s 'dot'glob" reads as what it runs.
    QString text = QString::fromUtf8(line.data(), qsizetype(line.size()));
    static const QRegularExpression quoting(QStringLiteral(R"(['"\\])"));
    text.remove(quoting);
    // set -o names the shell's other options; it fails for these.
    static const QRegularExpression setOption(QStringLiteral(R"(\bset\s+[-+]o\s+[A-Za-z]+\b)"));
    // This must come before the search for names, or "set -o nullglob" would count as turning
    // nullglob on.
    text.remove(setOption);
    ShellGlobOptions out;
    // A name the line spells may be set by it (shopt -s, bash -O, BASHOPTS); one it unsets was
    // off already.
    static const QRegularExpression names(
        QStringLiteral(R"(\b(dotglob|GLOBIGNORE|nocaseglob|globstar|extglob|nullglob|failglob)\b)"));
    // The names are looked for in the text, not in parsed commands, so a mere mention such as
    // "echo extglob" turns the option on as well.
    for (auto it = names.globalMatch(text); it.hasNext();) {
        const QString name = it.next().captured(1);
        out.dotglob = out.dotglob || name == u"dotglob" || name == u"GLOBIGNORE";
        out.nocaseglob = out.nocaseglob || name == u"nocaseglob";
        out.globstar = out.globstar || name == u"globstar";
        out.extglob = out.extglob || name == u"extglob";
        out.nullglob = out.nullglob || name == u"nullglob";
        out.failglob = out.failglob || name == u"failglob";
    }
    // A name only run time spells may be any of them.
    static const QRegularExpression unseen(
        QStringLiteral(R"((?:\bshopt\b|\bBASHOPTS\b|(?:^|\s)[-+]O)[^;&|\n)]*[$`])"));
    // The search stops at the end of a command: "shopt -s $x" gives every option, while "shopt -s
    // extglob; echo $HOME" gives extglob alone.
    if (unseen.match(text).hasMatch())
        return everyGlobOption();
    // The line is not split into commands here, so the answer stays the one that allows for files
    // made earlier.
    out.filesMadeEarlier = true;
    return out;
}

// Both members read the old pointer before the body replaces it. The pointer then refers to this
// object's own member, which is why a scope cannot be copied.
ShellGlobOptionsScope::ShellGlobOptionsScope(const ShellGlobOptions& options)
    : options_(currentGlobOptions ? globOptionsUnion(*currentGlobOptions, options) : options), previous_(currentGlobOptions)
{
    currentGlobOptions = &options_;
}

// Scopes must end in reverse order on the thread that made them, or the pointer would go back to
// one that is gone.
ShellGlobOptionsScope::~ShellGlobOptionsScope() { currentGlobOptions = previous_; }

ShellGlobOptions currentShellGlobOptions() { return currentGlobOptions ? *currentGlobOptions : ShellGlobOptions{}; }

bool isShellGlobPart(const QString& part)
{
    static const QRegularExpression plain(QStringLiteral(R"((?<!\\)[*?[])"));
    // "?(" and "*(" need no mention, since `plain` already finds their first character.
    static const QRegularExpression extended(QStringLiteral(R"((?<!\\)[+@!]\()"));
    return plain.match(part).hasMatch() || (currentShellGlobOptions().extglob && extended.match(part).hasMatch());
}

bool shellGlobMatchesName(const QString& pattern, const QString& name, bool ignoreCase)
{
    if (name.isEmpty() || name == u"." || name == u"..")
        return false;
    const ShellGlobOptions options = currentShellGlobOptions();
    // This is checked apart from the regular expression, whose ".*" would take a leading dot like
    // any other character.
    if (name.startsWith(u'.') && !mayMatchLeadingDot(pattern, options))
        return false;
    const bool folded = ignoreCase || options.nocaseglob;
    // A pattern is matched against every name of a folder: each is compiled once.
    thread_local QHash<QString, QRegularExpression> compiled;
    // The same pattern compiles differently under case folding and extglob, so a digit for the two
    // leads the key: with both on, "*.txt" is kept as "3*.txt".
    const QString key = QString(QChar(u'0' + int(folded) + 2 * int(options.extglob))) + pattern;
    auto it = compiled.find(key);
    if (it == compiled.end()) {
        // The cache is emptied before the insertion, so `it` stays valid for the match below.
        if (compiled.size() > 512)
            compiled.clear();
        qsizetype i = 0;
        const QString body = regexOfPart(pattern, i, options.extglob, false);
        QRegularExpression::PatternOptions flags = QRegularExpression::DotMatchesEverythingOption;
        if (folded)
            flags |= QRegularExpression::CaseInsensitiveOption;
        // The anchors make the pattern cover the whole name; "$" in place of "\z" would also
        // accept a line break after it.
        it = compiled.insert(key, QRegularExpression(QStringLiteral("\\A(?:") + body + QStringLiteral(")\\z"), flags));
    }
    // A pattern that does not compile counts as a match, so it names more rather than less:
    // "[z-a]" is a range out of order and matches each name that got past the dot rule.
    return it->isValid() ? it->match(name).hasMatch() : true;
}

ShellGlobExpansion expandShellGlob(const QString& pattern, bool ignoreCase, int limit)
{
    const ShellGlobOptions options = currentShellGlobOptions();
    ShellGlobExpansion out;
    const QStringList parts = pattern.split(u'/');
    QStringList matches{parts.front()};
    QString base = parts.front();
    bool fixed = true;
    const auto folderOf = [](const QString& m) { return m.isEmpty() ? QStringLiteral("/") : m; };
    const QDir::Filters every = QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot;
    for (qsizetype i = 1; i < parts.size() && !matches.isEmpty(); ++i) {
        const QString& part = parts[i];
        if (!isShellGlobPart(part)) {
            // Plain parts are added without a look at the disk; the check after the loop drops
            // paths that do not exist. `base` grows only up to the first pattern part.
            for (QString& m : matches)
                m += u'/' + part;
            if (fixed)
                base += u'/' + part;
            continue;
        }
        fixed = false;
        QStringList next;
        if (options.globstar && part == u"**") {
            // Zero or more folders, hidden ones only with dotglob; the last part also every file.
            const bool last = i + 1 == parts.size();
            for (const QString& m : matches) {
                QStringList pending{m};
                if (!last)
                    next << m;
                // One path beyond the limit is enough to know that the list will be cut, so the
                // walk ends there.
                while (!pending.isEmpty() && next.size() <= limit) {
                    const QString dir = pending.takeLast();
                    for (const QFileInfo& e : QDir(folderOf(dir)).entryInfoList(every)) {
                        if (e.fileName().startsWith(u'.') && !options.dotglob)
                            continue;
                        const QString path = dir + u'/' + e.fileName();
                        // Linked folders are not entered, so a link back to a parent cannot make
                        // the walk endless.
                        if (e.isDir() && !e.isSymLink()) {
                            pending << path;
                            next << path;
                        } else if (last) {
                            next << path;
                        }
                    }
                }
            }
        } else {
            for (const QString& m : matches)
                for (const QString& name : QDir(folderOf(m)).entryList(every))
                    if (shellGlobMatchesName(part, name, ignoreCase))
                        next << m + u'/' + name;
        }
        if (next.size() > limit) {
            out.cut = true;
            out.base = folderOf(base);
            next = next.mid(0, limit);
        }
        matches = next;
    }
    // The shell keeps only paths that are there, the parts after the last pattern included.
    for (const QString& m : matches)
        if (QFileInfo(m).exists() || QFileInfo(m).isSymLink())
            out.paths << m;
    // A dangling link is among the paths: exists() follows the link and fails, isSymLink() does
    // not.
    return out;
}

} // namespace tallisk
