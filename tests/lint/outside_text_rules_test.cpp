#include "tests/lint/source_lines.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <gtest/gtest.h>

namespace {

using tallisk::test::forEachSourceFile;
using tallisk::test::sourceText;

// Outside text reaches a widget only as displayText, through the sinks of platform/outside_text:
// the raw characters (unshownText, and the stored name behind a project's name) serve what is not
// shown. Each file that reads them says what for.
const QHash<QString, QString>& rawReaders()
{
    static const QHash<QString, QString> files{
        {QStringLiteral("utils/outside_text.h"), QStringLiteral("the type itself")},
        {QStringLiteral("utils/outside_text.cpp"), QStringLiteral("displayText reads what it neutralises")},
        {QStringLiteral("app/coding/explorer/cc_explorer_tree_listing.cpp"), QStringLiteral("sorts, indexes and picks icons by the name")},
        {QStringLiteral("app/coding/explorer/cc_project_switcher.cpp"), QStringLiteral("filters projects by name")},
        {QStringLiteral("app/settings/project_settings_page.cpp"), QStringLiteral("the rename field edits the characters themselves")},
        {QStringLiteral("services/settings_sync/projects_controller.cpp"), QStringLiteral("writes the stored row")},
        {QStringLiteral("app/state/conversation/conversation_sources.cpp"), QStringLiteral("names a stand-in project by its id")},
        {QStringLiteral("app/coding/cc_coding_test_fixture.h"), QStringLiteral("a test fixture's project")},
        {QStringLiteral("app/main_page/main_nav_bar.cpp"), QStringLiteral("searches and sorts friends by name")},
        {QStringLiteral("app/friend_chat/contacts_page.cpp"), QStringLiteral("files contacts under the initial of their name")},
        {QStringLiteral("app/coding/browser/cc_browser_library_dialog.cpp"), QStringLiteral("lists visits on cards that mark what they paint, opens one under its title")},
        {QStringLiteral("app/coding/browser/cc_browser_start_page.cpp"), QStringLiteral("matches visits to what is typed and suggests them")},
        {QStringLiteral("app/friend_chat/friend_message_notification_bridge.cpp"), QStringLiteral("trims a sender's name for the notification title")},
        {QStringLiteral("app/components/app_text_sinks.cpp"), QStringLiteral("hands the characters as they came to the widgets under test")},
        {QStringLiteral("services/browser/browser_bookmark_html.cpp"), QStringLiteral("writes bookmark titles into the exported file")},
        {QStringLiteral("services/browser/browser_library_repository.cpp"), QStringLiteral("stores bookmark titles and refuses empty ones")},
        {QStringLiteral("app/coding/browser/cc_browser_bookmark_editor.cpp"), QStringLiteral("the title field edits the characters themselves")},
        {QStringLiteral("app/coding/browser/cc_browser_bookmark_menu.cpp"), QStringLiteral("opens a bookmark in a tab under its title")},
    };
    return files;
}

// A statement that puts text on the screen.
const QRegularExpression& sinkCall()
{
    static const QRegularExpression re(QStringLiteral(
        R"(\b(setText|setToolTip|setWindowTitle|setHtml|setItemText|setTabText|setTabToolTip|setPlaceholderText|setStatusTip|)"
        R"(setWhatsThis|addItem|addItems|insertItem|addAction|setPlainText|plainLabel|plainToolTip|drawText|elidedText|showMessage|)"
        R"(setTitle|information|warning|critical|question)\s*\(|\bnew\s+(QLabel|QStandardItem|QListWidgetItem|QTreeWidgetItem|QAction)\b|)"
        R"(\bQ(Label|StandardItem|ListWidgetItem|TreeWidgetItem)\s*\w*\s*[({])"));
    return re;
}

const QRegularExpression& rawRead()
{
    static const QRegularExpression re(QStringLiteral(R"(\bunshownText\s*\(|\bmeta\s*\.\s*name\b)"));
    return re;
}

// The statements of a file with "//" comments taken out, each with the line it starts on.
QList<std::pair<int, QString>> statementsOf(const QString& text)
{
    static const QRegularExpression comment(QStringLiteral(R"(//[^\n]*)"));
    QString code = text;
    code.replace(comment, QString());
    QList<std::pair<int, QString>> out;
    int line = 1;
    static const QRegularExpression boundary(QStringLiteral("[;{}]"));
    static const QRegularExpression visible(QStringLiteral("\\S"));
    for (const QString& statement : code.split(boundary)) {
        const qsizetype lead = statement.indexOf(visible);
        out.append({line + (lead < 0 ? 0 : int(statement.left(lead).count(u'\n'))), statement});
        line += int(statement.count(u'\n'));
    }
    return out;
}

// Where a file shows raw outside text or reads it without leave.
QStringList rawShowsIn(const QString& rel, const QString& text)
{
    QStringList found;
    const bool mayRead = rawReaders().contains(rel);
    for (const auto& [line, statement] : statementsOf(text)) {
        if (!rawRead().match(statement).hasMatch())
            continue;
        if (sinkCall().match(statement).hasMatch())
            found << QStringLiteral("src/%1:%2 shows the raw characters").arg(rel).arg(line);
        else if (!mayRead)
            found << QStringLiteral("src/%1:%2 reads the raw characters").arg(rel).arg(line);
    }
    return found;
}

TEST(OutsideTextRules, OutsideTextReachesTheScreenOnlyThroughTheHelper)
{
    QStringList found;
    forEachSourceFile([&](const QString& rel, const QString& text) {
        if (rel.startsWith(QLatin1String("utils/settings/")))
            return; // where the stored name is read and written
        found << rawShowsIn(rel, text);
    });
    EXPECT_TRUE(found.isEmpty()) << "show outside text with showOutsideText, outsideLabel, outsideToolTip, setOutsideText, "
                                    "outsideItem or displayText; read its characters only where a file is allowed:\n"
                                 << found.join(u'\n').toStdString();
}

// The patterns catch each way around and leave the helper's own ways alone.
TEST(OutsideTextRules, ThePatternsSeeEachWayAround)
{
    const QString elsewhere = QStringLiteral("app/somewhere.cpp");
    const char* caught[] = {
        "label->setText(name.unshownText());",
        "auto* l = new QLabel(project.name().unshownText(), this);",
        "item->setToolTip(0, plainToolTip(entry.name.unshownText()));",
        "w->setWindowTitle(page.title\n    .unshownText());",
        "model->appendRow(new QStandardItem(p.meta.name));",
        "QLabel title(p.meta.name);",
        "const QString raw = name.unshownText();",
        "painter.drawText(r, flags, row.meta.name);",
    };
    for (const char* code : caught)
        EXPECT_FALSE(rawShowsIn(elsewhere, QString::fromUtf8(code)).isEmpty()) << code;
    const char* passed[] = {
        "showOutsideText(label, name);",
        "label->setText(displayText(project.name()));",
        "// label->setText(name.unshownText());",
        "setOutsideItemText(item, 0, entry.name);",
    };
    for (const char* code : passed)
        EXPECT_TRUE(rawShowsIn(elsewhere, QString::fromUtf8(code)).isEmpty()) << code;
    // An allowed reader still never shows what it reads.
    const QString allowed = rawReaders().keys().constFirst();
    EXPECT_TRUE(rawShowsIn(allowed, QStringLiteral("files.sort(byName(a.name.unshownText()));")).isEmpty());
    EXPECT_FALSE(rawShowsIn(allowed, QStringLiteral("item->setText(0, e.name.unshownText());")).isEmpty());
}

// Every sink the helper declares is in its registry, so the screen test that walks the registry
// feeds each one; a new sink is covered without anyone listing it.
TEST(OutsideTextRules, EverySinkIsRegistered)
{
    const QString header = sourceText(QStringLiteral("src/platform/outside_text.h"));
    const QString body = sourceText(QStringLiteral("src/platform/outside_text.cpp"));
    ASSERT_FALSE(header.isEmpty());
    const qsizetype registry = body.indexOf(QLatin1String("outsideTextSinks()"));
    ASSERT_GE(registry, 0);
    static const QRegularExpression sink(QStringLiteral(R"(\b(\w+)\s*\([^;)]*const OutsideText&)"));
    QStringList declared;
    QStringList missing;
    for (auto it = sink.globalMatch(header); it.hasNext();) {
        const QString name = it.next().captured(1);
        declared << name;
        if (!body.mid(registry).contains(QStringLiteral("{\"%1\",").arg(name)))
            missing << name;
    }
    EXPECT_TRUE(declared.contains(QStringLiteral("showOutsideText"))) << "the sink declarations were not read: " << declared.join(u' ').toStdString();
    EXPECT_TRUE(missing.isEmpty()) << "sinks not in outsideTextSinks(): " << missing.join(u' ').toStdString();
}

// Each class of a file with its body, read to its closing brace, and the class it derives from.
struct ClassBody {
    QString name;
    QString base;
    QString body;
};

// The text from just past an opening brace up to its matching closing one.
QString blockFrom(const QString& text, qsizetype from)
{
    int depth = 1;
    qsizetype at = from;
    while (at < text.size() && depth > 0) {
        if (text.at(at) == u'{')
            ++depth;
        else if (text.at(at) == u'}')
            --depth;
        ++at;
    }
    return text.mid(from, at - from);
}

QList<ClassBody> classesIn(const QString& text)
{
    static const QRegularExpression head(QStringLiteral(R"(\bclass\s+(\w+)\s*(?:final\s*)?:\s*public\s+(\w+)[^{;]*\{)"));
    QList<ClassBody> out;
    for (auto it = head.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        out.append({m.captured(1), m.captured(2), blockFrom(text, m.capturedEnd())});
    }
    return out;
}

// The bodies of a class's member functions that a source file defines outside the class.
QString memberBodiesIn(const QString& source, const QString& cls, const QString& member)
{
    const QRegularExpression head(QStringLiteral(R"(\b%1::%2\s*\([^)]*\)[^{;]*\{)").arg(cls, member));
    QString out;
    for (auto it = head.globalMatch(source); it.hasNext();) {
        const auto m = it.next();
        out += blockFrom(source, m.capturedEnd());
    }
    return out;
}

bool isDelegateBase(const QString& base)
{
    return base == QLatin1String("QStyledItemDelegate") || base == QLatin1String("QAbstractItemDelegate") || base == QLatin1String("QItemDelegate")
           || base == QLatin1String("AppRowCardDelegate");
}

// The structs a header declares that hold a string (an option's label, a row's title).
QStringList stringHoldersIn(const QString& header)
{
    static const QRegularExpression holder(QStringLiteral(R"(\bstruct\s+(\w+)\s*\{)"));
    QStringList out;
    for (auto it = holder.globalMatch(header); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (blockFrom(header, m.capturedEnd()).contains(QLatin1String("QString")))
            out << m.captured(1);
    }
    return out;
}

// A constructor of the class that takes a string (the text it will paint, most often), by itself
// or inside one of holders.
bool takesStringInConstructor(const ClassBody& c, const QStringList& holders = {})
{
    static const QRegularExpression param(QStringLiteral(R"([(,]\s*(?:const\s+)?QString\s*&?\s*\w+\s*[,)=])"));
    const QRegularExpression ctor(QStringLiteral(R"((?:^|[^~\w])%1\s*(\([^;{]*\)))").arg(c.name));
    for (auto it = ctor.globalMatch(c.body); it.hasNext();) {
        const QString params = it.next().captured(1);
        if (params.contains(param))
            return true;
        for (const QString& holder : holders)
            if (params.contains(QRegularExpression(QStringLiteral(R"([(,]\s*(?:const\s+)?%1\b)").arg(holder))))
                return true;
    }
    return false;
}

// Whether code draws text: by drawText, or through a text layout it draws.
bool drawsText(const QString& code)
{
    return code.contains(QLatin1String("drawText(")) || code.contains(QLatin1String("QTextLayout"));
}

// The classes a header declares that draw a text they are given themselves: an item delegate,
// a widget with setText(QString) that paints, or a widget given a string when it is made whose
// paint (in the class or in the header's source) draws text.
QStringList textDrawingClassesIn(const QString& header, const QString& source = {})
{
    static const QRegularExpression setter(QStringLiteral(R"(\bvoid\s+setText\s*\(\s*const\s+QString\s*&)"));
    const QStringList holders = stringHoldersIn(header);
    QStringList out;
    for (const ClassBody& c : classesIn(header)) {
        if (isDelegateBase(c.base) || (c.body.contains(setter) && c.body.contains(QLatin1String("paintEvent(")))) {
            out << c.name;
            continue;
        }
        if (!c.body.contains(QLatin1String("paintEvent(")) || !takesStringInConstructor(c, holders))
            continue;
        if (drawsText(c.body + memberBodiesIn(source, c.name, QStringLiteral("paintEvent"))))
            out << c.name;
    }
    return out;
}

// The painted widgets whose drawn strings are the application's own, by file and class.
const QHash<QString, QString>& ownTextPainters()
{
    static const QHash<QString, QString> painters{
        {QStringLiteral("platform/outside_text.cpp Painted"), QStringLiteral("the registry's painted sink, given displayText")},
        {QStringLiteral("app/components/app_toast.cpp ToastActionButton"), QStringLiteral("a toast's action, named by the application")},
        {QStringLiteral("app/login/qr_scan_login_page.cpp ScanOverlay"), QStringLiteral("the scan hint")},
        {QStringLiteral("app/main_page/main_nav_bar.cpp NavTabButton"), QStringLiteral("the sidebar's tab names")},
        {QStringLiteral("plugins/orchard/plant_library/presentation/plant_avatar.cpp PlantStageBadge"), QStringLiteral("a growth stage's emoji")},
        {QStringLiteral("plugins/orchard/plant_library/presentation/plant_photo_picker_page.cpp PickerArt"), QStringLiteral("a plant kind's emoji")},
        {QStringLiteral("plugins/cooking/presentation/cooking_recipe_library_page.cpp RecipeCardDelegate"),
         QStringLiteral("draws the texts cookingRecipeCardTexts made with displayText")},
        {QStringLiteral("app/components/cached_photo.h CachedPhoto"), QStringLiteral("its error label, the application's own")},
    };
    return painters;
}

// Where a file has a painted widget that draws a string it was given without the helper's
// markers: the class takes a QString, paints with drawText, and never calls displayText or
// withVisibleControls on what it draws.
QStringList rawPaintersIn(const QString& rel, const QString& text)
{
    static const QRegularExpression takesString(QStringLiteral(R"([(,]\s*(?:const\s+)?QString\s*&?\s*\w+\s*[,)=])"));
    static const QRegularExpression shown(QStringLiteral(R"(\b(displayText|withVisibleControls|shownPlainText)\s*\()"));
    QStringList found;
    for (const ClassBody& c : classesIn(text)) {
        // A delegate draws what its model rows hold; a widget what it was given.
        const bool delegate = isDelegateBase(c.base);
        const QString body = c.body + memberBodiesIn(text, c.name, delegate ? QStringLiteral("paint") : QStringLiteral("paintEvent"));
        if (!body.contains(QLatin1String("drawText(")) || (!delegate && (!c.body.contains(QLatin1String("paintEvent(")) || !c.body.contains(takesString))))
            continue;
        if (body.contains(shown) || ownTextPainters().contains(rel + u' ' + c.name))
            continue;
        found << QStringLiteral("src/%1: %2").arg(rel, c.name);
    }
    return found;
}

// A widget that draws the plain string it is given (and so whatever name or message a screen
// hands it) is one of the sinks the harness feeds: a new one fails here until it is in
// appTextSinks().
TEST(OutsideTextRules, EveryWidgetThatDrawsAGivenTextIsFedByTheHarness)
{
    const QString registry = sourceText(QStringLiteral("src/app/components/app_text_sinks.cpp"));
    ASSERT_FALSE(registry.isEmpty());
    QStringList found;
    QStringList missing;
    forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!rel.endsWith(QLatin1String(".h")))
            return;
        for (const QString& name : textDrawingClassesIn(text, sourceText(QStringLiteral("src/") + rel.chopped(2) + QStringLiteral(".cpp")))) {
            found << name;
            if (!registry.contains(u'"' + name) && !ownTextPainters().contains(rel + u' ' + name))
                missing << QStringLiteral("src/%1: %2").arg(rel, name);
        }
    });
    EXPECT_TRUE(found.contains(QStringLiteral("AppElidedLabel"))) << "the classes were not read: " << found.join(u' ').toStdString();
    EXPECT_TRUE(missing.isEmpty()) << "draws a text it is given but is not in appTextSinks():\n" << missing.join(u'\n').toStdString();
}

// A widget that paints a string it was given (a name, a path, a title) draws it through the
// helper's markers, or says why its strings are the application's own.
TEST(OutsideTextRules, EveryPaintedWidgetShowsTheStringsItIsGivenWithMarkers)
{
    QStringList found;
    forEachSourceFile([&](const QString& rel, const QString& text) { found << rawPaintersIn(rel, text); });
    EXPECT_TRUE(found.isEmpty()) << "paints a given string raw (draw displayText or withVisibleControls of it):\n"
                                 << found.join(u'\n').toStdString();
    const char* raw = "class Chip : public QWidget {\npublic:\n  explicit Chip(QString name) : name_(std::move(name)) {}\n"
                      "protected:\n  void paintEvent(QPaintEvent*) override { QPainter p(this); p.drawText(rect(), 0, name_); }\n};";
    EXPECT_EQ(rawPaintersIn(QStringLiteral("app/x.cpp"), QString::fromUtf8(raw)), QStringList{QStringLiteral("src/app/x.cpp: Chip")});
    const QString marked = QString::fromUtf8(raw).replace(QStringLiteral("name_(std::move(name))"), QStringLiteral("name_(withVisibleControls(name))"));
    EXPECT_EQ(rawPaintersIn(QStringLiteral("app/x.cpp"), marked), QStringList());
    // A delegate of a source file draws its rows' strings, in the class or below it.
    const char* delegate = "class Row : public QStyledItemDelegate {\npublic:\n  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override;\n};\n"
                           "void Row::paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const\n{\n  p->drawText(o.rect, 0, i.data().toString());\n}\n";
    EXPECT_EQ(rawPaintersIn(QStringLiteral("app/x.cpp"), QString::fromUtf8(delegate)), QStringList{QStringLiteral("src/app/x.cpp: Row")});
    EXPECT_EQ(rawPaintersIn(QStringLiteral("app/x.cpp"), QString::fromUtf8(delegate).replace(QStringLiteral("i.data().toString()"),
                                                                                              QStringLiteral("displayText(OutsideText(i.data().toString()))"))),
              QStringList());
}

TEST(OutsideTextRules, TheClassPatternSeesDelegatesAndPaintedLabels)
{
    EXPECT_EQ(textDrawingClassesIn(QStringLiteral("class Row final : public QStyledItemDelegate {\n  void paint();\n};")), QStringList{QStringLiteral("Row")});
    EXPECT_EQ(textDrawingClassesIn(QStringLiteral("class Tag : public QWidget {\npublic:\n  void setText(const QString& t);\n"
                                                  "protected:\n  void paintEvent(QPaintEvent*) override { if (x) { y(); } }\n};")),
              QStringList{QStringLiteral("Tag")});
    // Given its text when it is made and painting it in the source file.
    const QString pill = QStringLiteral("class Pill : public QWidget {\npublic:\n  Pill(Icon icon, const QString& label, QWidget* parent = nullptr);\n"
                                        "protected:\n  void paintEvent(QPaintEvent*) override;\n};");
    EXPECT_EQ(textDrawingClassesIn(pill, QStringLiteral("void Pill::paintEvent(QPaintEvent*)\n{\n  QPainter p(this);\n  p.drawText(rect(), 0, label_);\n}\n")),
              QStringList{QStringLiteral("Pill")});
    EXPECT_EQ(textDrawingClassesIn(pill, QStringLiteral("void Pill::paintEvent(QPaintEvent*)\n{\n  QPainter p(this);\n  p.drawEllipse(rect());\n}\n")),
              QStringList());
    // Given its text inside a struct, or laying a message out with a text layout.
    const QString row = QStringLiteral("struct RowOption {\n  QVariant value{};\n  QString label{};\n};\n"
                                       "class Row : public QWidget {\npublic:\n  Row(const RowOption& option, bool on);\n"
                                       "protected:\n  void paintEvent(QPaintEvent*) override;\n};");
    EXPECT_EQ(textDrawingClassesIn(row, QStringLiteral("void Row::paintEvent(QPaintEvent*)\n{\n  QPainter p(this);\n  p.drawText(rect(), 0, o_.label);\n}\n")),
              QStringList{QStringLiteral("Row")});
    EXPECT_EQ(textDrawingClassesIn(pill, QStringLiteral("void Pill::paintEvent(QPaintEvent*)\n{\n  QPainter p(this);\n  QTextLayout l(label_);\n  l.draw(&p, {});\n}\n")),
              QStringList{QStringLiteral("Pill")});
    // Two classes of one header: the setter of one and the painter of the other are not one sink.
    EXPECT_EQ(textDrawingClassesIn(QStringLiteral("class A : public QWidget {\n  void setText(const QString& t) { b_->setText(t); }\n};\n"
                                                  "class B : public QWidget {\n  void paintEvent(QPaintEvent*) override;\n};")),
              QStringList());
}

// The argument of a call that starts at open (just past its "("), up to its matching ")".
qsizetype closingParen(const QString& text, qsizetype open)
{
    return closingBracket(text, open - 1);
}

// A label text that is the application's own by its form: a literal, a catalog text without
// values put into it, a number, an empty text, or the helper's displayText.
bool ownTextByForm(const QString& argument)
{
    const QString a = argument.trimmed();
    if (a.isEmpty() || a == QLatin1String("{}") || a == QLatin1String("QString()"))
        return true;
    if (a.startsWith(u'"')) {
        qsizetype i = 1;
        for (; i < a.size() && a.at(i) != u'"'; ++i) {
            if (a.at(i) == u'\\')
                ++i;
        }
        return i == a.size() - 1; // one literal, nothing added to it
    }
    static const QRegularExpression call(QStringLiteral(R"(^(I|QStringLiteral|QString::number|displayText|formatAudioTime)\s*\()"));
    const QRegularExpressionMatch m = call.match(a);
    if (!m.hasMatch() || closingParen(a, m.capturedEnd()) != a.size() - 1)
        return false;
    // A catalog text with values carries them raw: a path, an error, a peer's name.
    return m.captured(1) != QLatin1String("I") || !a.contains(QLatin1String("{{"));
}

// Labels whose text may still come from outside raw, each "file receiver", left to the screens'
// owners to convert: the command bar, the editor host, the account and remote-control screens
// and the plugins' pages.
const QSet<QString>& rawLabelSitesLeft()
{
    static const QSet<QString> left{
        QStringLiteral("app/dodedov_chat/remote_session_sheet.cpp subtitle_"),
        QStringLiteral("app/dodedov_chat/remote_session_sheet.cpp centre_"),
        QStringLiteral("app/command_bar/composer_input.cpp ghost_"),
        QStringLiteral("app/command_bar/composer_docks.cpp pill_"),
        QStringLiteral("app/command_bar/slash_command_panel.cpp hintLabel_"),
        QStringLiteral("app/command_bar/sticker_dock.cpp preview_"),
        QStringLiteral("app/settings/account_settings_page.cpp error_"),
        QStringLiteral("app/menu/app_diagnostic_export.cpp step_"),
        QStringLiteral("app/coding/editor/cc_file_editor_host.cpp blockedLabel_"),
        QStringLiteral("app/coding/editor/cc_file_editor_host.cpp blockedPath_"),
        QStringLiteral("plugins/orchard/plant_library/presentation/recipe_editor_page.cpp errorLine_"),
        QStringLiteral("plugins/orchard/plant_library/presentation/selected_recipes_card.cpp title"),
        QStringLiteral("plugins/orchard/plant_library/presentation/rating_submit_sheet.cpp errorLine_"),
        QStringLiteral("plugins/orchard/plant_library/presentation/protocol_bundle_editor_page.cpp text"),
        QStringLiteral("plugins/orchard/plant_library/presentation/plant_library_page.cpp count_"),
        QStringLiteral("plugins/orchard/plant_library/presentation/plant_library_page.cpp countSuffix_"),
        QStringLiteral("plugins/orchard/plant_library/presentation/recipe_picker_sheet.cpp title"),
        QStringLiteral("plugins/orchard/plant_library/presentation/plant_photo_picker_page.cpp selectedCount_"),
        QStringLiteral("plugins/orchard/plant_library/presentation/plant_photo_picker_page.cpp title_"),
        QStringLiteral("plugins/orchard/plant_library/presentation/map_picker_page.cpp last"),
        QStringLiteral("plugins/orchard/plant_library/presentation/map_picker_page.cpp centreText_"),
        QStringLiteral("plugins/orchard/plant_library/presentation/photo_album_section.cpp hint_"),
        QStringLiteral("plugins/orchard/plant_library/presentation/photo_album_section.cpp count_"),
        QStringLiteral("plugins/orchard/plant_library/presentation/photo_album_section.cpp title_"),
        QStringLiteral("plugins/orchard/plant_library/presentation/photo_album_section.cpp meta_"),
        QStringLiteral("plugins/orchard/plant_library/presentation/plant_library_widgets.cpp l"),
        QStringLiteral("plugins/orchard/plant_library/presentation/plant_group_pages.cpp count_"),
        QStringLiteral("plugins/orchard/plant_library/presentation/plant_group_pages.cpp title_"),
        QStringLiteral("plugins/orchard/plant_care/presentation/task_proposal_sheet.cpp bodyText_"),
        QStringLiteral("plugins/orchard/plant_care/presentation/task_proposal_sheet.cpp count_"),
        QStringLiteral("plugins/orchard/plant_care/presentation/daily_tasks_page.cpp title_"),
        QStringLiteral("plugins/orchard/plant_care/presentation/daily_tasks_page.cpp subtitle_"),
        QStringLiteral("plugins/orchard/plant_care/presentation/daily_tasks_page.cpp status_"),
        QStringLiteral("plugins/orchard/plant_care/presentation/manual_task_editor_sheet.cpp error_"),
        QStringLiteral("plugins/orchard/plant_care/presentation/care_logs_tab.cpp status_"),
        QStringLiteral("plugins/orchard/pest_control/presentation/pest_report_sheet.cpp pestEmoji_"),
        QStringLiteral("plugins/orchard/pest_control/presentation/pest_report_sheet.cpp pestName_"),
        QStringLiteral("plugins/orchard/pest_control/presentation/pest_report_sheet.cpp previewText_"),
        QStringLiteral("plugins/orchard/pest_control/presentation/pest_report_sheet.cpp previewPest_"),
        QStringLiteral("plugins/orchard/pest_control/presentation/pest_report_sheet.cpp previewExplanation_"),
        QStringLiteral("plugins/orchard/pest_control/presentation/pest_report_sheet.cpp noticeLabel_"),
        QStringLiteral("plugins/orchard/pest_control/presentation/pest_report_sheet.cpp saveErrorLabel_"),
        QStringLiteral("plugins/general/presentation/general_episodes_page.cpp status_"),
    };
    return left;
}

// Where a file gives a plain label a text that is not its own by form without the helper.
QStringList rawLabelTextsIn(const QString& rel, const QString& text, const QString& header)
{
    static const QRegularExpression comment(QStringLiteral(R"(//[^\n]*)"));
    QString code = text;
    code.replace(comment, QString());
    QString both = code + u'\n' + header;
    both.replace(comment, QString());
    static const QRegularExpression declared(QStringLiteral(
        R"(\bQLabel\s*\*\s*(\w+)|(\w+)\s*=\s*(?:plainLabel|new\s+QLabel|ccViewerMessage)\b|QPointer<QLabel>\s*(\w+))"));
    static const QRegularExpression marked(QStringLiteral(R"((\w+)\s*->\s*setTextFormat\(\s*Qt::(?:RichText|MarkdownText))"));
    QSet<QString> labels;
    for (auto it = declared.globalMatch(both); it.hasNext();) {
        const auto m = it.next();
        labels.insert(m.captured(1) + m.captured(2) + m.captured(3));
    }
    for (auto it = marked.globalMatch(both); it.hasNext();)
        labels.remove(it.next().captured(1)); // markup composed around escaped text: its own rule
    // A label that shows markers itself (its name may be a QLabel's elsewhere in the file).
    static const QRegularExpression elided(QStringLiteral(R"(\bAppElidedLabel\s*\*\s*(\w+)|(\w+)\s*=\s*new\s+AppElidedLabel\b)"));
    for (auto it = elided.globalMatch(both); it.hasNext();) {
        const auto m = it.next();
        labels.remove(m.captured(1) + m.captured(2));
    }
    static const QRegularExpression set(QStringLiteral(R"(\b(\w+)\s*->\s*setText\()"));
    QStringList found;
    for (auto it = set.globalMatch(code); it.hasNext();) {
        const auto m = it.next();
        const QString receiver = m.captured(1);
        if (!labels.contains(receiver))
            continue;
        const qsizetype close = closingParen(code, m.capturedEnd());
        if (close < 0 || ownTextByForm(code.mid(m.capturedEnd(), close - m.capturedEnd())))
            continue;
        if (rawLabelSitesLeft().contains(rel + u' ' + receiver))
            continue;
        found << QStringLiteral("src/%1:%2 %3").arg(rel).arg(code.left(m.capturedStart()).count(u'\n') + 1).arg(receiver);
    }
    return found;
}

// A plain label shows a text that is not its own by form only through setPlainText (or
// showOutsideText), which shows hidden characters as markers and bounds the length: a label's
// own setText shows a name's bidi override, a zero-width space or a megabyte as they are.
TEST(OutsideTextRules, PlainLabelsTakeATextNotTheirOwnOnlyThroughTheHelper)
{
    QStringList found;
    forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!rel.endsWith(QLatin1String(".cpp")) || rel == QLatin1String("platform/outside_text.cpp")
            || rel == QLatin1String("app/components/app_text_sinks.cpp"))
            return;
        found << rawLabelTextsIn(rel, text, sourceText(QStringLiteral("src/") + rel.chopped(4) + QStringLiteral(".h")));
    });
    EXPECT_TRUE(found.isEmpty()) << "a label given a text that may come from outside (use setPlainText or showOutsideText):\n"
                                 << found.join(u'\n').toStdString();

    const QString header = QStringLiteral("class Card { QLabel* title_ = nullptr; QLabel* rich_ = nullptr; };");
    const QString own = QStringLiteral("void Card::sync() {\n  rich_->setTextFormat(Qt::RichText);\n  title_->setText(I(QStringLiteral(\"Title\")));\n"
                                       "  title_->setText(QString::number(n));\n  rich_->setText(html);\n  setPlainText(title_, name);\n}\n");
    EXPECT_EQ(rawLabelTextsIn(QStringLiteral("app/x.cpp"), own, header), QStringList());
    const char* raw[] = {
        "title_->setText(name);",
        "title_->setText(I(QStringLiteral(\"Hello {name}\"), {{QStringLiteral(\"name\"), peer.name}}));",
        "title_->setText(ok ? I(QStringLiteral(\"Done\")) : error);",
        "title_->setText(QStringLiteral(\"Path: \") + path);",
        "auto* l = new QLabel(this);\n  l->setText(row.title);",
    };
    for (const char* code : raw)
        EXPECT_EQ(rawLabelTextsIn(QStringLiteral("app/x.cpp"), QString::fromUtf8(code), header).size(), 1) << code;
}

// The arguments of a call, split at its top-level commas.
QStringList argumentsOf(const QString& arguments)
{
    QStringList out;
    int depth = 0;
    qsizetype last = 0;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QChar c = arguments.at(i);
        if (c == u'"') {
            for (++i; i < arguments.size() && arguments.at(i) != u'"'; ++i) {
                if (arguments.at(i) == u'\\')
                    ++i;
            }
        } else if (c == u'(' || c == u'[' || c == u'{') {
            ++depth;
        } else if (c == u')' || c == u']' || c == u'}') {
            --depth;
        } else if (c == u',' && depth == 0) {
            out << arguments.mid(last, i - last).trimmed();
            last = i + 1;
        }
    }
    out << arguments.mid(last).trimmed();
    return out;
}

// Files whose labels are still made from a text that may come from outside, left to the
// screens' owners: the command bar, the diagnostics export and the plugins' pages.
const QSet<QString>& rawLabelMakersLeft()
{
    static const QSet<QString> left{
        QStringLiteral("app/command_bar/composer_dictation.cpp"),
        QStringLiteral("app/menu/app_diagnostic_export.cpp"),
        QStringLiteral("plugins/workbench/presentation/dev_toolkit_page.cpp"),
        QStringLiteral("plugins/workbench/presentation/work_environment_deployment_page.cpp"),
        QStringLiteral("plugins/orchard/plant_library/presentation/protocol_bundle_pages.cpp"),
        QStringLiteral("plugins/orchard/plant_care/presentation/care_sheet.cpp"),
        QStringLiteral("plugins/general/presentation/general_episodes_page.cpp"),
    };
    return left;
}

// Where a file makes a QLabel from a text that is not its own by form: "new QLabel(text,
// parent)", or "new QLabel(x)" where x is an expression or a string, not a parent widget.
QStringList rawLabelMakersIn(const QString& rel, const QString& text)
{
    static const QRegularExpression comment(QStringLiteral(R"(//[^\n]*)"));
    QString code = text;
    code.replace(comment, QString());
    static const QRegularExpression stringVar(QStringLiteral(R"(\bQString\s*&?\s*(\w+)\s*[,)=;])"));
    static const QRegularExpression marked(QStringLiteral(R"((\w+)\s*->\s*setTextFormat\(\s*Qt::(?:RichText|MarkdownText))"));
    static const QRegularExpression made(QStringLiteral(R"((?:(\w+)\s*=\s*)?\bnew\s+QLabel\s*\()"));
    static const QRegularExpression name(QStringLiteral(R"(^\w+$)"));
    QSet<QString> strings;
    for (auto it = stringVar.globalMatch(code); it.hasNext();)
        strings.insert(it.next().captured(1));
    QSet<QString> rich;
    for (auto it = marked.globalMatch(code); it.hasNext();)
        rich.insert(it.next().captured(1));
    QStringList found;
    for (auto it = made.globalMatch(code); it.hasNext();) {
        const auto m = it.next();
        const qsizetype close = closingParen(code, m.capturedEnd());
        if (close < 0)
            continue;
        const QStringList args = argumentsOf(code.mid(m.capturedEnd(), close - m.capturedEnd()));
        const QString& first = args.first();
        if (args.size() == 1 && name.match(first).hasMatch() && !strings.contains(first))
            continue; // the parent
        if (ownTextByForm(first) || rich.contains(m.captured(1)) || rawLabelMakersLeft().contains(rel))
            continue;
        found << QStringLiteral("src/%1:%2").arg(rel).arg(code.left(m.capturedStart()).count(u'\n') + 1);
    }
    return found;
}

TEST(OutsideTextRules, LabelsAreMadeFromATextNotTheirOwnOnlyByTheHelper)
{
    QStringList found;
    forEachSourceFile([&](const QString& rel, const QString& text) {
        if (rel.endsWith(QLatin1String(".cpp")) && rel != QLatin1String("platform/outside_text.cpp"))
            found << rawLabelMakersIn(rel, text);
    });
    EXPECT_TRUE(found.isEmpty()) << "a label made from a text that may come from outside (use plainLabel):\n"
                                 << found.join(u'\n').toStdString();

    const QString own = QStringLiteral("void f(QWidget* box) {\n  auto* a = new QLabel(box);\n  auto* b = new QLabel(I(QStringLiteral(\"Name\")), box);\n"
                                       "  auto* c = new QLabel(html, box);\n  c->setTextFormat(Qt::RichText);\n  auto* d = plainLabel(name, box);\n}\n");
    EXPECT_EQ(rawLabelMakersIn(QStringLiteral("app/x.cpp"), own), QStringList());
    const char* raw[] = {
        "auto* l = new QLabel(row.title, this);",
        "void f(const QString& text) { auto* l = new QLabel(text); }",
        "auto* l = new QLabel(*o_.subtitle);",
        "auto* l = new QLabel(I(QStringLiteral(\"From {origin}\"), {{QStringLiteral(\"origin\"), origin}}), box);",
    };
    for (const char* code : raw)
        EXPECT_EQ(rawLabelMakersIn(QStringLiteral("app/x.cpp"), QString::fromUtf8(code)).size(), 1) << code;
}

} // namespace
