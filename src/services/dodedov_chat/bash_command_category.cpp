#include "services/dodedov_chat/bash_command_category.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QStringList>

namespace tallisk {

namespace {

// Words of each command part, split at unquoted control operators and redirections; the
// word after a redirection is its target, not part of any command.
QList<QStringList> commandParts(const QString& s)
{
    QList<QStringList> parts;
    QStringList words;
    QString word;
    bool inWord = false;
    bool skipNext = false;
    const auto endWord = [&] {
        if (!inWord)
            return;
        if (skipNext)
            skipNext = false;
        else
            words << word;
        word.clear();
        inWord = false;
    };
    const auto endPart = [&] {
        endWord();
        if (!words.isEmpty())
            parts << words;
        words.clear();
    };
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s[i];
        if (c == QLatin1Char('\\') && i + 1 < s.size()) {
            word += s[++i];
            inWord = true;
        } else if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            inWord = true;
            for (++i; i < s.size() && s[i] != c; ++i) {
                if (c == QLatin1Char('"') && s[i] == QLatin1Char('\\') && i + 1 < s.size())
                    ++i;
                word += s[i];
            }
        } else if (c.isSpace()) {
            endWord();
        } else if (c == QLatin1Char('&') || c == QLatin1Char('|') || c == QLatin1Char(';') || c == QLatin1Char('\n')) {
            endPart();
            if (i + 1 < s.size() && (s[i + 1] == c) && c != QLatin1Char(';'))
                ++i;
        } else if (c == QLatin1Char('>') || c == QLatin1Char('<')) {
            endPart();
            if (i + 1 < s.size() && (s[i + 1] == c || s[i + 1] == QLatin1Char('&')))
                ++i;
            skipNext = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    endPart();
    return parts;
}

bool isAssignment(const QString& w)
{
    const qsizetype eq = w.indexOf(QLatin1Char('='));
    if (eq <= 0)
        return false;
    for (qsizetype i = 0; i < eq; ++i) {
        const QChar c = w[i];
        if (!(c.isLetterOrNumber() || c == QLatin1Char('_')) || (i == 0 && c.isDigit()))
            return false;
    }
    return true;
}

bool isReadOnlyGh(const QStringList& words, qsizetype at)
{
    static const QSet<QString> kGroups = {"pr", "issue", "repo", "run", "release", "workflow"};
    static const QSet<QString> kActions = {"view", "list", "status", "diff", "checks"};
    return words.size() > at + 2 && kGroups.contains(words[at + 1]) && kActions.contains(words[at + 2]);
}

} // namespace

BashCommandCategory categorizeBashCommand(const QString& command)
{
    static const QSet<QString> kNeutral = {"echo", "printf", "true", "false", ":"};
    static const QSet<QString> kSearch = {"find", "grep", "egrep", "fgrep", "rg", "ag", "ack", "locate", "which", "whereis"};
    static const QSet<QString> kRead = {"cat", "head", "tail", "less", "more", "wc",  "stat", "file", "strings",
                                        "jq",  "awk",  "cut",  "sort", "uniq", "tr", "git",  "svn"};
    static const QSet<QString> kList = {"ls", "dir", "tree", "du"};
    if (command.trimmed().isEmpty())
        return {};
    BashCommandCategory out;
    for (const QStringList& words : commandParts(command)) {
        qsizetype at = 0;
        while (at < words.size() && isAssignment(words[at]))
            ++at;
        if (at < words.size() && (words[at] == QLatin1String("command") || words[at] == QLatin1String("env")))
            ++at;
        while (at < words.size() && isAssignment(words[at]))
            ++at;
        if (at >= words.size())
            continue;
        QString head = words[at];
        if (head.startsWith(QLatin1Char('\\')))
            head.remove(0, 1);
        if (kNeutral.contains(head))
            continue;
        if (kSearch.contains(head))
            out.search = true;
        else if (kRead.contains(head))
            out.read = true;
        else if (kList.contains(head))
            out.list = true;
        else if (head == QLatin1String("gh") && isReadOnlyGh(words, at))
            out.read = true;
        else
            return {};
    }
    return out;
}

} // namespace tallisk
