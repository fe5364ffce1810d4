/*
 * Checks how a file name turns into an editor and a tab. The first test covers glob matching
 * alone, the next two cover the choice made from associations and catalog and the edits to the
 * association object, and the last covers the editors an open tab can switch to. Editor ids are
 * written out as literal strings, and tab ids as editor id, colon and path, so a change to either
 * format fails here. The functions under test work on plain values, so no container or widget is
 * set up.
 */
#include "app/coding/tabs/cc_editor_resolver.h"

#include "app/coding/tabs/cc_editor_association.h"
#include "app/coding/tabs/cc_editor_catalog.h"

#include "tests/support/interface_language.h"
#include "utils/i18n/i18n.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

TEST(EditorGlobTest, Matches)
{
    struct Case {
        const char* name;
        const char* glob;
        bool matches;
    };
    // An extension is compared without regard to case, so README.MD fits *.md, while a glob
    // without a star must equal the name exactly: makefile does not fit Makefile. Two brace lists
    // combine freely, which makes *.{unit,test}.{ts,js} stand for four endings. The name "md"
    // fails *.md because the dot is part of the ending.
    const Case cases[] = {
        {"anything", "*", true},
        {"README.MD", "*.md", true},
        {"a.md", "*.{md,markdown}", true},
        {"a.markdown", "*.{md,markdown}", true},
        {"a.mdx", "*.{md,markdown}", false},
        {"x.test.ts", "*.{unit,test}.{ts,js}", true},
        {"x.unit.js", "*.{unit,test}.{ts,js}", true},
        {"x.unit.py", "*.{unit,test}.{ts,js}", false},
        {"Makefile", "Makefile", true},
        {"makefile", "Makefile", false},
        {"md", "*.md", false},
        {"a.md", "a.*", false}, // no other wildcard
        {"a.md", "*md", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matchesEditorGlob(c.name, c.glob), c.matches) << c.name << " ~ " << c.glob;
}

TEST(EditorResolverTest, PicksByAssociationThenCatalog)
{
    const Json none = Json::object();
    struct Case {
        const char* name;
        Json associations;
        const char* editor;
    };
    // With no association a name goes by the catalog, and one it has no special editor for, such
    // as song.flac, ends at the text editor. Markdown and HTML files also start as text although a
    // preview exists for them. An association is not checked against what the editor can show: "*"
    // sends main.ts to the Markdown preview. In the a.html case "*.html" beats "*" by the same
    // length rule.
    const QList<Case> cases{
        {"README.MD", none, "workbench.editor.text"},
        {"README.MD", Json{{"*.md", "workbench.editor.markdownPreview"}}, "workbench.editor.markdownPreview"},
        {"photo.JPG", none, "workbench.editor.imagePreview"},
        {"song.flac", none, "workbench.editor.text"},
        {"song.ogg", none, "workbench.editor.audio"},
        {"report.pdf", none, "workbench.editor.pdf"},
        {"letter.docx", none, "workbench.editor.docx"},
        {"page.html", none, "workbench.editor.text"},
        // The longer glob text wins although the shorter one comes first.
        {"a.md", Json{{"*.md", "workbench.editor.text"}, {"*.{md,markdown}", "workbench.editor.markdownPreview"}}, "workbench.editor.markdownPreview"},
        // Ids outside the catalog are ignored; a value that is not text too.
        {"logo.png", Json{{"*.png", "workbench.editor.web"}, {"*.{png}", 3}}, "workbench.editor.imagePreview"},
        {"main.ts", Json{{"*", "workbench.editor.markdownPreview"}}, "workbench.editor.markdownPreview"},
        {"a.html", Json{{"*", "workbench.editor.text"}, {"*.html", "workbench.editor.html"}}, "workbench.editor.html"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EditorResolver::resolveDescriptor(c.name, c.associations).id, QString::fromLatin1(c.editor)) << c.name;

    // The id depends on editor and path alone, so resolving a path twice gives equal ids, while
    // the session key differs each time.
    const TabItem first = EditorResolver::resolveFile("/p/pic.svg", none);
    const TabItem second = EditorResolver::resolveFile("/p/pic.svg", none);
    EXPECT_EQ(first.kind, TabKind::image);
    EXPECT_EQ(first.id, QStringLiteral("workbench.editor.imagePreview:/p/pic.svg"));
    EXPECT_EQ(first.id, second.id);
    EXPECT_NE(first.sessionKey, second.sessionKey);
    // For a descriptor of kind video the tab gets the text editor's id, not the descriptor's own
    // "x.video".
    EXPECT_EQ(EditorResolver::tabFor(EditorDescriptor{EditorKind::video, "x.video"}, "v.mp4", "/p/v.mp4").id,
              QStringLiteral("workbench.editor.text:/p/v.mp4"));
}

TEST(EditorResolverTest, AssociationsKeepTheUsersOrder)
{
    // "a" and "b" are no catalog ids: resolve returns the stored text as it is, and unknown ids
    // are passed over only in resolveDescriptor.
    const Json map{{"*.md", "a"}, {"*.{md,txt}", "b"}};
    EXPECT_EQ(EditorAssociation::resolve(map, "x.md"), QStringLiteral("a"));
    EXPECT_EQ(EditorAssociation::resolve(map, "x.txt"), QStringLiteral("b"));
    EXPECT_EQ(EditorAssociation::resolve(map, "x.rs"), std::nullopt);
    // An existing glob gets its new value in place and stays first. Keys are compared with their
    // case, so "*.MD" is added at the end as a separate entry. The source map is left alone, which
    // is why the second call still starts from "a".
    const Json replaced = EditorAssociation::setDefault(map, "*.md", "c");
    EXPECT_EQ(replaced.dump(), R"({"*.md":"c","*.{md,txt}":"b"})");
    EXPECT_EQ(EditorAssociation::setDefault(map, "*.MD", "d").dump(), R"({"*.md":"a","*.{md,txt}":"b","*.MD":"d"})");
}

TEST(EditorReopenTest, SwitchableEditorsAndLabels)
{
    // Returns the labels of the switch, not ids, and an empty list when the tab has nothing to
    // switch to. Labels are built at each call, so the same tab can give other words after a
    // language change.
    auto ids = [](const TabItem& tab) {
        QStringList out;
        if (const auto types = getAvailableEditorTypes(tab))
            for (const EditorDescriptor& d : types->editors)
                out << editorSwitchLabel(d, types->fileName);
        return out;
    };
    const TabItem notes = EditorResolver::resolveFile("/p/notes.md", Json::object());
    EXPECT_EQ(ids(notes), QStringList({"Preview", "Markdown"}));
    // The tab was resolved without associations, so text is the current editor although Preview is
    // listed first.
    EXPECT_EQ(getAvailableEditorTypes(notes)->currentEditorId, QStringLiteral("workbench.editor.text"));
    EXPECT_EQ(ids(EditorResolver::resolveFile("/p/logo.svg", Json::object())), QStringList({"Preview", "SVG"}));
    EXPECT_EQ(ids(EditorResolver::resolveFile("/p/index.htm", Json::object())), QStringList({"Preview", "HTML"}));
    {
        // The switch reads in the interface language; a format's own name stays.
        const std::shared_ptr<void> chinese = test::chineseUntilDone();
        EXPECT_EQ(ids(notes), QStringList({QString::fromUtf8("预览"), "Markdown"}));
        EXPECT_EQ(ids(EditorResolver::resolveFile("/p/notes.txt", Json::object())), QStringList());
    }
    for (const char* none : {"/p/photo.png", "/p/a.pdf", "/p/a.docx", "/p/a.mp3", "/p/main.ts"})
        EXPECT_TRUE(ids(EditorResolver::resolveFile(none, Json::object())).isEmpty()) << none;
    // The address ends in .md, but a web tab has no editor id and so no switch.
    EXPECT_FALSE(getAvailableEditorTypes(TabItem::web("w", "https://a.test/x.md", "x", "k")));
    EXPECT_EQ(EditorResolver::available("main.ts").size(), 1);

    struct Glob {
        const char* name;
        std::optional<QString> glob;
    };
    // Only the part from the last dot counts, so a.tar.gz gives *.gz. A dot at the start of the
    // name begins no extension.
    const Glob globs[] = {{"README.MD", QStringLiteral("*.MD")}, {"a.tar.gz", QStringLiteral("*.gz")}, {".gitignore", std::nullopt}, {"Makefile", std::nullopt}};
    for (const Glob& g : globs)
        EXPECT_EQ(EditorReopen::defaultGlobFor(g.name), g.glob) << g.name;

    // Reopening keeps the path and replaces the editor part of the id, so the result counts as a
    // different tab from the text one.
    const auto md = EditorReopen::reopenWith(notes, *EditorCatalog::byId("workbench.editor.markdownPreview"));
    ASSERT_TRUE(md);
    EXPECT_EQ(md->kind, TabKind::markdown);
    EXPECT_EQ(md->id, QStringLiteral("workbench.editor.markdownPreview:/p/notes.md"));
    EXPECT_NE(md->sessionKey, notes.sessionKey);
    EXPECT_FALSE(EditorReopen::reopenWith(TabItem::findResults(), EditorCatalog::fallback()));
}

} // namespace
} // namespace tallisk
