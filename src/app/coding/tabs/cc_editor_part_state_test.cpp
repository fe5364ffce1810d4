#include "app/coding/tabs/cc_editor_part_state.h"

#include "app/coding/tabs/cc_editor_descriptor.h"
#include "utils/failures.h"
#include "utils/json.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

TabItem viewer(TabKind kind, const QString& editor, const QString& path)
{
    return TabItem::viewer(kind, editor + ":" + path, path, path.section('/', -1), newTabSessionKey());
}

QString group(const QString& editors, const QString& extra = QString(), const QString& groupId = "0", const QString& activeGroup = "0")
{
    return QStringLiteral(R"({"serializedGrid":{"root":{"type":"leaf","data":{"id":%1,"editors":[%2],"mru":[0]%3}}},"activeGroup":%4})")
        .arg(groupId, editors, extra, activeGroup);
}

QString input(const QString& typeId, const QString& resource, const QString& name = QString())
{
    Json value{{"resource", resource}};
    if (!name.isEmpty())
        value["name"] = name;
    return QString::fromUtf8(toJsonBytes(Json{{"id", typeId}, {"value", toJsonText(value)}}));
}

TEST(EditorPartStateTest, WritesOneLeafAndRestoresActiveAndPreviewByPosition)
{
    OpenTabsState s;
    s.tabs = {TabItem::file("workbench.editor.text:/p/a.ts", "/p/a.ts", "a.ts", "k1", true),
              viewer(TabKind::html, "workbench.editor.html", "/p/b.html"), viewer(TabKind::image, "workbench.editor.imagePreview", "/p/c.png")};
    s.activeIndex = 1;
    s.previewTabId = s.tabs[2].id;

    const QString text = serializeOpenTabs(s);
    const Json json = parseJson(text);
    const Json& g = json["serializedGrid"]["root"]["data"];
    EXPECT_EQ(json["serializedGrid"]["orientation"], "horizontal");
    EXPECT_EQ(json["mostRecentActiveGroups"], Json::array({0}));
    EXPECT_EQ(g["editors"].size(), 2u);
    EXPECT_EQ(g["mru"], Json::array({0}));
    EXPECT_EQ(g["preview"], 1);
    EXPECT_EQ(g["editors"][0]["value"], R"({"resource":"/p/a.ts","name":"a.ts"})");

    const OpenTabsState back = deserializeOpenTabs(text);
    ASSERT_EQ(back.tabs.size(), 2);
    EXPECT_EQ(back.activeIndex, 0);
    EXPECT_EQ(back.previewTabId, s.tabs[2].id);
    EXPECT_FALSE(back.tabs[0].isDirty);
    EXPECT_NE(back.tabs[0].sessionKey, QStringLiteral("k1"));
    EXPECT_EQ(back.tabs[1].kind, TabKind::image);
}

TEST(EditorPartStateTest, BrowserTabsKeepTheirIdAndSharing)
{
    OpenTabsState s;
    s.tabs = {TabItem::web("browser_sk9", "https://a.test/x", "Page", "sk9", true), TabItem::web("workbench.editor.web:https://b.test", "https://b.test", "B", "sk10"),
              TabItem::findResults()};
    const OpenTabsState back = deserializeOpenTabs(serializeOpenTabs(s));
    ASSERT_EQ(back.tabs.size(), 2);
    EXPECT_EQ(back.tabs[0].id, QStringLiteral("browser_sk9"));
    EXPECT_NE(back.tabs[0].sessionKey, QStringLiteral("sk9"));
    EXPECT_TRUE(back.tabs[0].agentShared);
    EXPECT_FALSE(back.tabs[1].agentShared);
    EXPECT_EQ(back.tabs[1].title, QStringLiteral("B"));

    // Without a tab id the id follows the URL; without a name the title is the URL.
    const QString bare = group(QStringLiteral(R"({"id":"workbench.editor.web","value":"{\"resource\":\"https://c.test\",\"agentShared\":\"yes\"}"})"));
    const OpenTabsState c = deserializeOpenTabs(bare);
    ASSERT_EQ(c.tabs.size(), 1);
    EXPECT_EQ(c.tabs[0].id, QStringLiteral("workbench.editor.web:https://c.test"));
    EXPECT_EQ(c.tabs[0].title, QStringLiteral("https://c.test"));
    EXPECT_FALSE(c.tabs[0].agentShared);
}

TEST(EditorPartStateTest, SecretsInABrowserTabsAddressNeverReachTheStoredState)
{
    struct Case {
        const char* url;
        const char* stored;
    };
    const Case cases[] = {
        {"https://a.test/p?api_key=S3CRET&q=cats", "https://a.test/p?q=cats"},
        {"https://a.test/p?q=1&token=S3CRET&access_token=S3CRET&session=S3CRET&password=S3CRET", "https://a.test/p?q=1"},
        {"https://a.test/p?Secret=S3CRET&key=S3CRET&sig=S3CRET&X-Amz-Signature=S3CRET&AWSAccessKeyId=k&access_key_id=S3CRET",
         "https://a.test/p?AWSAccessKeyId=k"},
        {"https://a.test/p?%FF=S3CRET&keyword=k&monkey=m", "https://a.test/p?keyword=k&monkey=m"},
        {"https://a.test/cb#state=1&id_token=S3CRET", "https://a.test/cb#state=1"},
        {"https://me:S3CRET@a.test/p?pwd=S3CRET", "https://me@a.test/p"},
        {"file:///tmp/doc.html?sid=S3CRET", "file:///tmp/doc.html"},
        {"https://a.test/plain?q=%E4%BD%A0", "https://a.test/plain?q=%E4%BD%A0"},
    };
    for (const Case& c : cases) {
        const QString url = QString::fromUtf8(c.url);
        OpenTabsState s;
        // An older tab's id derives from its address; a page without a title shows the address.
        s.tabs = {TabItem::web("browser_sk1", url, "Page", "sk1"), TabItem::web(editorTabId(editor_ids::web, url), url, url, "sk2")};
        const QString text = serializeOpenTabs(s);
        EXPECT_FALSE(text.contains(QStringLiteral("S3CRET"))) << c.url << "\n" << text.toStdString();
        const OpenTabsState back = deserializeOpenTabs(text);
        ASSERT_EQ(back.tabs.size(), 2) << c.url;
        EXPECT_EQ(back.tabs[0].url, QString::fromUtf8(c.stored)) << c.url;
        EXPECT_EQ(back.tabs[0].id, QStringLiteral("browser_sk1"));
        EXPECT_EQ(back.tabs[1].url, QString::fromUtf8(c.stored)) << c.url;
        EXPECT_EQ(back.tabs[1].title, QString::fromUtf8(c.stored)) << c.url;
    }
}

TEST(EditorPartStateTest, ReadsAnyGridAndSkipsWhatItCannotRestore)
{
    // An unknown editor is skipped, but preview and mru count stored positions.
    const QString skipped = QStringLiteral(R"({"serializedGrid":{"root":{"type":"leaf","data":{"id":0,"editors":[%1,%2],"mru":[5],"preview":1}}},"activeGroup":0})")
                                .arg(input("workbench.editor.html", "/p/x.html"), input("workbench.editor.text", "/p/dir/y.ts"));
    const OpenTabsState s = deserializeOpenTabs(skipped);
    ASSERT_EQ(s.tabs.size(), 1);
    EXPECT_EQ(s.tabs[0].fileName, QStringLiteral("y.ts")) << "a missing name is the path's base name";
    EXPECT_EQ(s.activeIndex, 0);
    EXPECT_EQ(s.previewTabId, s.tabs[0].id);

    // A branch of two leaves: the active group's editors, else the first leaf's.
    const QString branch = QStringLiteral(R"({"serializedGrid":{"root":{"type":"branch","data":[
        {"type":"leaf","data":{"id":1,"editors":[%1],"mru":[]}},
        {"type":"branch","data":[{"type":"leaf","data":{"id":2,"editors":[%2],"mru":[0]},"size":0.5}]}]},"width":800},"activeGroup":%3})");
    const QString a = input("workbench.editor.text", "/p/a.ts", "a.ts");
    const QString b = input("workbench.editor.pdf", "/p/b.pdf", "b.pdf");
    EXPECT_EQ(deserializeOpenTabs(branch.arg(a, b, "2")).tabs.value(0).fileName, QStringLiteral("b.pdf"));
    EXPECT_EQ(deserializeOpenTabs(branch.arg(a, b, "7")).tabs.value(0).fileName, QStringLiteral("a.ts"));
    // The chosen group is empty: nothing comes back though another group has tabs.
    EXPECT_TRUE(deserializeOpenTabs(branch.arg(QString(), b, "1")).tabs.isEmpty());

    // One unreadable value is set aside; the others still come back.
    const QString broken = group(QStringLiteral(R"({"id":"workbench.editor.text","value":"not json"},)") + input("workbench.editor.text", "/p/ok.ts"));
    EXPECT_EQ(deserializeOpenTabs(broken).tabs.size(), 1);
}

TEST(EditorPartStateTest, RejectsTextOfTheWrongShape)
{
    enum Failure { format, type };
    struct Case {
        QString text;
        Failure failure;
    };
    const QList<Case> cases{
        {QStringLiteral("not json at all"), format},
        {QString(), format},
        {QStringLiteral("[") .repeated(50000), format},
        {QStringLiteral("[]"), type},
        {QStringLiteral("{}"), type},
        {group(QString(), QString(), "0.0"), type},
        {group(QString(), QString(), "0", "\"0\""), type},
        {group(QStringLiteral("7")), type},
        {group(QString(), QStringLiteral(R"(,"preview":"1")")), type},
        {QStringLiteral(R"({"serializedGrid":{"root":{"type":"leaf","data":{"id":0,"editors":[],"mru":[]}},"width":"wide"},"activeGroup":0})"), type},
        {QStringLiteral(R"({"serializedGrid":{"root":{"type":"leaf","data":[]}},"activeGroup":0})"), type},
    };
    for (const Case& c : cases) {
        try {
            deserializeOpenTabs(c.text);
            ADD_FAILURE() << "accepted " << c.text.left(80).toStdString();
        } catch (const FormatError&) {
            EXPECT_EQ(c.failure, format) << c.text.left(80).toStdString();
        } catch (const JsonTypeError&) {
            EXPECT_EQ(c.failure, type) << c.text.left(80).toStdString();
        }
    }
}

} // namespace
} // namespace tallisk
