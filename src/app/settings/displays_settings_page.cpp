/*
 * Builds the coding workspace's settings page from the stored UI settings and writes each choice
 * straight back. rebuild() takes one snapshot of the settings, fills the selects, switches and a
 * sample editor from it, and hands the widgets to the scaffold. A changed control goes through
 * updateUi(), which edits the controller's current document. The page watches the settings
 * provider, so a change there schedules another rebuild() with a fresh preview. It keeps no copy
 * of the settings between rebuilds.
 */
#include "app/settings/displays_settings_page.h"

#include "app/components/app_popup_menu.h"
#include "app/components/app_select.h"
#include "app/settings/settings_group.h"
#include "app/settings/settings_rows.h"
#include "app/state/settings_providers.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/editor_font.h"
#include "utils/editor_theme.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"
#include "app/components/shown_texts_language.h"
#include "utils/i18n/i18n_composed.h"

#include <QtCore/QRegularExpression>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QSyntaxHighlighter>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// The sizes on offer are pixels: the preview passes the stored one to setPixelSize().
const int kFontSizes[] = {12, 13, 14, 15, 16, 17, 18, 20, 22, 24};
// The id is what gets stored and the label is what is shown. These labels are names and go
// untranslated; the "none" entry is added in rebuild() because its label goes through I().
const std::pair<const char*, const char*> kSearchEngines[] = {{"bing", "Bing"}, {"google", "Google"}, {"yahoo", "Yahoo!"}, {"duckduckgo", "DuckDuckGo"}};

// The comment and the greeting are read in the screen's language.
const char* const kPreviewSample = R"(// {comment}
import java.util.List;

@Deprecated
public class Greeter {
    private String name = "Tallisk";
    private int answer = 42;

    public void greet() {
        System.out.println("{greeting}");
    }
}
)";

// Colours the token kinds the editor themes colour: comments, strings, numbers, keywords,
// type names and annotations.
class PreviewHighlighter : public QSyntaxHighlighter {
public:
    PreviewHighlighter(QTextDocument* doc, bool dark) : QSyntaxHighlighter(doc), dark_(dark) {}

protected:
    // Qt calls this once per line of text, and no state is carried from one line to the next, so a
    // token that spans lines would not be coloured as one. setFormat() replaces earlier colours on
    // the same characters, which makes the order of the paint() calls the rule for overlaps: the
    // later one wins.
    void highlightBlock(const QString& text) override
    {
        // Colours the whole match, so a string's quotes and an annotation's @ take the colour too.
        const auto paint = [&](const QRegularExpression& re, QColor color) {
            for (auto it = re.globalMatch(text); it.hasNext();) {
                const QRegularExpressionMatch m = it.next();
                setFormat(int(m.capturedStart()), int(m.capturedLength()), color);
            }
        };
        // Static, so the patterns are compiled once and shared, although each rebuild of the page
        // makes a new highlighter.
        static const QRegularExpression keywords(QStringLiteral("\\b(import|public|private|class|void|int|new|return)\\b"));
        static const QRegularExpression types(QStringLiteral("\\b[A-Z][A-Za-z0-9_]*\\b"));
        static const QRegularExpression numbers(QStringLiteral("\\b\\d+\\b"));
        static const QRegularExpression strings(QStringLiteral("\"[^\"]*\""));
        static const QRegularExpression annotations(QStringLiteral("@\\w+"));
        static const QRegularExpression comments(QStringLiteral("//.*$"));
        // Types go first because their pattern also hits capitalised words elsewhere. In
        // @Deprecated it paints the word, then the annotation pattern repaints it together with
        // the @; in "Tallisk" the string pattern does the same.
        paint(types, dark_ ? QColor(0x4E, 0xC9, 0xB0) : QColor(0x26, 0x7F, 0x99));
        paint(keywords, dark_ ? QColor(0x56, 0x9C, 0xD6) : QColor(0x00, 0x00, 0xFF));
        paint(numbers, dark_ ? QColor(0xB5, 0xCE, 0xA8) : QColor(0x09, 0x86, 0x58));
        paint(annotations, dark_ ? QColor(0xDC, 0xDC, 0xAA) : QColor(0x79, 0x5E, 0x26));
        paint(strings, dark_ ? QColor(0xCE, 0x91, 0x78) : QColor(0xA3, 0x15, 0x15));
        // Comments go last so that nothing inside them keeps another colour: in "// A small
        // sample" the lone A has already matched as a type name.
        paint(comments, dark_ ? QColor(0x6A, 0x99, 0x55) : QColor(0x00, 0x80, 0x00));
    }

private:
    bool dark_;
};

// The faint rounded border drawn over the preview's text.
class PreviewBorder : public QWidget {
public:
    // This is a widget of its own because a child widget covers whatever its parent paints, so a
    // border painted by the frame itself would vanish under the editor.
    explicit PreviewBorder(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor divider = palette().color(QPalette::Mid);
        divider.setAlphaF(0.4);
        p.setPen(QPen(divider, 1));
        p.setBrush(Qt::NoBrush);
        // The half-pixel inset centres the 1 px pen on the outermost pixels. At a height of 300
        // the line runs from 0.5 to 299.5; without the inset half of it would fall outside the
        // widget and be cut off.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    }
};

// The 300 px preview with rounded corners and a faint border drawn over the text.
class EditorPreviewFrame : public QWidget {
public:
    // Reads ui only while constructing and keeps no reference to it, so a changed setting shows up
    // through a new frame, not through an update of this one.
    explicit EditorPreviewFrame(const UiSettings& ui, QWidget* parent = nullptr) : QWidget(parent)
    {
        setObjectName(QStringLiteral("editorPreview"));
        setFixedHeight(300);
        // Lightness runs from 0 to 255, so a window colour in the lower half counts as a dark
        // application.
        const bool darkApp = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
        const ResolvedEditorTheme resolved = resolveEditorTheme(ui.editorTheme, darkApp);
        // Starts from the first catalogue entry, which stays in use when no entry has the resolved
        // id. value(0) also copes with an empty catalogue by giving a default-constructed theme.
        EditorThemeSpec theme = editorThemeCatalog().value(0);
        for (const EditorThemeSpec& s : editorThemeCatalog())
            if (s.id == resolved.themeId)
                theme = s;
        background_ = theme.background;
        auto* box = new QVBoxLayout(this);
        // Leaves one pixel free on each side, where the frame's own background shows beneath the
        // border line.
        box->setContentsMargins(1, 1, 1, 1);
        editor_ = new QPlainTextEdit(this);
        // Code, in every language: screen-text checks read its comment and greeting only.
        editor_->setProperty("codeSample", true);
        editor_->setObjectName(QStringLiteral("editorPreviewText"));
        editor_->setReadOnly(true);
        editor_->setFrameShape(QFrame::NoFrame);
        // The sample is only to be looked at. Without text interaction, focus and mouse events it
        // shows no caret or selection, stays out of the tab order and lets clicks and the wheel
        // reach the widgets behind it.
        editor_->setTextInteractionFlags(Qt::NoTextInteraction);
        editor_->setFocusPolicy(Qt::NoFocus);
        editor_->setAttribute(Qt::WA_TransparentForMouseEvents);
        editor_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        editor_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        QFont f;
        // The families are tried in order, and the monospace hint steers Qt's substitute if none
        // of them is installed.
        f.setFamilies(families(resolveEditorFontFamily(ui.editorFontFamily)));
        f.setStyleHint(QFont::Monospace);
        f.setPixelSize(int(ui.editorFontSize));
        editor_->setFont(f);
        QPalette pal = editor_->palette();
        pal.setColor(QPalette::Base, theme.background);
        pal.setColor(QPalette::Text, theme.foreground);
        editor_->setPalette(pal);
        // Both placeholders are filled inside the callable, so each run looks the two texts up in
        // the language current at that time.
        setShownPlainText(editor_, IComposed([]() -> QString {
                              return QString::fromUtf8(kPreviewSample)
                                  .replace(QStringLiteral("{comment}"), I(QStringLiteral("A small sample to preview the editor theme")))
                                  .replace(QStringLiteral("{greeting}"), I(QStringLiteral("Hello, World!")));
                          }));
        editor_->document()->setDocumentMargin(12);
        // The document becomes the highlighter's parent and deletes it, so no pointer needs to be
        // kept.
        new PreviewHighlighter(editor_->document(), theme.dark);
        box->addWidget(editor_);
        // Taken from the entry really used: after the fallback above this is the first entry's id,
        // not the one asked for.
        themeId_ = theme.id;
        border_ = new PreviewBorder(this);
    }
    QString themeId() const { return themeId_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        p.fillPath(path, background_);
    }
    // The border is not in the layout, so it has to be given its size here, and raised to stay
    // above the editor.
    void resizeEvent(QResizeEvent*) override
    {
        border_->setGeometry(rect());
        border_->raise();
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 12, 12);
        // The rounded fill in paintEvent() cannot clip the editor, which is a child with square
        // corners; the mask can. A mask has no partly covered pixels, so the antialiased border
        // drawn along its edge softens the look.
        setMask(QRegion(path.toFillPolygon().toPolygon()));
    }

private:
    // Splits a comma-separated font stack: "Cascadia Code, Consolas,,monospace" gives three names,
    // with the empty part dropped and the space before Consolas trimmed.
    static QStringList families(const QString& stack)
    {
        QStringList out;
        for (QString name : stack.split(QLatin1Char(','), Qt::SkipEmptyParts))
            out << name.trimmed();
        return out;
    }

    QPlainTextEdit* editor_;
    QWidget* border_;
    QColor background_;
    QString themeId_;
};

// Gives the page's selects their common look. The key becomes the object name, by which the select
// can be found in the widget tree.
AppSelect* settingsSelect(QVariant value, QList<AppSelectOption> options, int width, QString placeholder, const char* key)
{
    AppSelect::Options o;
    o.value = std::move(value);
    o.options = std::move(options);
    o.width = width;
    o.placeholder = std::move(placeholder);
    o.menuAlignment = AppSelectMenuAlignment::right;
    auto* select = new AppSelect(AppSelect::asSettingsRow(o));
    select->setObjectName(QString::fromLatin1(key));
    return select;
}

} // namespace

// The watchers are set up before the first rebuild(), and that one is called directly so the page
// has its content when the constructor returns. Later changes go through scheduleRebuild(). The
// container is held by reference and must outlive the page.
DisplaysSettingsPage::DisplaysSettingsPage(StateContainer& container, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("Workspace Settings"))}, parent), container_(container)
{
    setObjectName(QStringLiteral("displaysSettingsPage"));
    setProperty("routeTitle", QStringLiteral("DisplaysSettingsPage"));
    setRebuild([this] { rebuild(); });
    container_.watch(userSettingsProvider, this, [this] { scheduleRebuild(); });
    watchI18n(this, [this] { scheduleRebuild(); });
    rebuild();
}

// The change is applied to the document the controller passes in, not to the snapshot the page was
// built from. Fields the change does not touch therefore keep their current values. It is captured
// by copy, so it does not depend on the control that started it.
void DisplaysSettingsPage::updateUi(std::function<void(UiSettings&)> change)
{
    container_.read(userSettingsControllerProvider)->update([change](const UserSettings& current) -> std::optional<UserSettings> {
        UserSettings out = current;
        change(out.ui);
        return out;
    });
}

void DisplaysSettingsPage::rebuild()
{
    setTitle(I(QStringLiteral("Workspace Settings")));
    const std::optional<UserSettings>& doc = container_.read(userSettingsProvider).value();
    // Without a loaded document the page shows the defaults of UiSettings.
    const UiSettings ui = doc ? doc->ui : UiSettings{};

    // Wires a select whose setting is a string. An invalid variant carries no choice and is
    // ignored; otherwise toString() would store an empty string.
    const auto onText = [this](AppSelect* select, std::function<void(UiSettings&, const QString&)> set) {
        connect(select, &AppSelect::changed, this, [this, set](const QVariant& v) {
            if (v.isValid())
                updateUi([set, text = v.toString()](UiSettings& u) { set(u, text); });
        });
    };
    // The label comes in as the English source text and is translated here, so callers must pass
    // it untranslated.
    const auto toggle = [this](SettingsIcon icon, const char* label, bool value, std::function<void(UiSettings&, bool)> set, const char* key) {
        return new AppSettingToggleRow({.icon = icon,
                                        .label = I(QString::fromUtf8(label)),
                                        .value = value,
                                        .onChanged = [this, set](bool on) { updateUi([set, on](UiSettings& u) { set(u, on); }); },
                                        .switchKey = QString::fromLatin1(key)});
    };

    QList<AppSelectOption> themes{{QStringLiteral("system"), I(QStringLiteral("System"))}};
    bool first = true;
    for (const EditorThemeSpec& t : editorThemeCatalog()) {
        // The flag is true just for the first catalogue theme, the one that directly follows the
        // System entry.
        themes << AppSelectOption{t.id, t.label, {}, first};
        first = false;
    }
    AppSelect* theme = settingsSelect(ui.editorTheme, themes, 180, I(QStringLiteral("System")), "editorThemeSelect");
    onText(theme, [](UiSettings& u, const QString& v) { u.editorTheme = v; });

    QList<AppSelectOption> fonts;
    for (const EditorFontOption& f : editorFontCatalog())
        fonts << AppSelectOption{f.id, f.label};
    // The font setting is optional; while it is unset the select shows "cascadia-code", but
    // nothing is stored until the user chooses.
    AppSelect* font = settingsSelect(ui.editorFontFamily.value_or(QStringLiteral("cascadia-code")), fonts, 180, QStringLiteral("Cascadia Code"),
                                     "editorFontSelect");
    onText(font, [](UiSettings& u, const QString& v) { u.editorFontFamily = v; });

    QList<AppSelectOption> sizes;
    for (int s : kFontSizes)
        sizes << AppSelectOption{s, QString::number(s)};
    // The cast makes the value an int variant like the options' values. The placeholder carries
    // the stored size as well, which matters for a size such as 19 that is not among the choices.
    AppSelect* size = settingsSelect(int(ui.editorFontSize), sizes, 100, QString::number(ui.editorFontSize), "editorFontSizeSelect");
    // Connected by hand because onText() would hand over a string, while this setting is a number.
    connect(size, &AppSelect::changed, this, [this](const QVariant& v) {
        if (v.isValid())
            updateUi([n = v.toInt()](UiSettings& u) { u.editorFontSize = n; });
    });

    auto* editor = new SettingsGroup;
    editor->addRow(new AppSettingRow({.icon = SettingsIcon::palette, .label = I(QStringLiteral("Color Theme")), .child = theme}));
    editor->addRow(new AppSettingRow({.icon = SettingsIcon::textFields, .label = I(QStringLiteral("Font Family")), .child = font}));
    editor->addRow(new AppSettingRow({.icon = SettingsIcon::formatSize, .label = I(QStringLiteral("Font Size")), .child = size}));
    editor->addRow(toggle(SettingsIcon::merge, "Font Ligatures", ui.editorFontLigatures, [](UiSettings& u, bool v) { u.editorFontLigatures = v; },
                          "ligaturesSwitch"));
    editor->addRow(toggle(SettingsIcon::tab, "Enable Preview", ui.editorEnablePreview, [](UiSettings& u, bool v) { u.editorEnablePreview = v; },
                          "previewSwitch"));

    AppSelect* path = settingsSelect(ui.breadcrumbsFilePath,
                                     {{QStringLiteral("on"), I(QStringLiteral("Full path"))}, {QStringLiteral("last"), I(QStringLiteral("Last part only"))},
                                      {QStringLiteral("off"), I(QStringLiteral("Off"))}},
                                     160, QString(), "breadcrumbsFilePathSelect");
    onText(path, [](UiSettings& u, const QString& v) { u.breadcrumbsFilePath = v; });
    auto* crumbs = new SettingsGroup;
    crumbs->addRow(toggle(SettingsIcon::chevronRight, "Enable/disable navigation breadcrumbs", ui.breadcrumbsEnabled,
                          [](UiSettings& u, bool v) { u.breadcrumbsEnabled = v; }, "breadcrumbsEnabledSwitch"));
    crumbs->addRow(new AppSettingRow({.icon = SettingsIcon::tree, .label = I(QStringLiteral("File Path")), .child = path}));
    crumbs->addRow(toggle(SettingsIcon::file, "Icons", ui.breadcrumbsIcons, [](UiSettings& u, bool v) { u.breadcrumbsIcons = v; },
                          "breadcrumbsIconsSwitch"));
    crumbs->addRow(toggle(SettingsIcon::swap, "Show Editor Type", ui.breadcrumbsShowEditorType,
                          [](UiSettings& u, bool v) { u.breadcrumbsShowEditorType = v; }, "breadcrumbsEditorTypeSwitch"));

    QList<AppSelectOption> engines{{QStringLiteral("none"), I(QStringLiteral("None"))}};
    for (const auto& [id, label] : kSearchEngines)
        engines << AppSelectOption{QString::fromLatin1(id), QString::fromLatin1(label)};
    AppSelect* engine = settingsSelect(ui.browserSearchEngine, engines, 160, QString(), "searchEngineSelect");
    onText(engine, [](UiSettings& u, const QString& v) { u.browserSearchEngine = v; });
    auto* browser = new SettingsGroup;
    browser->addRow(new AppSettingRow({.icon = SettingsIcon::search, .label = I(QStringLiteral("Search Engine")), .child = engine}));
    browser->addRow(toggle(SettingsIcon::sync, "Auto Reload on File Change", ui.browserAutoReloadOnFileChange,
                           [](UiSettings& u, bool v) { u.browserAutoReloadOnFileChange = v; }, "autoReloadSwitch"));

    // Makes a new spacer on each call, since a widget can have only one place in a layout.
    const auto gap = [] {
        auto* w = new QWidget;
        w->setFixedHeight(12);
        return w;
    };
    // Uses the same snapshot as the controls below it, so the preview and the selects agree.
    auto* preview = new EditorPreviewFrame(ui);
    setChildren({new SettingsSectionLabel(I(QStringLiteral("Text Editor"))), preview, gap(), editor, gap(),
                 new SettingsSectionLabel(I(QStringLiteral("Breadcrumb Navigation"))), crumbs, gap(),
                 new SettingsSectionLabel(I(QStringLiteral("Integrated Browser"))), browser});
}

} // namespace tallisk
