/*
 * Builds the tab values of the editor group and answers questions about them. The factories set
 * the fields their kind uses and leave the rest at their defaults, and the hash and the debug text
 * read those fields back. Nothing here alters an existing tab or state; the one thing shared
 * between calls is the counter behind the session keys, which is atomic.
 */
#include "app/coding/tabs/cc_editor_group_model.h"

#include "app/coding/tabs/cc_editor_descriptor.h"

#include <atomic>
#include <chrono>

namespace tallisk {

namespace {

// The switch has no default, so a compiler can warn when a new kind is left out. The empty text is
// for values outside the enum.
QString kindName(TabKind kind)
{
    switch (kind) {
    case TabKind::file: return QStringLiteral("file");
    case TabKind::image: return QStringLiteral("image");
    case TabKind::markdown: return QStringLiteral("markdown");
    case TabKind::html: return QStringLiteral("html");
    case TabKind::audio: return QStringLiteral("audio");
    case TabKind::pdf: return QStringLiteral("pdf");
    case TabKind::docx: return QStringLiteral("docx");
    case TabKind::web: return QStringLiteral("web");
    case TabKind::findResults: return QStringLiteral("findResults");
    }
    return {};
}

QString boolText(bool b)
{
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

TabItem TabItem::file(QString id, QString filePath, QString fileName, QString sessionKey, bool isDirty)
{
    TabItem t;
    t.kind = TabKind::file;
    t.id = std::move(id);
    t.filePath = std::move(filePath);
    t.fileName = std::move(fileName);
    t.sessionKey = std::move(sessionKey);
    t.isDirty = isDirty;
    return t;
}

// Built as a file tab whose kind is then replaced, so `isDirty` stays false. The kind is taken as
// given.
TabItem TabItem::viewer(TabKind kind, QString id, QString filePath, QString fileName, QString sessionKey)
{
    TabItem t = file(std::move(id), std::move(filePath), std::move(fileName), std::move(sessionKey));
    t.kind = kind;
    return t;
}

TabItem TabItem::web(QString id, QString url, QString title, QString sessionKey, bool agentShared)
{
    TabItem t;
    t.kind = TabKind::web;
    t.id = std::move(id);
    t.url = std::move(url);
    t.title = std::move(title);
    t.sessionKey = std::move(sessionKey);
    t.agentShared = agentShared;
    return t;
}

TabItem TabItem::findResults()
{
    TabItem t;
    t.kind = TabKind::findResults;
    // The id and the session key are the same constant, so two calls give equal tabs.
    t.id = editor_ids::findResults;
    t.sessionKey = editor_ids::findResults;
    t.title = QStringLiteral("Find Results");
    return t;
}

bool TabItem::isFileKind() const
{
    // Defined by exclusion: a newly added kind counts as a file kind unless it is named here.
    return kind != TabKind::web && kind != TabKind::findResults;
}

QString TabItem::widgetKey() const
{
    // The session key comes first because it can stay the same when a rename changes the id.
    return sessionKey.isEmpty() ? id : sessionKey;
}

QString TabItem::locationPath() const
{
    if (kind == TabKind::web)
        return url;
    if (kind == TabKind::findResults)
        return {};
    return filePath;
}

QString TabItem::debugText() const
{
    QStringList fields{QStringLiteral("id: ") + id};
    switch (kind) {
    case TabKind::web:
        fields << QStringLiteral("url: ") + url << QStringLiteral("title: ") + title << QStringLiteral("sessionKey: ") + sessionKey
               << QStringLiteral("agentShared: ") + boolText(agentShared);
        break;
    case TabKind::findResults:
        fields << QStringLiteral("title: ") + title << QStringLiteral("sessionKey: ") + sessionKey;
        break;
    case TabKind::file:
        fields << QStringLiteral("filePath: ") + filePath << QStringLiteral("fileName: ") + fileName
               << QStringLiteral("isDirty: ") + boolText(isDirty) << QStringLiteral("sessionKey: ") + sessionKey;
        break;
    // The viewer kinds, from image to DOCX. They leave out `isDirty`, which only file tabs use.
    default:
        fields << QStringLiteral("filePath: ") + filePath << QStringLiteral("fileName: ") + fileName
               << QStringLiteral("sessionKey: ") + sessionKey;
        break;
    }
    return QStringLiteral("TabItem.") + kindName(kind) + QLatin1Char('(') + fields.join(QStringLiteral(", ")) + QLatin1Char(')');
}

size_t qHash(const TabItem& tab, size_t seed) noexcept
{
    // Covers the same fields as the defaulted equality. Hashing something that equality ignores
    // would give equal tabs different hashes.
    return qHashMulti(seed, int(tab.kind), tab.id, tab.sessionKey, tab.filePath, tab.fileName, tab.isDirty, tab.url, tab.title,
                      tab.agentShared);
}

QString newTabSessionKey()
{
    static std::atomic<qint64> sequence{0};
    // One atomic step, so threads never share a number and keys made within the same microsecond
    // still differ. The count starts at 1 in every process; the time helps to tell keys of
    // separate runs apart.
    const qint64 n = ++sequence;
    const qint64 micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return QStringLiteral("sk%1_%2").arg(n).arg(micros);
}

std::optional<TabItem> OpenTabsState::activeTab() const
{
    // A default state has index 0 but no tabs, and -1 is used after the last close; both give no
    // tab.
    if (tabs.isEmpty() || activeIndex < 0 || activeIndex >= tabs.size())
        return std::nullopt;
    return tabs[activeIndex];
}

int OpenTabsState::indexOfId(const QString& id) const
{
    for (int i = 0; i < tabs.size(); ++i)
        if (tabs[i].id == id)
            return i;
    return -1;
}

} // namespace tallisk
