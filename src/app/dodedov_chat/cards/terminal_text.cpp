/*
 * Turns raw terminal output into styled runs of text and shows them with clickable links.
 * buildTerminalSpans first settles carriage returns, then scans for escape sequences: each one may
 * change an AnsiState, and the text between them is emitted in the style that state gives. emitRun
 * splits URLs out into runs of their own. TerminalText inserts the runs into its document and
 * opens clicked links in the system browser.
 */
#include "app/dodedov_chat/cards/terminal_text.h"

#include "app/dodedov_chat/render/chat_text_view.h"
#include "utils/async/task.h"
#include "utils/js_regexp.h"
#include "utils/open_url.h"

#include <QtGui/QTextCursor>
#include <QtCore/QUrl>

#include <algorithm>
#include <array>

namespace tallisk {

namespace {

// Tuned for the light card background; 0 and 7, 8 and 15 are the same greys on purpose.
constexpr std::array<QRgb, 16> palette{0xFF6E7781, 0xFFCF222E, 0xFF116329, 0xFF9A6700, 0xFF0969DA, 0xFF8250DF,
                                       0xFF1B7C83, 0xFF6E7781, 0xFF8C959F, 0xFFA40E26, 0xFF1A7F37, 0xFF7D4E00,
                                       0xFF0550AE, 0xFF6639BA, 0xFF3192AA, 0xFF8C959F};
constexpr QRgb inverseBackground = 0xFF4E5067;
constexpr QRgb linkColor = 0xFF16A34A;

// Maps 0 to 15 to the palette, 16 to 231 to a 6x6x6 colour cube and the rest to greys. Index 196
// gives n = 180, so the cube digits are 5, 0, 0 and the colour is (255, 0, 0). Digit 1 gives 95.
// The greys start at 8 for index 232 and reach 238 for 255.
QColor color256(long long index)
{
    if (index < 0)
        return QColor::fromRgba(palette[0]);
    if (index < 16)
        return QColor::fromRgba(palette[size_t(index)]);
    if (index < 232) {
        const long long n = index - 16;
        auto level = [](long long c) { return c == 0 ? 0 : int(55 + 40 * c); };
        return QColor(level(n / 36), level((n / 6) % 6), level(n % 6));
    }
    const int grey = int((8 + 10 * (index - 232)) % 256);
    return QColor(grey, grey, grey);
}

// The styling in force at one point of the scan. An unset colour means the base style's own, which
// is why the colours are optional.
struct AnsiState {
    std::optional<QColor> foreground, background;
    bool bold = false, italic = false, underline = false, strikethrough = false, inverse = false;

    void reset() { *this = AnsiState{}; }

    AppTextStyle overridesOn(const AppTextStyle& base) const
    {
        AppTextStyle s = base;
        std::optional<QColor> fg = foreground, bg = background;
        // The swap happens while the style is built, not in the state, so code 27 brings the
        // original colours back. Red text without a background becomes white on red; with neither
        // colour set it is white on the dark inverse background.
        if (inverse) {
            fg = background.value_or(QColor(Qt::white));
            bg = foreground.value_or(QColor::fromRgba(inverseBackground));
        }
        if (fg)
            s.color = fg;
        if (bg)
            s.background = bg;
        if (bold)
            s.weight = 700;
        if (italic)
            s.italic = true;
        if (underline)
            s.underline = true;
        if (strikethrough)
            s.strikethrough = true;
        return s;
    }
};

// 38 and 48: "5;n" picks from the 256 colours, "2;r;g;b" is true colour; anything shorter
// consumes only the 38 or 48 itself.
std::optional<QColor> extendedColor(const QList<long long>& params, qsizetype& i)
{
    // Leaves the index on the last parameter used, and the caller's loop steps past it. In
    // 38;5;196;1 it moves from 0 to 2, so the 1 is read next as bold. The size checks come first,
    // so a list cut short is not read past its end.
    if (i + 2 < params.size() && params[i + 1] == 5) {
        const QColor c = color256(params[i + 2]);
        i += 2;
        return c;
    }
    if (i + 4 < params.size() && params[i + 1] == 2) {
        auto clamp = [](long long v) { return int(std::clamp<long long>(v, 0, 255)); };
        const QColor c(clamp(params[i + 2]), clamp(params[i + 3]), clamp(params[i + 4]));
        i += 4;
        return c;
    }
    return std::nullopt;
}

void applySgr(AnsiState& state, const QList<long long>& params)
{
    // A sequence with no parameters, ESC[m, is a full reset, the same as code 0.
    if (params.isEmpty()) {
        state.reset();
        return;
    }
    // Codes apply from left to right on top of the current state: 0;31 resets and then sets red.
    // Codes without a branch are passed over. The bright colours sit in the upper half of the
    // palette, so 91 takes entry 90 - 90 + 1 + 8 = 9.
    for (qsizetype i = 0; i < params.size(); ++i) {
        const long long code = params[i];
        if (code == 0)
            state.reset();
        else if (code == 1)
            state.bold = true;
        else if (code == 3)
            state.italic = true;
        else if (code == 4)
            state.underline = true;
        else if (code == 7)
            state.inverse = true;
        else if (code == 9)
            state.strikethrough = true;
        else if (code == 21 || code == 22)
            state.bold = false;
        else if (code == 23)
            state.italic = false;
        else if (code == 24)
            state.underline = false;
        else if (code == 27)
            state.inverse = false;
        else if (code == 29)
            state.strikethrough = false;
        else if (code >= 30 && code <= 37)
            state.foreground = QColor::fromRgba(palette[size_t(code - 30)]);
        else if (code == 38) {
            // An incomplete colour leaves the current one as it was.
            if (auto c = extendedColor(params, i))
                state.foreground = c;
        } else if (code == 39)
            state.foreground.reset();
        else if (code >= 40 && code <= 47)
            state.background = QColor::fromRgba(palette[size_t(code - 40)]);
        else if (code == 48) {
            if (auto c = extendedColor(params, i))
                state.background = c;
        } else if (code == 49)
            state.background.reset();
        else if (code >= 90 && code <= 97)
            state.foreground = QColor::fromRgba(palette[size_t(code - 90 + 8)]);
        else if (code >= 100 && code <= 107)
            state.background = QColor::fromRgba(palette[size_t(code - 100 + 8)]);
    }
}

const JsRegExp& urlPattern()
{
    // The "g" flag makes the matching go on past the first URL. A match ends at a blank, quote,
    // angle bracket or backslash, so a full stop right after a URL becomes part of the link.
    static const JsRegExp re = JsRegExp::compile(QStringLiteral(R"(https?://[^\s"'<>\\]+)"), QStringLiteral("g"));
    return re;
}

// Emits the text as plain and link runs in turn, with "at" marking the end of what is already out.
// Links take their own colour and underline but keep the background and weight of the style. Each
// call sees one stretch between escapes, so a URL with an escape inside it is not joined up.
void emitRun(QList<TerminalRun>& out, const QString& text, const AppTextStyle& style)
{
    if (text.isEmpty())
        return;
    qsizetype at = 0;
    for (const JsMatch& m : urlPattern().matchAll(text)) {
        if (m.index > at)
            out.append({text.mid(at, m.index - at), style, std::nullopt});
        AppTextStyle link = style;
        link.color = QColor::fromRgba(linkColor);
        link.underline = true;
        out.append({m.matched(), link, m.matched()});
        at = m.end();
    }
    if (at < text.size())
        out.append({text.mid(at), style, std::nullopt});
}

// Where scanning goes on after the escape sequence that starts at p.
qsizetype consumeEscape(const QString& text, qsizetype p, AnsiState& state)
{
    const qsizetype n = text.size();
    // A lone escape at the end of the text is dropped.
    if (p + 1 >= n)
        return n;
    const QChar next = text[p + 1];
    // Character set selections such as ESC(B are three characters long; min keeps the position
    // within a text that ends early.
    if (next == u'(' || next == u')' || next == u'*' || next == u'+')
        return std::min(n, p + 3);
    if (next == u'[') {
        qsizetype q = p + 2;
        // Skips the parameter characters; the one after them is the final character that names the
        // command. If the text ends first, the unfinished sequence is dropped.
        while (q < n && text[q].unicode() >= 0x30 && text[q].unicode() <= 0x3F)
            ++q;
        if (q >= n)
            return n;
        // Only "m" changes the style. Other commands, such as cursor moves, are skipped without
        // effect.
        if (text[q] == u'm') {
            const QString params = text.mid(p + 2, q - p - 2);
            QList<long long> codes;
            if (!params.isEmpty()) {
                for (const QString& piece : params.split(u';')) {
                    bool ok = false;
                    const long long v = piece.toLongLong(&ok);
                    // An empty or unreadable piece counts as 0, which is a reset: 1;;31 becomes 1,
                    // 0, 31 and ends up red but not bold.
                    codes.append(ok ? v : 0);
                }
            }
            applySgr(state, codes);
        }
        return q + 1;
    }
    if (next == u']') {
        // An operating system command, such as one setting the window title, runs to a BEL or to
        // ESC and a backslash. If neither follows, the rest of the text is dropped with it.
        for (qsizetype q = p + 2; q < n; ++q) {
            if (text[q].unicode() == 0x07)
                return q + 1;
            if (text[q].unicode() == 0x1B && q + 1 < n && text[q + 1] == u'\\')
                return q + 2;
        }
        return n;
    }
    // Other escapes are taken to be two characters long.
    return p + 2;
}

} // namespace

QString resolveCarriageReturns(const QString& text)
{
    if (!text.contains(u'\r'))
        return text;
    QStringList lines = text.split(u'\n');
    for (QString& line : lines) {
        if (!line.contains(u'\r'))
            continue;
        QString result;
        // Each piece overwrites the line from its start, and what it does not reach stays:
        // "100%\r5%" becomes "5%0%". The empty piece after a final return changes nothing, so
        // lines ending in "\r\n" keep their text.
        for (const QString& piece : line.split(u'\r'))
            result = piece.size() < result.size() ? piece + result.mid(piece.size()) : piece;
        line = result;
    }
    return lines.join(u'\n');
}

QList<TerminalRun> buildTerminalSpans(const QString& raw, const AppTextStyle& base)
{
    const QString text = resolveCarriageReturns(raw);
    QList<TerminalRun> out;
    AnsiState state;
    QString buffer;
    qsizetype i = 0;
    while (i < text.size()) {
        if (text[i].unicode() != 0x1B) {
            buffer += text[i++];
            continue;
        }
        // Flush the buffer before the escape is consumed, since that text belongs to the style in
        // force before it. The state is not reset at line ends, so a colour runs on until a code
        // changes it.
        emitRun(out, buffer, state.overridesOn(base));
        buffer.clear();
        i = consumeEscape(text, i, state);
    }
    emitRun(out, buffer, state.overridesOn(base));
    return out;
}

TerminalText::TerminalText(QWidget* parent) : ChatTextView(parent)
{
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
        if (!url.isValid())
            return;
        // The lambda has no captures and takes the URL by value, so the detached task owns its
        // copy and does not depend on the signal's argument or on this widget.
        auto open = [](QUrl u) -> Task<void> {
            try {
                co_await openUrlInSystemBrowser(std::move(u));
            } catch (...) {
                // A link the system refuses is left alone; the output stays readable.
            }
        };
        spawnDetached(open(url), "terminal link");
    });
}

void TerminalText::setContent(const QString& text, const AppTextStyle& style)
{
    // Skips the rebuild for unchanged content. built_ covers the first call, where an empty text
    // could equal the initial members although nothing has been built.
    if (built_ && text == text_ && style == style_)
        return;
    text_ = text;
    style_ = style;
    rebuild();
}

void TerminalText::rebuild()
{
    built_ = true;
    runs_ = buildTerminalSpans(text_, style_);
    // Empties the document first, since the cursor below only inserts.
    clear();
    QTextCursor cursor(document());
    for (const TerminalRun& run : runs_) {
        QTextCharFormat f = charFormatOf(run.style);
        if (run.link) {
            // The anchor is what makes a click raise anchorClicked, which the constructor connects
            // to the browser.
            f.setAnchor(true);
            f.setAnchorHref(*run.link);
        }
        cursor.insertText(run.text, f);
    }
    // Tells the parent's layout to ask for the size again, as the new text may need a different
    // height.
    updateGeometry();
}




} // namespace tallisk
