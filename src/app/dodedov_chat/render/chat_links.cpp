#include "app/dodedov_chat/render/chat_links.h"

#include "utils/i18n/i18n.h"
#include "utils/js_regexp.h"

#include <QtCore/QLocale>
#include <QtCore/QSet>
#include <QtCore/QStringDecoder>
#include <QtCore/QUrl>

#include <algorithm>
#include <vector>

namespace tallisk {

namespace {

const JsRegExp& filePathPattern()
{
    // Compiled on the first call and kept, since sorting the list and building the expression for
    // each message would be wasted work.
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
        // Group 1 is the path, 2 the line and 3 the column: "/src/a.cpp:12:5" gives "/src/a.cpp",
        // "12" and "5". A path has to start with "/", a drive, "./" or "../", so a bare
        // "src/a.cpp" is no match. The start of a line, the blank or the opening bracket before it
        // belongs to the match but not to group 1.
        const QString pattern = QStringLiteral(R"((?:^|\s|[\(\[\{])((?:/|[a-zA-Z]:[\\/]|\.\.?[\\/])(?:[\w.\-@]+[\\/])*[\w.\-@]+\.(?:)")
                                + exts.join(u'|') + QStringLiteral(R"())(?::(\d+)(?::(\d+))?)?)");
        // With "m", "^" holds at the start of each line, not just of the text.
        return JsRegExp::compile(pattern, QStringLiteral("gm"));
    }();
    return re;
}

// Leaves the same punctuation bare as JavaScript's function of this name, while "/", ":" and "&"
// are escaped: "/a.py" becomes "%2Fa.py".
QString encodeUriComponent(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text, "!*'()"));
}

// -1 stands for a character that is no hex digit, by which decodeUriComponent knows a malformed
// escape.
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
    // Splitting comes before decoding, so an escaped "&" or "=" inside a value does not cut it in
    // two.
    for (const QString& pair : url.query(QUrl::FullyEncoded).split(u'&')) {
        const qsizetype eq = pair.indexOf(u'=');
        QString key = eq < 0 ? pair : pair.left(eq);
        QString value = eq < 0 ? QString() : pair.mid(eq + 1);
        // Blanks are put in before the escapes are decoded; the other way round, a real plus sent
        // as "%2B" would turn into a blank too.
        key.replace(u'+', u' ');
        value.replace(u'+', u' ');
        auto k = decodeUriComponent(key);
        if (!k || *k != name)
            continue;
        // The first pair with the name decides: if its value cannot be decoded the result is
        // empty, even when a later pair would be readable.
        return decodeUriComponent(value);
    }
    return std::nullopt;
}

// Drops one empty piece at each end, so "/open_file" and "/open_file/" both give a single segment,
// and "/" gives none.
QStringList pathSegments(const QUrl& url)
{
    QStringList segments = url.path(QUrl::FullyDecoded).split(u'/');
    if (!segments.isEmpty() && segments.front().isEmpty())
        segments.removeFirst();
    if (!segments.isEmpty() && segments.back().isEmpty())
        segments.removeLast();
    return segments;
}

// Empty for a missing target, for one that strict parsing refuses and for one without a scheme,
// such as "docs/a.md"; the tap handlers then do nothing.
std::optional<QUrl> parseTarget(const std::optional<QString>& target)
{
    if (!target)
        return std::nullopt;
    const QUrl url(*target, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    return url;
}

// A missing, non-numeric or too large value gives no number, since ok stays or becomes false: "12"
// is 12, "12a" is nothing.
std::optional<int> intParameter(const QUrl& url, const QString& name)
{
    const auto v = queryParameter(url, name);
    bool ok = false;
    const int n = v ? v->toInt(&ok) : 0;
    return ok ? std::optional<int>(n) : std::nullopt;
}

// Ends quietly when the path is missing or malformed, or no callback is set; a bad line or column
// is merely left out. A path written by linkifiedPath holds no "%" once the query is decoded, so
// the second decoding returns it unchanged.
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

// The result says whether the link was a web link, not whether it was opened: without a callback
// it is still true, and the caller stops there.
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

// Empty when an escape is cut short or not hexadecimal, or when the bytes are not valid UTF-8.
// Text without "%" is returned as it is.
std::optional<QString> decodeUriComponent(const QString& text)
{
    if (!text.contains(u'%'))
        return text;
    // One character may be spread over several escapes, so the bytes are gathered first and
    // decoded together: "%E4%BD%A0" is three bytes but one character. Characters that were not
    // escaped join in as their own UTF-8 bytes.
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
        // Skips the two digits; the loop itself steps over the "%".
        i += 2;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString out = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return out;
}

namespace {

QString linkifiedPath(const JsMatch& m)
{
    const QString& whole = m.captures[0];
    const QString& path = m.captures[1];
    const QString prefix = whole.left(whole.indexOf(path));
    QString target = QStringLiteral("qv:///open_file?path=") + encodeUriComponent(path);
    // A group that took no part in the match is null, so a path without a position gets no empty
    // "line" or "col" parameter.
    if (!m.captures.value(2).isNull())
        target += QStringLiteral("&line=") + m.captures[2];
    if (!m.captures.value(3).isNull())
        target += QStringLiteral("&col=") + m.captures[3];
    return prefix + u'[' + path + QStringLiteral("](") + target + u')';
}

// Looks as far as the end of the text, not of the line. The callers pass characters other than a
// line break, so a run stops at the end of its line anyway.
qsizetype runLength(const QString& text, qsizetype at, QChar c)
{
    qsizetype n = 0;
    while (at + n < text.size() && text[at + n] == c)
        ++n;
    return n;
}

// "\r" counts as blank, so that an empty line of a text with Windows line breaks is still seen as
// empty.
bool isBlankChar(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\r';
}

// Marks the characters of the text that Markdown reads as code or as a link: a path there is
// left as written. Block structure follows CommonMark closely enough for chat answers: quote
// markers, list items (by their content column), fenced and indented code.
class MarkdownCodeMap {
public:
    // The whole scan happens here, and afterwards the map is just read. The text is held by
    // reference and must outlive the map; there is one flag for each of its UTF-16 units.
    explicit MarkdownCodeMap(const QString& text) : text_(text), marked_(size_t(text.size()), false)
    {
        scanBlocks();
    }
    bool anyMarked(qsizetype from, qsizetype to) const
    {
        for (qsizetype i = from; i < to; ++i)
            if (marked_[size_t(i)])
                return true;
        return false;
    }

private:
    struct Line {
        qsizetype start = 0, end = 0; // without the line break
        int quotes = 0;
        qsizetype content = 0; // after the quote markers
        qsizetype first = 0;   // first character that is not a blank, or end
        int indent = 0;        // columns from content to first; a tab reaches the next multiple of 4
        bool blank() const { return first >= end; }
    };
    // base is the content column of the list item around the fence, or 0. from is the start of the
    // opening line, so its quote and list markers are marked along with the code.
    struct Fence {
        QChar c;
        qsizetype length = 0;
        int quotes = 0;
        int base = 0;
        qsizetype from = 0;
    };

    void mark(qsizetype from, qsizetype to)
    {
        for (qsizetype i = std::max<qsizetype>(from, 0); i < std::min(to, text_.size()); ++i)
            marked_[size_t(i)] = true;
    }

    // Columns are counted from the start of the line even if the span starts later, because tab
    // stops depend on it. In "> \tx" the tab starts at column 2 and reaches 4, so the indent is 2
    // and not 4.
    int columnsBetween(qsizetype lineStart, qsizetype from, qsizetype to) const
    {
        int col = 0, startCol = 0;
        for (qsizetype i = lineStart; i < to; ++i) {
            if (i == from)
                startCol = col;
            col = text_[i] == u'\t' ? (col / 4 + 1) * 4 : col + 1;
        }
        return from >= to ? 0 : col - startCol;
    }

    Line lineAt(qsizetype start) const
    {
        Line l;
        l.start = start;
        l.end = text_.indexOf(u'\n', start);
        if (l.end < 0)
            l.end = text_.size();
        qsizetype i = start;
        // Each ">" after at most three blanks, with the one blank that may follow it.
        for (;;) {
            // j tries the blanks and i moves on just when a ">" follows. Blanks with no ">" after
            // them therefore stay part of the indent.
            qsizetype j = i;
            while (j < l.end && j - i < 3 && text_[j] == u' ')
                ++j;
            if (j >= l.end || text_[j] != u'>')
                break;
            ++l.quotes;
            i = j + 1;
            if (i < l.end && text_[i] == u' ')
                ++i;
        }
        l.content = i;
        l.first = i;
        while (l.first < l.end && isBlankChar(text_[l.first]))
            ++l.first;
        l.indent = columnsBetween(start, l.content, l.first);
        return l;
    }

    // The length of a list marker with the blanks after it at `at`, or 0.
    qsizetype listMarker(const Line& l, qsizetype at) const
    {
        qsizetype i = at;
        if (i < l.end && (text_[i] == u'-' || text_[i] == u'*' || text_[i] == u'+')) {
            ++i;
        } else {
            // A number may have up to nine digits and needs "." or ")" after it, so a plain number
            // that starts a line is not taken for an item.
            while (i < l.end && i - at < 9 && text_[i].isDigit())
                ++i;
            if (i == at || i >= l.end || (text_[i] != u'.' && text_[i] != u')'))
                return 0;
            ++i;
        }
        // "-x" is no item, but a lone "-" at the end of the line is. The blanks after the marker
        // count as part of it, so "- a" gives 2, the column where the item's content starts.
        if (i < l.end && !isBlankChar(text_[i]))
            return 0;
        while (i < l.end && isBlankChar(text_[i]))
            ++i;
        return i - at;
    }

    // A heading, a thematic break, or the underline of a heading set over a paragraph.
    bool endsParagraph(const Line& l, qsizetype at, bool paragraph) const
    {
        // One to six "#" need a blank or the end of the line behind them, so "#tag" stays ordinary
        // text. The caller makes sure that at lies before the end of the line.
        const qsizetype hashes = runLength(text_, at, u'#');
        if (hashes >= 1 && hashes <= 6 && (at + hashes >= l.end || isBlankChar(text_[at + hashes])))
            return true;
        const QChar c = text_[at];
        if (c != u'-' && c != u'*' && c != u'_' && c != u'=')
            return false;
        int n = 0;
        for (qsizetype i = at; i < l.end; ++i) {
            if (text_[i] == c)
                ++n;
            else if (!isBlankChar(text_[i]) || c == u'=')
                return false;
        }
        // Under a paragraph "--" is the underline of a heading and ends it; with no paragraph
        // above, two dashes are just text and a break takes three. A line of "=" means something
        // only under a paragraph.
        if (c == u'=' || (c == u'-' && paragraph))
            return paragraph;
        return n >= 3;
    }

    // A closing fence: the opening character at least as often, then only blanks.
    bool closes(const Fence& f, const Line& l) const
    {
        // The blank check comes first because text_[l.first] needs a character on the line. A
        // fence may be indented up to three columns past its item; beyond that the line is still
        // code.
        if (l.blank() || l.quotes != f.quotes || l.indent > f.base + 3 || text_[l.first] != f.c)
            return false;
        const qsizetype n = runLength(text_, l.first, f.c);
        // A fence opened with four characters is not closed by three, which lets an answer show a
        // fenced block inside another.
        if (n < f.length)
            return false;
        for (qsizetype i = l.first + n; i < l.end; ++i)
            if (!isBlankChar(text_[i]))
                return false;
        return true;
    }

    void scanBlocks()
    {
        std::optional<Fence> fence;
        QList<int> lists; // content columns of the open list items, innermost last
        bool paragraph = false;
        qsizetype proseFrom = 0;
        // Code blocks must be reported in text order: the prose before each one is scanned for
        // spans and links, the block is marked, and the prose starts again behind it. A stray
        // backtick in a block thus cannot pair with one outside.
        const auto code = [&](qsizetype from, qsizetype to) {
            scanInline(proseFrom, from);
            mark(from, to);
            proseFrom = to;
        };
        // "<=" lets the empty line after a final line break have its turn; the step past the end
        // of the last line ends the loop.
        for (qsizetype start = 0; start <= text_.size();) {
            const Line l = lineAt(start);
            start = l.end + 1;
            if (fence) {
                // A quoted fence ends with its quote.
                if (l.quotes < fence->quotes) {
                    // There is no continue on this path: the line that left the quote is not part
                    // of the fence and still has to be read as a line of its own below.
                    code(fence->from, l.start);
                    fence.reset();
                } else {
                    if (closes(*fence, l)) {
                        code(fence->from, l.end);
                        fence.reset();
                        paragraph = false;
                    }
                    continue;
                }
            }
            if (l.blank()) {
                // A blank line ends the paragraph but not the list, since an item may go on after
                // it with an indented line.
                paragraph = false;
                continue;
            }
            // A line indented less than an item's content leaves it, unless it goes on a
            // paragraph; a new item leaves the deeper ones.
            const bool item = listMarker(l, l.first) > 0;
            while ((item || !paragraph) && !lists.isEmpty() && l.indent < lists.back())
                lists.removeLast();
            int base = lists.isEmpty() ? 0 : lists.back();
            // Code starts four columns past the content of the innermost item: inside an item with
            // content at column 2, an indent of 6 is code and 5 is not. Right after paragraph text
            // such a line just continues the paragraph.
            if (l.indent - base >= 4) {
                if (!paragraph)
                    code(l.start, l.end);
                continue;
            }
            qsizetype at = l.first;
            // One line can open several items: "- 1. a" adds content columns 2 and 5, and deeper
            // lines are measured against the last one.
            while (const qsizetype marker = listMarker(l, at)) {
                at += marker;
                base = columnsBetween(l.start, l.content, at);
                lists.append(base);
                paragraph = false;
            }
            if (at >= l.end)
                continue;
            const QChar c = text_[at];
            const qsizetype run = runLength(text_, at, c);
            // Backticks later on the line mean an inline span such as "```a```", not an opening
            // fence. Taking it for one would mark the rest of the answer as code.
            if ((c == u'`' || c == u'~') && run >= 3 && (c == u'~' || text_.mid(at + run, l.end - at - run).indexOf(u'`') < 0)) {
                fence = Fence{c, run, l.quotes, base, l.start};
                paragraph = false;
                continue;
            }
            if (endsParagraph(l, at, paragraph)) {
                paragraph = false;
                continue;
            }
            // Remembered for the next line, where it decides between code and continuation, and
            // whether dashes are an underline.
            paragraph = true;
        }
        // A fence still open (the answer is streaming) holds the rest.
        if (fence)
            code(fence->from, text_.size());
        scanInline(proseFrom, text_.size());
    }

    // Code spans, links and link reference definitions of the prose between code blocks,
    // one paragraph (lines up to a blank one) at a time.
    void scanInline(qsizetype from, qsizetype to)
    {
        // The split keeps an unmatched backtick or bracket from finding its partner in a later
        // paragraph and hiding the paths in between.
        for (qsizetype start = from; start < to;) {
            qsizetype end = start;
            for (;;) {
                const qsizetype nl = text_.indexOf(u'\n', end);
                if (nl < 0 || nl >= to) {
                    end = to;
                    break;
                }
                qsizetype next = nl + 1;
                while (next < to && isBlankChar(text_[next]))
                    ++next;
                if (next >= to || text_[next] == u'\n') {
                    end = nl;
                    break;
                }
                end = nl + 1;
            }
            scanParagraph(start, end);
            start = end + 1;
        }
    }

    // Where a code span that opens at `at` ends, or -1.
    qsizetype codeSpanEnd(qsizetype at, qsizetype to) const
    {
        // Only a run of the same length closes the span, so in "``a`b``" the single backtick is
        // skipped as content.
        const qsizetype run = runLength(text_, at, u'`');
        for (qsizetype i = at + run; i < to;) {
            const qsizetype n = runLength(text_, i, u'`');
            if (n == run)
                return i + n;
            i += std::max<qsizetype>(n, 1);
        }
        return -1;
    }

    // The position after the bracket that closes the one at `at`, or -1.
    qsizetype closingBracket(qsizetype at, qsizetype to, QChar open, QChar close) const
    {
        // Nested pairs are counted, so the outer bracket of "[a [b] c]" is matched with the last
        // one. A backslash hides the next character, and within square brackets a code span is
        // jumped over, as a bracket in code closes nothing.
        int depth = 0;
        for (qsizetype i = at; i < to; ++i) {
            const QChar c = text_[i];
            if (c == u'\\') {
                ++i;
            } else if (c == u'`' && open == u'[') {
                const qsizetype end = codeSpanEnd(i, to);
                i = end < 0 ? i + runLength(text_, i, u'`') - 1 : end - 1;
            } else if (c == open) {
                ++depth;
            } else if (c == close && --depth == 0) {
                return i + 1;
            }
        }
        return -1;
    }

    // Labels are compared without regard to case or to the amount of blank space, so "[Foo  Bar]"
    // finds the definition "[foo bar]:".
    static QString label(QStringView text) { return text.toString().simplified().toCaseFolded(); }

    void scanParagraph(qsizetype from, qsizetype to)
    {
        // A reference definition "[label]: target" is a link's target as a whole line.
        for (qsizetype start = from; start < to;) {
            qsizetype end = text_.indexOf(u'\n', start);
            if (end < 0 || end > to)
                end = to;
            qsizetype i = start;
            while (i < end && text_[i] == u' ' && i - start < 3)
                ++i;
            if (i < end && text_[i] == u'[') {
                const qsizetype close = closingBracket(i, end, u'[', u']');
                if (close > 0 && close < end && text_[close] == u':') {
                    // close is the position after "]", so the label is two shorter than the
                    // distance: for "[a]:" i is 0, close is 3 and the length is 1.
                    definitions_.insert(label(QStringView(text_).sliced(i + 1, close - i - 2)));
                    mark(start, end);
                }
            }
            start = end + 1;
        }
        // Runs after the definitions are gathered, so a link finds a definition that stands
        // further down in the same paragraph.
        for (qsizetype i = from; i < to; ++i) {
            const QChar c = text_[i];
            if (c == u'\\') {
                ++i;
            } else if (c == u'`') {
                const qsizetype end = codeSpanEnd(i, to);
                if (end < 0) {
                    // An unclosed run is skipped whole; otherwise its second backtick would be
                    // tried as the start of a shorter span.
                    i += runLength(text_, i, u'`') - 1;
                } else {
                    mark(i, end);
                    i = end - 1;
                }
            } else if (c == u'[') {
                const qsizetype close = closingBracket(i, to, u'[', u']');
                if (close < 0)
                    continue;
                qsizetype end = -1;
                // The target has to follow the text directly, as "(target)" or "[label]". Without
                // one, the bracket alone is a link if its label is defined. If neither holds, the
                // scan goes on inside the bracket, where a path can still become a link.
                if (close < to && (text_[close] == u'(' || text_[close] == u'['))
                    end = closingBracket(close, to, text_[close], text_[close] == u'(' ? u')' : u']');
                if (end < 0 && definitions_.contains(label(QStringView(text_).sliced(i + 1, close - i - 2))))
                    end = close;
                if (end > 0) {
                    mark(i, end);
                    i = end - 1;
                }
            }
        }
    }

    const QString& text_;
    std::vector<bool> marked_;
    QSet<QString> definitions_;
};

} // namespace

// Code is left as written: a path inside a code span or block is code, not a link; and a link
// keeps its own target.
QString linkifyFilePaths(const QString& text)
{
    const MarkdownCodeMap code(text);
    return filePathPattern().replace(text, [&](const JsMatch& m) -> QString {
        const QString& whole = m.captures[0];
        // The match may begin one character before the path, so the check starts at the path
        // itself: a match at 4 for " /a.py" tests 5 up to, but not including, 10.
        const qsizetype at = m.index + whole.indexOf(m.captures[1]);
        if (code.anyMarked(at, at + m.captures[1].size()))
            return whole;
        return linkifiedPath(m);
    });
}

void handleMarkdownLinkTap(const ChatLinkHandlers& handlers, const std::optional<QString>& target)
{
    const auto url = parseTarget(target);
    if (!url || openWebLink(handlers, *url))
        return;
    // value(0) gives an empty string when there are no segments, so a target without a path is
    // ignored instead of read out of range.
    if (url->scheme().toLower() == u"qv" && pathSegments(*url).value(0) == u"open_file")
        openFileLink(handlers, *url);
}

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
    // The distance counts in either direction, so a message dated before the previous one is
    // treated alike. Exactly five minutes, 300000 ms, already shows the time.
    return std::abs(previous->msecsTo(time)) >= 5 * 60 * 1000;
}

QString formatMergedTimestamp(const QDateTime& time, const QDateTime& now)
{
    const bool chinese = I18n::locale() == QLatin1String(I18n::chinese);
    const QLocale locale(chinese ? QLocale::Chinese : QLocale::English, chinese ? QLocale::China : QLocale::UnitedStates);
    const QDateTime local = time.toLocalTime();
    const QDate date = local.date();
    const QDate today = now.toLocalTime().date();
    // Counts calendar days in local time, not hours passed: 23:50 seen at 00:10 is already
    // "Yesterday". A date in the future gives a negative number and ends up with the full date
    // below.
    const qint64 days = date.daysTo(today);
    const QString clock = local.toString(QStringLiteral("HH:mm"));
    if (days == 0)
        return clock;
    if (days == 1)
        return I(QStringLiteral("Yesterday {time}"), {{QStringLiteral("time"), clock}});
    // Stops at six days, because on the seventh the weekday's name would be the same as today's.
    if (days >= 2 && days <= 6)
        return locale.dayName(date.dayOfWeek(), QLocale::LongFormat) + u' ' + clock;
    // The two locales' patterns for month-and-day, with the year when it is not this one.
    QString day;
    // The year is compared, not the distance, so a day in December gets its year when read in
    // January.
    if (date.year() == today.year())
        day = chinese ? locale.toString(date, QStringLiteral("M月d日")) : locale.toString(date, QStringLiteral("MMM d"));
    else
        day = chinese ? locale.toString(date, QStringLiteral("yyyy年M月d日"))
                      : locale.toString(date, QStringLiteral("MMM d, yyyy"));
    return day + u' ' + clock;
}

} // namespace tallisk
