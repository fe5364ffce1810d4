#include "tests/lint/source_lines.h"

#include <QtCore/QMap>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <gtest/gtest.h>

#include <algorithm>

namespace tallisk {
namespace {

// The providers whose value is a list of the user's stored rows, read from their declarations:
// the local mirror's list watches, notifiers holding a list, and the watch types made of them.
QSet<QString> rowListProviders()
{
    static const QRegularExpression listType(QStringLiteral(R"(LocalListWatch<|AsyncNotifier<QList<|AsyncNotifier<std::vector<)"));
    static const QRegularExpression watchClass(QStringLiteral(R"(class (\w+) : public (?:LocalListWatch<|AsyncNotifier<QList<|AsyncNotifier<std::vector<))"));
    static const QRegularExpression declared(QStringLiteral(R"(const (?:Provider|ProviderFamily)<\s*([\w:]+)(<[^;()]*>)?[^;()]*>\s+(\w+)\s*[;(])"));
    QSet<QString> watches;
    test::forEachSourceFile([&](const QString&, const QString& text) {
        for (auto it = watchClass.globalMatch(text); it.hasNext();)
            watches.insert(it.next().captured(1));
    });
    QSet<QString> out;
    test::forEachSourceFile([&](const QString&, const QString& text) {
        for (auto it = declared.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (watches.contains(m.captured(1)) || listType.match(m.captured(1) + m.captured(2)).hasMatch())
                out.insert(m.captured(3));
        }
    });
    return out;
}

bool isScreenFile(const QString& rel)
{
    return rel.endsWith(QLatin1String(".cpp")) && (rel.startsWith(QLatin1String("app/")) || rel.contains(QLatin1String("/presentation/")));
}

// The screens that list the user's rows: those that read such a provider, and those that show a
// row list view.
QMap<QString, QString> listScreens()
{
    const QSet<QString> providers = rowListProviders();
    QMap<QString, QString> out;
    test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!isScreenFile(rel) || rel.startsWith(QLatin1String("app/components/")) || rel.startsWith(QLatin1String("app/state/")))
            return;
        bool listing = text.contains(QLatin1String("new AppRowListView("));
        for (const QString& p : providers)
            listing = listing || QRegularExpression(QStringLiteral(R"(\b(?:watch|read)\(\s*%1\b)").arg(p)).match(text).hasMatch();
        if (listing)
            out.insert(rel, text);
    });
    return out;
}

// A loop over a list that makes a widget for each element: a card, row or tile constructed, an
// item widget set, or a widget made straight into a layout. Its line, and the body's text.
struct WidgetLoop {
    int line;
    QString body;
};

// Each for loop of text: its line, its head (between the parentheses) and its body (a block or
// one statement).
struct ForLoop {
    int line;
    QString head;
    QString body;
};

QList<ForLoop> forLoops(const QString& text)
{
    static const QRegularExpression loop(QStringLiteral(R"(\bfor\s*\()"));
    // The end of the text opened at from (just past an opening bracket) by its closing one, or
    // of the statement starting at from.
    auto closing = [&](qsizetype from, QChar open, QChar close, bool statement) {
        int depth = statement ? 0 : 1;
        qsizetype i = from;
        for (; i < text.size(); ++i) {
            if (statement && depth == 0 && text[i] == u';')
                break;
            depth += text[i] == open ? 1 : text[i] == close ? -1 : 0;
            if (!statement && depth == 0)
                break;
        }
        return i;
    };
    QList<ForLoop> out;
    for (auto it = loop.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const qsizetype headEnd = closing(m.capturedEnd(), u'(', u')', false);
        qsizetype from = headEnd + 1;
        while (from < text.size() && text[from].isSpace())
            ++from;
        const bool block = from < text.size() && text[from] == u'{';
        const qsizetype end = block ? closing(from + 1, u'{', u'}', false) : closing(from, u'(', u')', true);
        out << ForLoop{int(text.left(m.capturedStart()).count(u'\n')) + 1, text.mid(m.capturedEnd(), headEnd - m.capturedEnd()), text.mid(from, end - from)};
    }
    return out;
}

QList<WidgetLoop> widgetPerRowLoops(const QString& text)
{
    // Over the elements, or over their indices up to the list's size.
    static const QRegularExpression overList(QStringLiteral(R"(^(?:[^;{}]*[^:]:[^:][^;{}]*|[^;{}]*;[^;{}]*<\s*[\w.>*-]+(?:\.|->)(?:size|count|length)\(\)[^;{}]*;[^{}]*)$)"));
    static const QRegularExpression widget(QStringLiteral(R"(new\s+\w*(?:Card|Row|Tile)\s*\(|setItemWidget\s*\(|addWidget\(\s*new\b)"));
    QList<WidgetLoop> out;
    for (const ForLoop& loop : forLoops(text))
        if (overList.match(loop.head).hasMatch() && widget.match(loop.body).hasMatch())
            out << WidgetLoop{loop.line, loop.body};
    return out;
}

// The data types of the code: stored rows (a type read from a row, an entity) and the types of
// the data-model folders. A collection of them is as long as the user made it.
QSet<QString> dataTypes()
{
    static const QRegularExpression fromRow(QStringLiteral(R"(static\s+(\w+)\s+from(?:Supabase)?Row\s*\()"));
    static const QRegularExpression entity(QStringLiteral(R"(\bstruct\s+(\w+Entity)\b)"));
    static const QRegularExpression declared(QStringLiteral(R"(^(?:struct|class)\s+(\w+)\s*(?::[^{;]*)?\{)"), QRegularExpression::MultilineOption);
    QSet<QString> out;
    test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!rel.endsWith(QLatin1String(".h")))
            return;
        for (const QRegularExpression* re : {&fromRow, &entity})
            for (auto it = re->globalMatch(text); it.hasNext();)
                out.insert(it.next().captured(1));
        if (rel.contains(QLatin1String("/types/")) || rel.contains(QLatin1String("/models/")) || rel.startsWith(QLatin1String("types/")) ||
            rel.startsWith(QLatin1String("models/")))
            for (auto it = declared.globalMatch(text); it.hasNext();)
                out.insert(it.next().captured(1));
    });
    return out;
}

// The names of the list members of the data types: a recipe's steps, a treatment's agents. Their
// length is whoever wrote the row's, whatever their element type.
QSet<QString> listFieldsOf(const QString& header, const QSet<QString>& types)
{
    static const QRegularExpression declared(QStringLiteral(R"(\b(?:struct|class)\s+(\w+)\s*(?::[^{;]*)?\{)"));
    static const QRegularExpression field(QStringLiteral(R"((?:\b(?:QList|QVector|std::vector)<[^;(){}]*>|\bQStringList)\s+(\w+)\s*(?:\{\s*\}|=[^;]*)?;)"));
    QSet<QString> out;
    for (auto it = declared.globalMatch(header); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (!types.contains(m.captured(1)))
            continue;
        int depth = 1;
        qsizetype end = m.capturedEnd();
        for (; end < header.size() && depth > 0; ++end)
            depth += header[end] == u'{' ? 1 : header[end] == u'}' ? -1 : 0;
        const QString body = header.mid(m.capturedEnd(), end - m.capturedEnd());
        for (auto f = field.globalMatch(body); f.hasNext();)
            out.insert(f.next().captured(1));
    }
    return out;
}

QSet<QString> dataListFields(const QSet<QString>& types)
{
    QSet<QString> out;
    test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (rel.endsWith(QLatin1String(".h")))
            out += listFieldsOf(text, types);
    });
    return out;
}

// A loop anywhere in a screen over a collection of data elements (its element type named, or
// read from the declaration of the collection it walks), or over a list member of a data value
// (by element or by index up to its size), that makes a widget or puts one into a layout for each
// element. A loop over shownParts walks a bounded prefix and passes.
QList<WidgetLoop> widgetPerElementLoops(const QString& text, const QSet<QString>& types, const QSet<QString>& listFields = {})
{
    static const QRegularExpression element(QStringLiteral(R"(^\s*(?:const\s+)?([\w:]+)(?:<[^>]*>)?\s*[&*]*\s*\w+\s*:(?!:)\s*(.*)$)"),
                                            QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression bySize(QStringLiteral(R"(<\s*[*&]*([\w]+)(?:\.|->)(?:size|count|length)\(\))"));
    static const QRegularExpression widget(QStringLiteral(R"(new\s+\w*(?:Card|Row|Tile)\s*\(|setItemWidget\s*\(|\b(?:addWidget|insertWidget)\s*\()"));
    // The element type of a collection the file declares by name.
    auto elementOf = [&](const QString& name) {
        const QRegularExpression decl(QStringLiteral(R"((?:QList|QVector|std::vector)<\s*(?:const\s+)?([\w:]+)\s*>\s*[&*]?\s*%1\b)").arg(name));
        const QRegularExpressionMatch m = decl.match(text);
        return m.hasMatch() ? m.captured(1) : QString();
    };
    static const QRegularExpression memberBySize(QStringLiteral(R"(<\s*[*&(]*[\w.>\[\]()-]*(?:\.|->)(\w+)\s*(?:\.|->)(?:size|count|length)\(\))"));
    static const QRegularExpression memberRange(QStringLiteral(R"(^\s*[*(]*[\w.>\[\]()-]*(?:\.|->)(\w+)\s*\)?\s*$)"));
    QList<WidgetLoop> out;
    for (const ForLoop& loop : forLoops(text)) {
        QString type;
        QString member;
        if (const QRegularExpressionMatch e = element.match(loop.head); e.hasMatch()) {
            if (e.captured(2).trimmed().startsWith(QLatin1String("shownParts(")))
                continue;
            // A list of widgets is the screen's own; a list member of values is a row's.
            const bool widgets = loop.head.section(u':', 0, 0).contains(u'*');
            if (const QRegularExpressionMatch r = memberRange.match(e.captured(2)); r.hasMatch() && !widgets)
                member = r.captured(1);
            type = e.captured(1);
            if (type == QLatin1String("auto"))
                type = elementOf(e.captured(2).trimmed().remove(QRegularExpression(QStringLiteral(R"(^[*&]+)"))).section(QRegularExpression(QStringLiteral(R"(\.|->|\[)")), 0, 0));
        } else if (const QRegularExpressionMatch s = bySize.match(loop.head); s.hasMatch()) {
            type = elementOf(s.captured(1));
        } else if (const QRegularExpressionMatch f = memberBySize.match(loop.head); f.hasMatch()) {
            member = f.captured(1);
        }
        const bool data = types.contains(type.section(QStringLiteral("::"), -1)) || (!member.isEmpty() && listFields.contains(member));
        if (data && widget.match(loop.body).hasMatch())
            out << WidgetLoop{loop.line, loop.body};
    }
    return out;
}

TEST(RowListRules, TheCheckSeesAWidgetMadePerRowAndLetsARowModelPass)
{
    const QList<std::pair<const char*, bool>> cases{
        {"for (const TreeEntity& t : shown) {\n  auto* card = new PlantLibraryCard(c, t);\n  tiles << card;\n}", true},
        {"for (const auto& e : episodes) {\n  auto* item = new QListWidgetItem(list_);\n  list_->setItemWidget(item, w);\n}", true},
        {"for (const auto& b : bookmarks) {\n  if (b.isFolder()) {\n    rows->addWidget(new QLabel(b.title));\n  }\n}", true},
        {"for (const auto& b : bookmarks)\n  out.push_back({b.id, b.title});\nrows_->setSource(appListPages(build));", false},
        {"for (int i = 0; i < list.size(); ++i) {\n  row->addWidget(new AlbumTile(list[i]));\n}", true},
        {"for (int i = 0; i < n; ++i) {\n  h->addWidget(new QLabel);\n}", false},
        {"for (const TreeEntity& t : trees)\n    list->addWidget(new PlantCheckTile(c, t, ticked.contains(t.id), [](bool) {}, content));", true},
        {"for (const auto& g : *groups->value)\n    total += g.members.size();\nrows->addWidget(new QLabel);", false},
    };
    for (const auto& [code, flagged] : cases)
        EXPECT_EQ(!widgetPerRowLoops(QString::fromUtf8(code)).isEmpty(), flagged) << code;
}

// A list of the user's rows is a row model with a view that paints what is on screen; a screen
// that makes a widget for each row holds the window for as long as the list is long.
TEST(RowListRules, ListScreensMakeNoWidgetPerRow)
{
    // Lists still built a widget per row, each named by the widget it makes; each is short by
    // nature or waits for its move. Another widget made per row in the same file is caught.
    struct Allowed {
        const char* file;
        const char* widget;
        const char* why;
    };
    const QList<Allowed> allowed{
        {"app/settings/settings_models_page.cpp", "", "the configured models, a handful set by hand"},
        {"app/main_page/main_nav_bar.cpp", "", "menus and the first results of a chat search"},
        {"plugins/orchard/pest_control/presentation/pest_picker_sheet.cpp", "", "the fixed pest dictionary"},
        {"app/coding/browser/cc_browser_start_page.cpp", "", "the few suggestions and top sites of the start page"},
        {"plugins/orchard/plant_library/presentation/plant_photo_picker_page.cpp", "", "to move onto the row list"},
    };
    auto isAllowed = [&](const QString& file, const WidgetLoop& loop) {
        for (const Allowed& a : allowed)
            if (file == QLatin1String(a.file) && (!*a.widget || loop.body.contains(QStringLiteral("new %1(").arg(QLatin1String(a.widget)))))
                return true;
        return false;
    };
    const QMap<QString, QString> screens = listScreens();
    // The enumeration itself holds: the screens moved onto the row list are among what it finds.
    for (const char* known : {"app/coding/browser/cc_browser_library_dialog.cpp", "plugins/orchard/plant_library/presentation/plant_library_page.cpp",
                              "plugins/general/presentation/general_episodes_page.cpp", "plugins/orchard/plant_library/presentation/plant_group_pages.cpp",
                              "plugins/orchard/plant_care/presentation/care_logs_tab.cpp"})
        EXPECT_TRUE(screens.contains(QString::fromLatin1(known))) << known;
    QStringList offenders;
    for (auto it = screens.cbegin(); it != screens.cend(); ++it)
        for (const WidgetLoop& loop : widgetPerRowLoops(it.value()))
            if (!isAllowed(it.key(), loop))
                offenders << QStringLiteral("src/%1:%2").arg(it.key()).arg(loop.line);
    EXPECT_TRUE(offenders.isEmpty()) << "makes a widget per row of the user's list; list it through AppRowListModel and AppRowListView:\n"
                                     << offenders.join(u'\n').toStdString();
}

TEST(RowListRules, TheWiderCheckSeesALoopOverDataElementsThatFillsALayout)
{
    const QSet<QString> types{QStringLiteral("DailyTaskItem"), QStringLiteral("PestReportEntity")};
    const QList<std::pair<const char*, bool>> cases{
        {"void f(const QList<DailyTaskItem>& items) {\n  for (qsizetype i = 0; i < items.size(); ++i)\n    rows->addWidget(new DailyTaskTile(c, items[i], card));\n}", true},
        {"for (const PestReportEntity& report : reports) {\n  auto* line = new QWidget(box);\n  column->addWidget(line);\n}", true},
        {"QList<PestReportEntity> reports;\nfor (const auto& r : reports)\n  column->insertWidget(0, label(r.title));", true},
        {"for (const PestReportEntity& report : reports)\n  out.push_back({report.id, report.notes});", false},
        {"for (PestKind kind : kAllPestKinds)\n  row->addWidget(chip(kind));", false},
        // A list member of a stored value, by index or by element, whatever its element type.
        {"for (qsizetype i = 0; i < r.steps.size(); ++i)\n  col->addWidget(detailLabel(r.steps[i], 14, ink, box));", true},
        {"for (int i = 0; i < shown_->ingredients.size(); ++i) {\n  col->addWidget(line(shown_->ingredients[i]));\n}", true},
        {"for (const QString& c : t.cautions) {\n  content->addWidget(label(c));\n}", true},
        {"for (const auto& c : soil->components)\n  column->addWidget(kvRow(c.name, c.ratio, card));", true},
        {"for (const QString& c : shownParts(t.cautions))\n  content->addWidget(label(c));", false},
        {"for (qsizetype i = 0; i < r.steps.size(); ++i)\n  lines << r.steps[i];", false},
        {"for (QWidget* c : options_.steps)\n  col->addWidget(c);", false},
    };
    const QSet<QString> fields = listFieldsOf(QStringLiteral("struct PestReportEntity {\n  QStringList cautions{};\n  QList<Step> steps;\n  QList<Item> ingredients = {};\n  QList<Part> components;\n  QString title;\n};\nstruct Other {\n  QStringList tags;\n};"), types);
    EXPECT_EQ(fields, (QSet<QString>{QStringLiteral("cautions"), QStringLiteral("steps"), QStringLiteral("ingredients"), QStringLiteral("components")}));
    for (const auto& [code, flagged] : cases)
        EXPECT_EQ(!widgetPerElementLoops(QString::fromUtf8(code), types, fields).isEmpty(), flagged) << code;
}

// Every screen of the interface and the plugins, whether it reads a row list or not: a collection
// of data the user makes grows without a bound, so a widget made per element holds the window.
TEST(RowListRules, ScreensMakeNoWidgetPerDataElement)
{
    struct Allowed {
        const char* file;
        const char* why;
    };
    const QList<Allowed> allowed{
        {"app/settings/settings_models_page.cpp", "the configured models, a handful set by hand"},
        {"app/main_page/main_nav_bar.cpp", "menus and the first results of a chat search"},
        {"app/coding/browser/cc_browser_start_page.cpp", "the few suggestions and top sites of the start page"},
        {"app/credits_settings_page.cpp", "the ledger grows a page at a time, only when the user asks for more"},
        {"plugins/orchard/pest_control/presentation/pest_picker_sheet.cpp", "the fixed pest dictionary"},
        {"app/components/mcp_elicitation_dialog.cpp", "the fields of one form, which the request's reader caps at kMcpElicitationMaxFields"},
        {"plugins/orchard/plant_library/presentation/plant_photo_picker_page.cpp", "to move onto the row list"},
        {"app/coding/browser/cc_browser_workspace_bar.cpp", "to move onto the row list: a bookmark folder's popup"},
        {"app/coding/browser/cc_browser_download_dialog.cpp", "to move onto the row list"},
        {"plugins/orchard/pest_control/presentation/pest_archive_card.cpp", "the species' five likeliest pests; the reports are a row list"},
    };
    const QSet<QString> types = dataTypes();
    // The enumeration holds: it knows the element types of the lists moved onto the row list, and
    // the list members of stored values that pages draw.
    for (const char* known : {"DailyTaskItem", "CareLogEntity", "TreeEntity", "RecipeMeta", "PestReportEntity", "CookingRecipe"})
        EXPECT_TRUE(types.contains(QString::fromLatin1(known))) << known;
    const QSet<QString> fields = dataListFields(types);
    for (const char* known : {"ingredients", "steps", "components", "agents", "cautions"})
        EXPECT_TRUE(fields.contains(QString::fromLatin1(known))) << known;
    QStringList offenders;
    test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!rel.endsWith(QLatin1String(".cpp")) || !(rel.startsWith(QLatin1String("app/")) || rel.startsWith(QLatin1String("plugins/"))))
            return;
        if (std::any_of(allowed.begin(), allowed.end(), [&](const Allowed& a) { return rel == QLatin1String(a.file); }))
            return;
        for (const WidgetLoop& loop : widgetPerElementLoops(text, types, fields))
            offenders << QStringLiteral("src/%1:%2").arg(rel).arg(loop.line);
    });
    EXPECT_TRUE(offenders.isEmpty()) << "makes a widget per element of a collection of data; list it through AppRowListModel and AppRowListView:\n"
                                     << offenders.join(u'\n').toStdString();
}

} // namespace
} // namespace tallisk
