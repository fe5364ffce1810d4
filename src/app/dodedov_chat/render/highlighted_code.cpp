/*
 * Turns source code into coloured text in a text view. The path's extension gives a language, the
 * highlighter parses the content into a tree, and the tree is flattened into spans whose colours
 * come from the class names. The constructor then inserts the spans one after another into the
 * document. If there is no language, no highlighter or no parse result, one span with the whole
 * content and no colour is used instead.
 */
#include "app/dodedov_chat/render/highlighted_code.h"

#include "app/dodedov_chat/render/chat_text_view.h"

#include <QtCore/QHash>
#include <QtGui/QTextCursor>

namespace tallisk {

QString highlightLanguageForPath(const QString& path)
{
    // Built once, on the first call. The keys hold the dot and are in lower case, to match the
    // lowered suffix looked up below; a new extension has to be added in that form.
    static const QHash<QString, QString> languages = [] {
        QHash<QString, QString> m;
        auto add = [&m](std::initializer_list<const char*> exts, const char* language) {
            for (const char* e : exts)
                m.insert(QString::fromLatin1(e), QString::fromLatin1(language));
        };
        add({".dart"}, "dart");
        add({".py"}, "python");
        add({".js", ".jsx", ".mjs", ".cjs"}, "javascript");
        add({".ts", ".tsx"}, "typescript");
        add({".json"}, "json");
        add({".yaml", ".yml"}, "yaml");
        add({".sh", ".bash", ".zsh"}, "bash");
        add({".cpp", ".cc", ".cxx", ".hpp", ".hxx"}, "cpp");
        add({".c", ".h"}, "c");
        add({".java"}, "java");
        add({".go"}, "go");
        add({".rs"}, "rust");
        add({".kt", ".kts"}, "kotlin");
        add({".swift"}, "swift");
        add({".cs"}, "csharp");
        add({".rb"}, "ruby");
        add({".php"}, "php");
        add({".md"}, "markdown");
        add({".css"}, "css");
        add({".html", ".xml", ".svg"}, "xml");
        add({".sql"}, "sql");
        add({".toml", ".ini", ".cfg", ".conf"}, "ini");
        return m;
    }();
    const qsizetype dot = path.lastIndexOf(u'.');
    if (dot < 0 || dot == path.size() - 1)
        return {};
    // Everything from the last dot on is the key, so "Main.KT" gives ".kt" and then kotlin. A dot
    // in a folder name does no harm: "dir.old/file" gives ".old/file", which is no key and yields
    // an empty language.
    return languages.value(path.mid(dot).toLower());
}

std::optional<QColor> highlightColorForClass(const std::optional<QString>& className)
{
    if (!className)
        return std::nullopt;
    // Tried in order: "meta-string" is a string before it is meta.
    static const std::pair<QStringList, QRgb> table[] = {
        {{"comment", "doctag"}, 0xFF008000},
        {{"string", "regexp"}, 0xFFA31515},
        {{"number", "literal"}, 0xFF098658},
        {{"keyword", "built_in", "meta", "selector-tag"}, 0xFF0000FF},
        {{"title", "type", "class", "function", "section"}, 0xFF267F99},
    };
    // Matches any part of the class name, not the whole. "title.function" is found by "title", and
    // "selector-class" falls through to the last row by "class". A short new word can thus catch
    // classes meant for a later row.
    for (const auto& [words, rgb] : table)
        for (const QString& w : words)
            if (className->contains(w))
                return QColor::fromRgba(rgb);
    return std::nullopt;
}

// Walks the tree depth first, so the spans come out in reading order and can be joined to the text
// again.
QList<HighlightSpan> renderHighlightNodes(const QList<HighlightNode>& nodes)
{
    QList<HighlightSpan> out;
    for (const HighlightNode& n : nodes) {
        // Children win over the node's own value: a node that has both contributes only its
        // children.
        if (!n.children.isEmpty())
            out += renderHighlightNodes(n.children);
        else if (n.value && !n.value->isEmpty())
            out.append({*n.value, highlightColorForClass(n.className)});
    }
    return out;
}

AppTextStyle CcHighlightedCode::codeStyle()
{
    return {.family = QStringLiteral("monospace"), .size = 11, .lineHeight = 1.5, .color = QColor::fromRgba(0xFF475569)};
}

CcHighlightedCode::CcHighlightedCode(const QString& content, const QString& path, const CodeHighlighter* highlighter,
                                     QWidget* parent)
    : ChatTextView(parent)
{
    const AppTextStyle style = codeStyle();
    // The fallback, replaced only by a parse that returned at least one node. An empty list keeps
    // it, so the content still shows.
    QList<HighlightSpan> spans{{content, std::nullopt}};
    const QString language = highlightLanguageForPath(path);
    if (!language.isEmpty() && highlighter) {
        const auto nodes = highlighter->parse(content, language);
        if (nodes && !nodes->isEmpty())
            spans = renderHighlightNodes(*nodes);
    }
    QTextCursor cursor(document());
    QTextBlockFormat block;
    // 150 percent is the 1.5 line height of codeStyle; change the two together.
    block.setLineHeight(150, QTextBlockFormat::ProportionalHeight);
    // Set before any text goes in, because each line break in the inserted text starts a new block
    // that takes over the format of the current one.
    cursor.setBlockFormat(block);
    // A span without a colour takes the one of codeStyle, so plain code and unlisted classes look
    // alike.
    for (const HighlightSpan& s : spans)
        cursor.insertText(s.text, charFormatOf(s.color ? style.withColor(*s.color) : style));
}




} // namespace tallisk
