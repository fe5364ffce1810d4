/*
 * Reads aliases and functions out of the text of a shell snapshot and answers what a command word
 * stands for. A parsed set is published as an immutable object behind a mutex-guarded shared
 * pointer, and readers take their own reference to it. Until a set is published, lookups see an
 * empty one. A lookup returns the function body or alias text, but nothing for an alias that
 * merely adds display options to the program of the same name.
 */
#include "utils/permissions/shell_definitions.h"

#include "utils/permissions/bash_writers.h"

#include <QtCore/QByteArray>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <mutex>

namespace tallisk {

namespace {

std::mutex& definitionsMutex()
{
    static std::mutex m;
    return m;
}

// Callers must hold definitionsMutex() while they use the returned reference.
std::shared_ptr<const ShellDefinitions>& current()
{
    static std::shared_ptr<const ShellDefinitions> d = std::make_shared<const ShellDefinitions>();
    return d;
}

// An alias value as the shell prints it ('a'\''b', or bare in zsh) with its quotes taken off.
std::string unquoted(const QString& value)
{
    // 'a'\''b' is read as a, then the escaped quote, then b, and gives a'b. A single quote that is
    // never closed takes the rest of the value.
    std::string out;
    const std::string v = value.toStdString();
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (c == '\'') {
            const std::size_t close = v.find('\'', i + 1);
            out += v.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
            i = close == std::string::npos ? v.size() : close;
        } else if (c == '"') {
            for (++i; i < v.size() && v[i] != '"'; ++i)
                out += v[i] == '\\' && i + 1 < v.size() ? v[++i] : v[i];
        } else if (c == '\\' && i + 1 < v.size()) {
            out += v[++i];
        } else {
            out += c;
        }
    }
    return out;
}

// Whether a quote of the printed value is still open at its end: a value goes on over lines.
bool quoteOpen(const QString& value)
{
    // Null outside quotes, otherwise the quote character that must close. A backslash skips the
    // next character only outside quotes, so the \' in 'a'\''b' opens nothing.
    QChar open;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (open.isNull() && c == u'\\')
            ++i;
        else if (open.isNull() && (c == u'\'' || c == u'"'))
            open = c;
        else if (c == open && !(open == u'"' && i > 0 && value[i - 1] == u'\\'))
            open = QChar();
    }
    return !open.isNull();
}

// The name of a function as the shell prints it: "name () " on its first line.
QString functionName(const QString& printed)
{
    static const QRegularExpression head(QStringLiteral(R"(^\s*(?:function\s+)?([^\s()]+)\s*\(\))"));
    const QRegularExpressionMatch m = head.match(printed);
    return m.hasMatch() ? m.captured(1) : QString();
}

} // namespace

// Two passes: functions wrapped in base64 anywhere in the text, then aliases and plainly printed
// functions line by line. A name met again replaces the earlier entry, so a plain function
// overrides an encoded one.
ShellDefinitions readShellSnapshot(const QString& text)
{
    ShellDefinitions out;
    static const QRegularExpression encoded(QStringLiteral(R"re(eval "\$\(echo '([A-Za-z0-9+/=\s]*)' \| base64 -d\)")re"));
    for (auto it = encoded.globalMatch(text); it.hasNext();) {
        // The encoded text may be wrapped over lines, so whitespace is taken out before decoding.
        const QByteArray b64 = it.next().captured(1).remove(QRegularExpression(QStringLiteral("\\s"))).toLatin1();
        const QString printed = QString::fromUtf8(QByteArray::fromBase64(b64));
        if (const QString name = functionName(printed); !name.isEmpty())
            out.functions[name.toStdString()] = printed.toStdString();
    }
    const QStringList lines = text.split(u'\n');
    static const QRegularExpression alias(QStringLiteral(R"(^alias\s+(?:--\s+)?([^=\s]+)=(.*)$)"));
    static const QRegularExpression zshHead(QStringLiteral(R"(^([^\s()]+) \(\) \{$)"));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (const QRegularExpressionMatch m = alias.match(lines[i]); m.hasMatch()) {
            // A value may go on over lines; the shell prints it quoted whole.
            QString value = m.captured(2);
            // Advances `i` past the joined lines, so the inside of a quoted value is not read as
            // further definitions.
            while (quoteOpen(value) && i + 1 < lines.size())
                value += u'\n' + lines[++i];
            out.aliases[m.captured(1).toStdString()] = unquoted(value);
            continue;
        }
        if (const QRegularExpressionMatch m = zshHead.match(lines[i]); m.hasMatch()) {
            QString printed = lines[i];
            // Only a line that is exactly "}" ends the function; indented braces belong to the
            // body. Without such a line the rest of the text is taken.
            while (i + 1 < lines.size() && lines[i] != QStringLiteral("}"))
                printed += u'\n' + lines[++i];
            out.functions[m.captured(1).toStdString()] = printed.toStdString();
        }
    }
    return out;
}

void setShellDefinitions(ShellDefinitions definitions)
{
    // Built before the lock is taken, which then covers just the pointer swap. Readers that hold
    // the former set keep it alive.
    auto next = std::make_shared<const ShellDefinitions>(std::move(definitions));
    const std::lock_guard lock(definitionsMutex());
    current() = std::move(next);
}

std::shared_ptr<const ShellDefinitions> shellDefinitions()
{
    const std::lock_guard lock(definitionsMutex());
    return current();
}

std::optional<std::string> shellDefinedBody(const std::string& word)
{
    // Holding this one reference keeps the iterators and `body` valid if another thread publishes
    // a new set meanwhile.
    const std::shared_ptr<const ShellDefinitions> d = shellDefinitions();
    // A function is preferred to an alias of the same name.
    if (const auto f = d->functions.find(word); f != d->functions.end())
        return f->second;
    const auto a = d->aliases.find(word);
    if (a == d->aliases.end())
        return std::nullopt;
    // The program of its own name with options that only set a look ("--color=auto", "-F"):
    // plain words, no shell punctuation, each an option.
    const std::string& body = a->second;
    if (body.find_first_of(";&|<>$`()\\\"'\n*?[{~") != std::string::npos)
        return body;
    QStringList words = QString::fromStdString(body).split(u' ', Qt::SkipEmptyParts);
    // An empty alias, or one that starts another program, is returned as it is. For ls, "ls
    // --color=auto" goes on with only "--color=auto" left to check.
    if (words.isEmpty() || words.takeFirst().toStdString() != word)
        return body;
    // Single letters match one at a time: "-F" fits but "-la" does not, so an alias with "-la" is
    // returned whole. A fitting option still counts as a definition if isWriterOptionWord reports
    // it for this program.
    static const QRegularExpression lookOption(QStringLiteral(R"(^--?(?:colou?r(?:=(?:auto|always|never))?|[A-Za-z]|classify|human-readable)$)"));
    for (const QString& w : words)
        if (!lookOption.match(w).hasMatch() || isWriterOptionWord(word, w.toStdString()))
            return body;
    return std::nullopt;
}

} // namespace tallisk
