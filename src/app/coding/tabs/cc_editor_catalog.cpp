/*
 * Holds the table of editors and the lookups over it. The list is built on the first call of `all`
 * and is constant from then on, so the pointers and references given out by `byId` and `fallback`
 * stay valid until the program exits.
 */
#include "app/coding/tabs/cc_editor_catalog.h"

namespace tallisk {

const QList<EditorDescriptor>& EditorCatalog::all()
{
    // The text editor must stay first, because `fallback` returns the front entry. It has no globs
    // of its own.
    static const QList<EditorDescriptor> editors{
        {EditorKind::text, editor_ids::text, QStringLiteral("Text Editor"), std::nullopt, EditorPriority::default_, {}},
        {EditorKind::image, editor_ids::imagePreview, QStringLiteral("Image Preview"), QStringLiteral("Preview"), EditorPriority::builtin,
         {"*.png", "*.jpg", "*.jpe", "*.jpeg", "*.bmp", "*.gif", "*.ico", "*.webp", "*.avif", "*.svg"}},
        {EditorKind::markdown, editor_ids::markdownPreview, QStringLiteral("Markdown Preview"), QStringLiteral("Preview"),
         EditorPriority::option, {"*.md", "*.markdown", "*.mdown"}},
        {EditorKind::html, editor_ids::html, QStringLiteral("HTML Preview"), QStringLiteral("Preview"), EditorPriority::option,
         {"*.html", "*.htm"}},
        {EditorKind::audio, editor_ids::audio, QStringLiteral("Audio Player"), QStringLiteral("Player"), EditorPriority::builtin,
         {"*.mp3", "*.wav", "*.ogg", "*.oga"}},
        {EditorKind::pdf, editor_ids::pdf, QStringLiteral("PDF Preview"), QStringLiteral("Preview"), EditorPriority::builtin, {"*.pdf"}},
        {EditorKind::docx, editor_ids::docx, QStringLiteral("Word Document"), QStringLiteral("Document"), EditorPriority::builtin,
         {"*.docx"}},
    };
    return editors;
}

// Compares the whole id, case included. Null for an id outside the table, such as those of web and
// find results tabs, so callers must check.
const EditorDescriptor* EditorCatalog::byId(const QString& id)
{
    for (const EditorDescriptor& d : all())
        if (d.id == id)
            return &d;
    return nullptr;
}

const EditorDescriptor& EditorCatalog::fallback()
{
    return all().front();
}

} // namespace tallisk
