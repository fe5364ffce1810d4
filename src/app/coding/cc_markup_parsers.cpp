/*
 * Lists the parsers that read outside markup, each wrapped in a call that takes plain bytes. An
 * entry converts the bytes to what its parser expects, adds any surrounding document the format
 * needs, and drops the result, so a caller learns only whether the parse returns or throws.
 * Entries marked true pass the cancel flag on to their parser; the others leave that parameter
 * unnamed and run to their end.
 */
#include "app/coding/cc_markup_parsers.h"

#include "app/coding/viewers/cc_docx_reader.h"
#include "app/coding/viewers/cc_image_decode.h"
#include "app/coding/viewers/cc_tab_content_markdown.h"
#include "platform/markdown_outline.h"
#include "platform/outside_text.h"
#include "services/browser/browser_bookmark_html.h"
#include "utils/html_to_markdown.h"

#include <QtGui/QTextDocument>

#include <memory>

namespace tallisk {

const std::vector<MarkupParser>& markupParsers()
{
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<MarkupParser> parsers{
        {"bookmark file", {QStringLiteral("services/browser/browser_bookmark_html.cpp")},
         [](const QByteArray& text, const std::atomic<bool>* cancelled) { importBrowserBookmarks(QString::fromUtf8(text), cancelled); },
         true},
        {"web page to Markdown", {QStringLiteral("utils/html_to_markdown.cpp")},
         [](const QByteArray& text, const std::atomic<bool>* cancelled) { HtmlToMarkdown().convert(QString::fromUtf8(text), cancelled); },
         true},
        {"Markdown preview", {QStringLiteral("app/coding/viewers/cc_tab_content_markdown.cpp")},
         [](const QByteArray& text, const std::atomic<bool>* cancelled) {
             // The preview function returns a document the caller owns; the temporary pointer
             // deletes it at once.
             std::unique_ptr<QTextDocument>(markdownPreviewDocument(QString::fromUtf8(text), QString(), QString(), cancelled));
         },
         true},
        // The reader writes the document's own HTML, which the tab then reads.
        {"Word document",
         {QStringLiteral("app/coding/viewers/cc_docx_reader.cpp"), QStringLiteral("app/coding/viewers/cc_tab_content_docx.cpp")},
         [](const QByteArray& text, const std::atomic<bool>*) {
             // The text is inserted unescaped, so tags in it become elements nested inside the run
             // rather than literal characters.
             const DocxContent content = readDocxBodyXml(
                 "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>" + text
                 + "</w:t></w:r></w:p></w:body></w:document>");
             InertTextDocument doc;
             doc.setHtml(content.html);
         }},
        {"Markdown outline", {QStringLiteral("platform/markdown_outline.cpp")},
         [](const QByteArray& text, const std::atomic<bool>*) { markdownOutline(QString::fromUtf8(text), QTextDocument::MarkdownDialectGitHub); }},
        {"SVG image", {QStringLiteral("app/coding/viewers/cc_image_decode.cpp")},
         [](const QByteArray& text, const std::atomic<bool>*) {
             // The text becomes the content of a root with a fixed size, so the declared image
             // size is the same for every input.
             decodeImageBytes("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\">" + text + "</svg>", true);
         }},
    };
    return parsers;
}

} // namespace tallisk
