#pragma once

#include "app/components/app_text_style.h"
#include "app/dodedov_chat/render/chat_text_view.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// One node of a highlighter's parse tree, with the highlighter's class names ("string",
// "meta-string", "title.function" ...).
struct HighlightNode {
    std::optional<QString> className;
    std::optional<QString> value;
    QList<HighlightNode> children;
};

// Parses code of a named language into highlight nodes; none for a language it does not know
// or code it cannot parse.
class CodeHighlighter {
public:
    virtual ~CodeHighlighter() = default;
    virtual std::optional<QList<HighlightNode>> parse(const QString& code, const QString& language) const = 0;
};

struct HighlightSpan {
    QString text;
    std::optional<QColor> color;
    bool operator==(const HighlightSpan&) const = default;
};

// The highlighter's language for a file, by its extension in any case; empty when unknown.
QString highlightLanguageForPath(const QString& path);
std::optional<QColor> highlightColorForClass(const std::optional<QString>& className);
// Leaves only: a parent's class does not colour its children.
QList<HighlightSpan> renderHighlightNodes(const QList<HighlightNode>& nodes);

// Source code in the code style, coloured by the file's language when a highlighter knows it.
class CcHighlightedCode : public ChatTextView {
    Q_OBJECT
public:
    CcHighlightedCode(const QString& content, const QString& path, const CodeHighlighter* highlighter,
                      QWidget* parent = nullptr);
    static AppTextStyle codeStyle();

};

} // namespace tallisk
