#pragma once

// Text that came from outside (a file or folder name, a peer's or the backend's row, an MCP
// server, a page, a plugin's manifest, the model) as a type of its own: it has no conversion to
// QString, so the compiler sends every place that would show it to the one helper that draws it
// (platform/outside_text.h). What it shows is displayText: plain characters, with the controls
// that reorder or hide text shown as markers and a bounded length.

#include <QtCore/QString>

namespace tallisk {

class OutsideText {
public:
    OutsideText() = default;
    explicit OutsideText(QString text) : text_(std::move(text)) {}

    bool isEmpty() const { return text_.isEmpty(); }
    bool operator==(const OutsideText&) const = default;

    // The characters as they came, for what is not shown: a path to open, a key to compare, a
    // row to store. Never a widget's text (tests/lint/outside_text_rules_test.cpp).
    const QString& unshownText() const { return text_; }

private:
    QString text_;
};

// The last part of a path, as the disk names it: anyone who can write a folder chooses it.
OutsideText outsideFileName(const QString& path);

// How line breaks in the text are shown.
enum class OutsideLines {
    one,  // a name, a title: every break is shown as ⏎
    many, // a message, a description: breaks stay breaks
};

// The longest text a label lays out (a label lays its text out whole, again at every resize):
// past it the start is shown and an ellipsis. A name or title is shaped as one line, which costs
// more: 16,000 characters of it held the loop for 400 ms.
inline constexpr qsizetype kOutsideTextMaxChars = 16384;
inline constexpr qsizetype kOutsideNameMaxChars = 1000;

// The same for any character, in or beyond the basic plane, after the one before it (0 at the
// start): every format character (soft hyphen, tag characters, invisible operators), the
// invisible letters and fillers, and a variation selector unless it is the one that follows a
// character it styles (an emoji's), since runs of them carry data nobody sees.
bool isHiddenCodePoint(char32_t c, char32_t before = 0);

// The text with every hidden character (as isHiddenCodePoint judges it, pairs whole) and every
// lone surrogate taken out: for a name that is kept rather than shown, such as a file the
// application saves under a name a page chose.
QString withoutHiddenCharacters(const QString& text);

// The text as a user should read it: bidi and zero-width characters, other controls and lone
// surrogates as visible markers ("⟨U+202E⟩"), breaks as ⏎ (or kept, for OutsideLines::many),
// tabs as a space, at most maxChars code units (never cutting a pair or a marker) then an
// ellipsis; by default kOutsideNameMaxChars for one line, kOutsideTextMaxChars for many.
QString displayText(const OutsideText& text, OutsideLines lines = OutsideLines::one, qsizetype maxChars = -1);

} // namespace tallisk
