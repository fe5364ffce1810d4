#include "app/coding/tabs/cc_editor_resolver.h"
#include "utils/i18n/i18n.h"

#include "app/coding/tabs/cc_editor_association.h"
#include "app/coding/tabs/cc_editor_catalog.h"
#include "utils/files/path_style.h"

namespace tallisk {

namespace {

int bucket(EditorPriority p)
{
    switch (p) {
    case EditorPriority::builtin: return 3;
    case EditorPriority::option: return 2;
    case EditorPriority::default_: return 1;
    }
    return 0;
}

bool claims(const EditorDescriptor& d, const QString& name)
{
    for (const QString& g : d.globs)
        if (matchesEditorGlob(name, g))
            return true;
    return false;
}

int rank(const EditorDescriptor& d, const QString& name)
{
    int longest = 0;
    for (const QString& g : d.globs)
        if (matchesEditorGlob(name, g))
            longest = std::max(longest, int(g.size()));
    return bucket(d.priority) * 1000 + longest;
}

const EditorDescriptor* resolveAssociation(const QString& name, const Json& associations)
{
    if (!associations.is_object())
        return nullptr;
    const EditorDescriptor* best = nullptr;
    qsizetype bestLength = -1;
    for (const auto& [key, value] : associations.items()) {
        if (!value.is_string())
            continue;
        const QString glob = QString::fromStdString(key);
        if (!matchesEditorGlob(name, glob))
            continue;
        const EditorDescriptor* d = EditorCatalog::byId(QString::fromStdString(value.get<std::string>()));
        if (!d)
            continue;
        // The longest glob text wins; on equal lengths the earlier entry stays.
        if (glob.size() > bestLength) {
            best = d;
            bestLength = glob.size();
        }
    }
    return best;
}

QString baseName(const QString& path)
{
    return pathBasename(path, hostPathStyle());
}

TabKind tabKindOf(EditorKind kind)
{
    switch (kind) {
    case EditorKind::image: return TabKind::image;
    case EditorKind::markdown: return TabKind::markdown;
    case EditorKind::html: return TabKind::html;
    case EditorKind::audio: return TabKind::audio;
    case EditorKind::pdf: return TabKind::pdf;
    case EditorKind::docx: return TabKind::docx;
    default: return TabKind::file;
    }
}

} // namespace

const EditorDescriptor& EditorResolver::resolveDescriptor(const QString& fileName, const Json& associations)
{
    if (const EditorDescriptor* associated = resolveAssociation(fileName, associations))
        return *associated;
    const EditorDescriptor* best = nullptr;
    int bestRank = -1;
    for (const EditorDescriptor& d : EditorCatalog::all()) {
        if (d.priority == EditorPriority::option || d.globs.isEmpty() || !claims(d, fileName))
            continue;
        // Only a strictly higher rank replaces: ties keep catalog order.
        const int r = rank(d, fileName);
        if (!best || r > bestRank) {
            best = &d;
            bestRank = r;
        }
    }
    return best ? *best : EditorCatalog::fallback();
}

TabItem EditorResolver::resolveFile(const QString& path, const Json& associations)
{
    const QString name = baseName(path);
    return tabFor(resolveDescriptor(name, associations), name, path);
}

TabItem EditorResolver::tabFor(const EditorDescriptor& descriptor, const QString& fileName, const QString& filePath)
{
    const TabKind kind = tabKindOf(descriptor.kind);
    if (kind == TabKind::file)
        return TabItem::file(editorTabId(editor_ids::text, filePath), filePath, fileName, newTabSessionKey());
    return TabItem::viewer(kind, editorTabId(descriptor.id, filePath), filePath, fileName, newTabSessionKey());
}

QList<EditorDescriptor> EditorResolver::available(const QString& fileName)
{
    QList<EditorDescriptor> out;
    for (const EditorDescriptor& d : EditorCatalog::all()) {
        if (!d.globs.isEmpty() && claims(d, fileName))
            out.append(d);
    }
    out.append(EditorCatalog::fallback());
    return out;
}

std::optional<QString> AvailableEditorTypes::defaultGlob() const
{
    return EditorReopen::defaultGlobFor(fileName);
}

std::optional<QString> editorIdOfTab(const TabItem& tab)
{
    switch (tab.kind) {
    case TabKind::file: return editor_ids::text;
    case TabKind::image: return editor_ids::imagePreview;
    case TabKind::markdown: return editor_ids::markdownPreview;
    case TabKind::html: return editor_ids::html;
    case TabKind::audio: return editor_ids::audio;
    case TabKind::pdf: return editor_ids::pdf;
    case TabKind::docx: return editor_ids::docx;
    case TabKind::web:
    case TabKind::findResults: return std::nullopt;
    }
    return std::nullopt;
}

namespace {

bool isSvg(const QString& name)
{
    return name.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive);
}

bool participatesInSwitch(const EditorDescriptor& d, const QString& name)
{
    switch (d.kind) {
    case EditorKind::text:
    case EditorKind::markdown:
    case EditorKind::html: return true;
    case EditorKind::image: return isSvg(name);
    default: return false;
    }
}

} // namespace

std::optional<AvailableEditorTypes> getAvailableEditorTypes(const TabItem& tab)
{
    const std::optional<QString> editorId = editorIdOfTab(tab);
    if (!editorId || tab.filePath.isEmpty())
        return std::nullopt;
    AvailableEditorTypes types;
    types.fileName = baseName(tab.filePath);
    types.currentEditorId = *editorId;
    for (const EditorDescriptor& d : EditorResolver::available(types.fileName))
        if (participatesInSwitch(d, types.fileName))
            types.editors.append(d);
    if (types.editors.size() < 2)
        return std::nullopt;
    return types;
}

QString editorSourceLabel(const QString& fileName)
{
    const QString ext = pathExtension(fileName, PathStyle::posix).toLower();
    if (ext == QLatin1String(".md") || ext == QLatin1String(".markdown") || ext == QLatin1String(".mdown"))
        return QStringLiteral("Markdown");
    if (ext == QLatin1String(".html") || ext == QLatin1String(".htm"))
        return QStringLiteral("HTML");
    if (ext == QLatin1String(".svg"))
        return QStringLiteral("SVG");
    return I(QStringLiteral("Text"));
}

QString editorSwitchLabel(const EditorDescriptor& descriptor, const QString& fileName)
{
    if (descriptor.kind == EditorKind::text)
        return editorSourceLabel(fileName);
    return I(descriptor.shortLabel.value_or(descriptor.label));
}

std::optional<QString> EditorReopen::defaultGlobFor(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // A name whose only dot leads (".gitignore") has no extension.
    if (dot <= 0)
        return std::nullopt;
    return QStringLiteral("*") + fileName.mid(dot);
}

std::optional<TabItem> EditorReopen::reopenWith(const TabItem& tab, const EditorDescriptor& descriptor)
{
    if (!tab.isFileKind())
        return std::nullopt;
    return EditorResolver::tabFor(descriptor, tab.fileName, tab.filePath);
}

} // namespace tallisk
