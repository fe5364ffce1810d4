#include "app/coding/tabs/cc_editor_part_state.h"

#include "app/coding/tabs/cc_editor_descriptor.h"
#include "services/browser/browser_library.h"
#include "utils/failures.h"
#include "utils/files/path_style.h"

#include <algorithm>

namespace tallisk {

namespace {

[[noreturn]] void partTypeError(const char* key, const char* expected)
{
    throw JsonTypeError(QStringLiteral("\"%1\" must be %2").arg(QLatin1String(key), QLatin1String(expected)));
}

const Json& partRequired(const Json& obj, const char* key)
{
    if (!obj.is_object())
        partTypeError(key, "in an object");
    auto it = obj.find(key);
    if (it == obj.end())
        partTypeError(key, "present");
    return *it;
}

const Json* partOptional(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end())
        return nullptr;
    return &*it;
}

qint64 partInteger(const Json& v, const char* key)
{
    if (!v.is_number_integer())
        partTypeError(key, "an integer");
    return v.get<qint64>();
}

double partNumber(const Json& v, const char* key)
{
    if (!v.is_number())
        partTypeError(key, "a number");
    return v.get<double>();
}

QString partText(const Json& v, const char* key)
{
    if (!v.is_string())
        partTypeError(key, "a text");
    return QString::fromStdString(v.get<std::string>());
}

const Json& partArray(const Json& v, const char* key)
{
    if (!v.is_array())
        partTypeError(key, "an array");
    return v;
}

QList<qint64> partIntegers(const Json& v, const char* key)
{
    QList<qint64> out;
    for (const Json& item : partArray(v, key))
        out.append(partInteger(item, key));
    return out;
}

// One kind of tab to and from its stored value.
struct Serializer {
    QString typeId;
    TabKind kind;
};

const QList<Serializer>& serializers()
{
    // Tried in this order; HTML, DOCX and find results tabs are not kept.
    static const QList<Serializer> list{
        {editor_ids::text, TabKind::file},   {editor_ids::imagePreview, TabKind::image}, {editor_ids::markdownPreview, TabKind::markdown},
        {editor_ids::audio, TabKind::audio}, {editor_ids::pdf, TabKind::pdf},            {editor_ids::web, TabKind::web},
    };
    return list;
}

QString serializeTab(const TabItem& tab)
{
    Json value = Json::object();
    if (tab.kind == TabKind::web) {
        // The file outlives the page: keys, sessions and signatures in the address stay out of
        // it, and out of an id or a title that repeats the address.
        const QString resource = browserTabStoredUrl(tab.url);
        value["resource"] = resource;
        value["name"] = tab.title == tab.url ? resource : tab.title;
        if (tab.id != editorTabId(editor_ids::web, tab.url) || resource == tab.url)
            value["tabId"] = tab.id;
        if (tab.agentShared)
            value["agentShared"] = true;
    } else {
        value["resource"] = tab.filePath;
        value["name"] = tab.fileName;
    }
    return toJsonText(value);
}

TabItem deserializeTab(const Serializer& s, const QString& valueText)
{
    const std::optional<Json> value = tryParseJson(valueText.toUtf8());
    if (!value || !value->is_object())
        throw FormatError(QStringLiteral("A stored editor value is not a JSON object"));
    const QString resource = partText(partRequired(*value, "resource"), "resource");
    const Json* name = partOptional(*value, "name");
    if (s.kind == TabKind::web) {
        const Json* tabId = partOptional(*value, "tabId");
        QString id = tabId ? partText(*tabId, "tabId") : QString();
        // Tabs of the embedded browser keep ids that are not derived from their URL.
        if (id.isEmpty())
            id = editorTabId(editor_ids::web, resource);
        const Json* shared = partOptional(*value, "agentShared");
        return TabItem::web(id, resource, name ? partText(*name, "name") : resource, newTabSessionKey(),
                            shared && shared->is_boolean() && shared->get<bool>());
    }
    const QString fileName = name ? partText(*name, "name") : pathBasename(resource, hostPathStyle());
    const QString id = editorTabId(s.typeId, resource);
    if (s.kind == TabKind::file)
        return TabItem::file(id, resource, fileName, newTabSessionKey());
    return TabItem::viewer(s.kind, id, resource, fileName, newTabSessionKey());
}

void collectGroups(const SerializedGridNode& node, std::vector<const SerializedEditorGroup*>& out)
{
    if (node.group)
        out.push_back(&*node.group);
    for (const SerializedGridNode& child : node.children)
        collectGroups(child, out);
}

} // namespace

Json SerializedEditorInput::toJson() const
{
    return Json{{"id", id}, {"value", value}};
}

SerializedEditorInput SerializedEditorInput::fromJson(const Json& json)
{
    return {partText(partRequired(json, "id"), "id"), partText(partRequired(json, "value"), "value")};
}

Json SerializedEditorGroup::toJson() const
{
    Json out = Json::object();
    out["id"] = id;
    if (locked)
        out["locked"] = *locked;
    Json list = Json::array();
    for (const SerializedEditorInput& e : editors)
        list.push_back(e.toJson());
    out["editors"] = std::move(list);
    Json order = Json::array();
    for (qint64 i : mru)
        order.push_back(i);
    out["mru"] = std::move(order);
    if (preview)
        out["preview"] = *preview;
    if (sticky)
        out["sticky"] = *sticky;
    return out;
}

SerializedEditorGroup SerializedEditorGroup::fromJson(const Json& json)
{
    SerializedEditorGroup g;
    g.id = partInteger(partRequired(json, "id"), "id");
    if (const Json* v = partOptional(json, "locked")) {
        if (!v->is_boolean())
            partTypeError("locked", "a bool");
        g.locked = v->get<bool>();
    }
    for (const Json& e : partArray(partRequired(json, "editors"), "editors"))
        g.editors.append(SerializedEditorInput::fromJson(e));
    g.mru = partIntegers(partRequired(json, "mru"), "mru");
    if (const Json* v = partOptional(json, "preview"))
        g.preview = partInteger(*v, "preview");
    if (const Json* v = partOptional(json, "sticky"))
        g.sticky = partInteger(*v, "sticky");
    return g;
}

Json SerializedGridNode::toJson() const
{
    Json out = Json::object();
    out["type"] = type;
    if (group) {
        out["data"] = group->toJson();
    } else {
        Json list = Json::array();
        for (const SerializedGridNode& c : children)
            list.push_back(c.toJson());
        out["data"] = std::move(list);
    }
    out["size"] = size;
    return out;
}

SerializedGridNode SerializedGridNode::fromJson(const Json& json)
{
    SerializedGridNode n;
    const QString type = partText(partRequired(json, "type"), "type");
    const Json& data = partRequired(json, "data");
    if (type == QLatin1String("leaf")) {
        n.type = type;
        if (!data.is_object())
            partTypeError("data", "an object");
        n.group = SerializedEditorGroup::fromJson(data);
    } else {
        n.type = QStringLiteral("branch");
        for (const Json& child : partArray(data, "data"))
            n.children.push_back(SerializedGridNode::fromJson(child));
    }
    if (const Json* v = partOptional(json, "size"))
        n.size = partNumber(*v, "size");
    return n;
}

Json SerializedGrid::toJson() const
{
    return Json{{"root", root.toJson()}, {"orientation", orientation}, {"width", width}, {"height", height}};
}

SerializedGrid SerializedGrid::fromJson(const Json& json)
{
    SerializedGrid g;
    const Json& root = partRequired(json, "root");
    if (!root.is_object())
        partTypeError("root", "an object");
    g.root = SerializedGridNode::fromJson(root);
    if (const Json* v = partOptional(json, "orientation"))
        g.orientation = partText(*v, "orientation");
    if (const Json* v = partOptional(json, "width"))
        g.width = partNumber(*v, "width");
    if (const Json* v = partOptional(json, "height"))
        g.height = partNumber(*v, "height");
    return g;
}

Json EditorPartState::toJson() const
{
    Json groups = Json::array();
    for (qint64 g : mostRecentActiveGroups)
        groups.push_back(g);
    return Json{{"serializedGrid", serializedGrid.toJson()}, {"activeGroup", activeGroup}, {"mostRecentActiveGroups", groups}};
}

EditorPartState EditorPartState::fromJson(const Json& json)
{
    if (!json.is_object())
        partTypeError("editor part state", "an object");
    EditorPartState s;
    const Json& grid = partRequired(json, "serializedGrid");
    if (!grid.is_object())
        partTypeError("serializedGrid", "an object");
    s.serializedGrid = SerializedGrid::fromJson(grid);
    s.activeGroup = partInteger(partRequired(json, "activeGroup"), "activeGroup");
    if (const Json* v = partOptional(json, "mostRecentActiveGroups"))
        s.mostRecentActiveGroups = partIntegers(*v, "mostRecentActiveGroups");
    return s;
}

QString serializeOpenTabs(const OpenTabsState& state)
{
    SerializedEditorGroup group;
    qint64 activePosition = 0;
    for (int i = 0; i < state.tabs.size(); ++i) {
        const TabItem& tab = state.tabs[i];
        auto s = std::find_if(serializers().begin(), serializers().end(), [&](const Serializer& x) { return x.kind == tab.kind; });
        if (s == serializers().end())
            continue;
        if (i == state.activeIndex)
            activePosition = group.editors.size();
        group.editors.append({s->typeId, serializeTab(tab)});
        if (state.previewTabId && tab.id == *state.previewTabId)
            group.preview = group.editors.size() - 1;
    }
    if (!group.editors.isEmpty())
        group.mru = {activePosition};
    EditorPartState part;
    part.serializedGrid.root.group = std::move(group);
    part.mostRecentActiveGroups = {0};
    return toJsonText(part.toJson());
}

OpenTabsState deserializeOpenTabs(const QString& text)
{
    Json json;
    try {
        json = parseJson(text);
    } catch (const Json::exception& e) {
        throw FormatError(QStringLiteral("The stored tabs are not JSON: ") + QString::fromUtf8(e.what()));
    }
    if (!json.is_object())
        partTypeError("editor part state", "an object");
    const EditorPartState part = EditorPartState::fromJson(json);
    std::vector<const SerializedEditorGroup*> groups;
    collectGroups(part.serializedGrid.root, groups);
    if (groups.empty())
        return {};
    auto chosen = std::find_if(groups.begin(), groups.end(), [&](const SerializedEditorGroup* g) { return g->id == part.activeGroup; });
    const SerializedEditorGroup& group = chosen == groups.end() ? *groups.front() : **chosen;
    OpenTabsState out;
    for (qsizetype j = 0; j < group.editors.size(); ++j) {
        const SerializedEditorInput& input = group.editors[j];
        auto s = std::find_if(serializers().begin(), serializers().end(), [&](const Serializer& x) { return x.typeId == input.id; });
        if (s == serializers().end())
            continue;
        TabItem tab;
        try {
            tab = deserializeTab(*s, input.value);
        } catch (const Error&) {
            // One unreadable value is set aside; the other tabs still come back.
            continue;
        }
        if (group.preview && *group.preview == j)
            out.previewTabId = tab.id;
        out.tabs.append(std::move(tab));
    }
    if (out.tabs.isEmpty())
        return {};
    const qint64 first = group.mru.isEmpty() ? 0 : group.mru.front();
    out.activeIndex = int(std::clamp<qint64>(first, 0, out.tabs.size() - 1));
    return out;
}

} // namespace tallisk
