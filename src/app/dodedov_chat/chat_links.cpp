#include "app/dodedov_chat/chat_links.h"

#include "utils/i18n.h"
#include "utils/js_regexp.h"

#include <QtCore/QLocale>
#include <QtCore/QStringDecoder>
#include <QtCore/QUrl>

#include <algorithm>

namespace tallisk {

namespace {

// Built on the first call and shared after that. Group 1 is the path, which must start with /, a
// drive such as C:\, ./ or ../ and end in a listed extension; groups 2 and 3 are the optional line
// and column. A bare src/main.cpp is therefore no match.
const JsRegExp& filePathPattern()
{
    static const JsRegExp re = [] {
        QStringList exts{"dart", "py", "js", "ts", "jsx", "tsx", "go", "rs", "java", "kt", "swift",
                         "c", "cpp", "h", "hpp", "cs", "rb", "php", "sh", "bash", "zsh", "yaml",
                         "yml", "json", "xml", "html", "css", "scss", "md", "txt", "sql", "r",
                         "m", "mm", "pl", "pm", "tcl", "lua", "scala", "groovy", "hs", "elm",
                         "fs", "fsx", "clj", "cljs", "ex", "exs", "erl", "hrl", "vue", "svelte",
                         "tf", "proto", "cmake", "dockerfile", "makefile", "gradle", "toml", "ini",
                         "cfg", "conf", "lock", "env"};
        // Longest first, so "tsx" wins over "ts" and "json" over "js".
        std::stable_sort(exts.begin(), exts.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
        const QString pattern = QStringLiteral(R"((?:^|\s|[\(\[\{])((?:/|[a-zA-Z]:[\\/]|\.\.?[\\/])(?:[\w.\-@]+[\\/])*[\w.\-@]+\.(?:)")
                                + exts.join(u'|') + QStringLiteral(R"())(?::(\d+)(?::(\d+))?)?)");
        return JsRegExp::compile(pattern, QStringLiteral("gm"));
    }();
    return re;
}

// Leaves the same characters bare as JavaScript's encodeURIComponent: toPercentEncoding already
// spares letters, digits and - . _ ~, and the second argument adds the other five. A slash becomes
// %2F.
QString encodeUriComponent(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text, "!*'()"));
}

int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// The query's parameters as a form decodes them ("+" is a blank); the first of a repeated name.
std::optional<QString> queryParameter(const QUrl& url, const QString& name)
{
    for (const QString& pair : url.query(QUrl::FullyEncoded).split(u'&')) {
        const qsizetype eq = pair.indexOf(u'=');
        QString key = eq < 0 ? pair : pair.left(eq);
        QString value = eq < 0 ? QString() : pair.mid(eq + 1);
        // The plus signs are replaced before the percent decoding, so an encoded %2B stays a plus.
        key.replace(u'+', u' ');
        value.replace(u'+', u' ');
        auto k = decodeUriComponent(key);
        if (!k || *k != name)
            continue;
        return decodeUriComponent(value);
    }
    return std::nullopt;
}

// Drops one empty segment at each end, so /tree/5/ gives tree and 5, and both "/" and an empty
// path give an empty list.
QStringList pathSegments(const QUrl& url)
{
    QStringList segments = url.path(QUrl::FullyDecoded).split(u'/');
    if (!segments.isEmpty() && segments.front().isEmpty())
        segments.removeFirst();
    if (!segments.isEmpty() && segments.back().isEmpty())
        segments.removeLast();
    return segments;
}

std::optional<QUrl> parseTarget(const std::optional<QString>& target)
{
    if (!target)
        return std::nullopt;
    const QUrl url(*target, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    return url;
}

std::optional<int> intParameter(const QUrl& url, const QString& name)
{
    const auto v = queryParameter(url, name);
    bool ok = false;
    const int n = v ? v->toInt(&ok) : 0;
    return ok ? std::optional<int>(n) : std::nullopt;
}

void openFileLink(const ChatLinkHandlers& handlers, const QUrl& url)
{
    const auto path = queryParameter(url, QStringLiteral("path"));
    if (!path)
        return;
    // The path was encoded as a component inside the query, so it is decoded twice.
    const auto decoded = decodeUriComponent(*path);
    if (!decoded || !handlers.openFileInEditor)
        return;
    handlers.openFileInEditor(*decoded, intParameter(url, QStringLiteral("line")),
                              intParameter(url, QStringLiteral("col")));
}

// True means the link was a web link, even with no handler set, so the callers stop there.
bool openWebLink(const ChatLinkHandlers& handlers, const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme != u"http" && scheme != u"https")
        return false;
    if (handlers.openUrlInEditor)
        handlers.openUrlInEditor(url.toString());
    return true;
}

} // namespace

// Text without a percent sign comes back as it is. Otherwise the escapes are collected as bytes
// first and decoded as UTF-8 together, since one character may span several: %C3%A9 is the two
// bytes of a single é. A broken escape or invalid UTF-8 gives none.
std::optional<QString> decodeUriComponent(const QString& text)
{
    if (!text.contains(u'%'))
        return text;
    QByteArray bytes;
    const QByteArray utf8 = text.toUtf8();
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        if (utf8[i] != '%') {
            bytes += utf8[i];
            continue;
        }
        if (i + 2 >= utf8.size())
            return std::nullopt;
        const int hi = hexValue(QChar(utf8[i + 1])), lo = hexValue(QChar(utf8[i + 2]));
        if (hi < 0 || lo < 0)
            return std::nullopt;
        bytes += char(hi * 16 + lo);
        i += 2;
    }
    // Stateless makes a sequence cut off at the end an error too. The decoding happens when the
    // result becomes a QString, so hasError is asked only after that.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString out = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return out;
}

namespace {

QString linkifyProse(const QString& text)
{
    return filePathPattern().replace(text, [](const JsMatch& m) -> QString {
        const QString& whole = m.captures[0];
        const QString& path = m.captures[1];
        const QString prefix = whole.left(whole.indexOf(path));
        QString target = QStringLiteral("qv:///open_file?path=") + encodeUriComponent(path);
        if (!m.captures.value(2).isNull())
            target += QStringLiteral("&line=") + m.captures[2];
        if (!m.captures.value(3).isNull())
            target += QStringLiteral("&col=") + m.captures[3];
        return prefix + u'[' + path + QStringLiteral("](") + target + u')';
    });
}

qsizetype runLength(const QString& text, qsizetype at, QChar c)
{
    qsizetype n = 0;
    while (at + n < text.size() && text[at + n] == c)
        ++n;
    return n;
}

// Where a fenced block that opens at `at` ends: after its closing fence line, or at the end.
qsizetype fenceEnd(const QString& text, qsizetype at, QChar fence, qsizetype length)
{
    // Closing fences are sought from the line after the opening one, with up to three leading
    // blanks and a run at least as long as the opening run. The returned position is the newline
    // itself, which stays with the following prose.
    qsizetype line = text.indexOf(u'\n', at);
    while (line >= 0) {
        qsizetype i = line + 1;
        for (int spaces = 0; spaces < 3 && i < text.size() && text[i] == u' '; ++spaces)
            ++i;
        if (runLength(text, i, fence) >= length) {
            const qsizetype end = text.indexOf(u'\n', i);
            return end < 0 ? text.size() : end;
        }
        line = text.indexOf(u'\n', line + 1);
    }
    return text.size();
}

} // namespace

// Code is left as written: a path inside a code span or block is code, not a link.
QString linkifyFilePaths(const QString& text)
{
    QString out;
    qsizetype plain = 0, i = 0;
    // Flushes the prose since the last code piece through linkifyProse, copies the code unchanged
    // and moves both positions behind it. For "a `b` c" that is code(2, 5), leaving " c" for the
    // final flush.
    const auto code = [&](qsizetype from, qsizetype to) {
        out += linkifyProse(text.mid(plain, from - plain));
        out += text.mid(from, to - from);
        plain = i = to;
    };
    while (i < text.size()) {
        const QChar c = text[i];
        if (c != u'`' && c != u'~') {
            ++i;
            continue;
        }
        const qsizetype run = runLength(text, i, c);
        qsizetype lineStart = i;
        while (lineStart > 0 && text[lineStart - 1] == u' ' && i - lineStart < 3)
            --lineStart;
        if (run >= 3 && (lineStart == 0 || text[lineStart - 1] == u'\n')) {
            code(i, fenceEnd(text, i, c, run));
            continue;
        }
        if (c == u'`') {
            // An inline span closes at the next run of exactly as many backticks.
            qsizetype close = text.indexOf(QString(run, u'`'), i + run);
            // A longer run is skipped whole, so a part of it cannot close the span: one backtick
            // passes over a later pair and goes on to the next single one.
            while (close >= 0 && runLength(text, close, u'`') != run)
                close = text.indexOf(QString(run, u'`'), close + runLength(text, close, u'`'));
            if (close >= 0) {
                code(i, close + run);
                continue;
            }
        }
        i += run;
    }
    out += linkifyProse(text.mid(plain));
    return out;
}

void handleMarkdownLinkTap(const ChatLinkHandlers& handlers, const std::optional<QString>& target)
{
    const auto url = parseTarget(target);
    if (!url || openWebLink(handlers, *url))
        return;
    if (url->scheme().toLower() == u"qv" && pathSegments(*url).value(0) == u"open_file")
        openFileLink(handlers, *url);
}

// Accepts two more qv targets than the Markdown handler: tree with an id, which becomes the route
// /trees/ plus that id, and plant_library. Other segments, and tree without an id, do nothing.
void handleBubbleLinkTap(const ChatLinkHandlers& handlers, const std::optional<QString>& target)
{
    const auto url = parseTarget(target);
    if (!url || openWebLink(handlers, *url) || url->scheme().toLower() != u"qv")
        return;
    const QStringList segments = pathSegments(*url);
    if (segments.isEmpty())
        return;
    if (segments.size() >= 2 && segments[0] == u"tree") {
        if (handlers.pushRoute)
            handlers.pushRoute(QStringLiteral("/trees/") + segments[1]);
    } else if (segments[0] == u"plant_library") {
        if (handlers.onOpenFeaturePage)
            handlers.onOpenFeaturePage();
    } else if (segments[0] == u"open_file") {
        openFileLink(handlers, *url);
    }
}

bool shouldShowMergedTimestamp(const QDateTime& time, const std::optional<QDateTime>& previous)
{
    if (!previous)
        return true;
    return std::abs(previous->msecsTo(time)) >= 5 * 60 * 1000;
}

QString formatMergedTimestamp(const QDateTime& time, const QDateTime& now)
{
    const bool chinese = I18n::locale() == QLatin1String(I18n::chinese);
    const QLocale locale(chinese ? QLocale::Chinese : QLocale::English, chinese ? QLocale::China : QLocale::UnitedStates);
    const QDateTime local = time.toLocalTime();
    const QDate date = local.date();
    const QDate today = now.toLocalTime().date();
    // Calendar days in local time, not spans of 24 hours: 23:50 seen at 00:10 the next day gives 1
    // and reads as yesterday. A future day gives a negative count and falls through to the date
    // form.
    const qint64 days = date.daysTo(today);
    const QString clock = local.toString(QStringLiteral("HH:mm"));
    if (days == 0)
        return clock;
    if (days == 1)
        return I(QStringLiteral("Yesterday {time}"), {{QStringLiteral("time"), clock}});
    // Up to six days back a weekday name is unambiguous; on the seventh it would be today's own
    // name again.
    if (days >= 2 && days <= 6)
        return locale.dayName(date.dayOfWeek(), QLocale::LongFormat) + u' ' + clock;
    // The two locales' patterns for month-and-day, with the year when it is not this one.
    QString day;
    if (date.year() == today.year())
        day = chinese ? locale.toString(date, QStringLiteral("M月d日")) : locale.toString(date, QStringLiteral("MMM d"));
    else
        day = chinese ? locale.toString(date, QStringLiteral("yyyy年M月d日"))
                      : locale.toString(date, QStringLiteral("MMM d, yyyy"));
    return day + u' ' + clock;
}

} // namespace tallisk
