/*
 * Builds the about, licence and release-note screens of the settings area from bundled assets and
 * the live update state. The about page makes its widgets anew whenever the update coordinator or
 * the language changes, and its update and link taps run as coroutines in the page's scope_.
 * Assets are read in two styles: readAssetText throws and the licence screens turn the exception
 * into an error view, while readReleaseNotes answers with an empty optional that is shown like an
 * empty list. licenseFileNames feeds the licence rows, and a tap on one lays a LicenseTextView
 * over the list.
 */
#include "app/settings/about_settings_page.h"
#include "utils/shown_failure.h"

#include "app/app_update_dialog.h"
#include "utils/image/image_decode.h"
#include "app/components/app_toast.h"
#include "app/legal_docs.h"
#include "app/settings/settings_group.h"
#include "app/settings/settings_page.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_status.h"
#include "app/settings/settings_typography.h"
#include "app/state/app_update_notice.h"
#include "main.h"
#include "platform/app_assets.h"
#include "platform/outside_text.h"
#include "utils/error.h"
#include "utils/i18n/i18n.h"
#include "utils/open_url.h"
#include "utils/state/state_container.h"

#include <QtCore/QDate>
#include <QtCore/QEvent>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPixmap>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

const QColor kLinkBlue(0x3B, 0x82, 0xF6);
const QColor kGreen(0x22, 0xC5, 0x5E);

// Read as text; throws with the reason when the file cannot be read.
QString readAssetText(const QString& key)
{
    QFile f(appAssetPath(key));
    // Falls back to the asset key when Qt gives no reason, so the caller has text to show. An
    // empty file is no failure: it comes back as an empty string.
    if (!f.open(QIODevice::ReadOnly))
        throw Error(ErrorKind::file, f.errorString().isEmpty() ? key : f.errorString());
    // Bytes that are not valid UTF-8 become replacement characters here; they do not throw.
    return QString::fromUtf8(f.readAll());
}

// Plain text is forced because QLabel otherwise guesses the format, and a string that looks like
// HTML would be rendered as markup. With no parent given, the layout that receives the label sets
// one.
QLabel* roleText(const QString& text, SettingsTextRole role, QWidget* parent = nullptr)
{
    auto* label = plainLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    SettingsTypography::apply(label, role);
    return label;
}

// The application icon, or a green leaf when the asset is missing.
class HeroIcon : public QWidget {
public:
    // The asset is decoded once, here, and paintEvent only draws the result. The budget of 256 a
    // side is four times the 64 the icon takes up, which leaves detail for scaled displays.
    HeroIcon()
    {
        setObjectName(QStringLiteral("aboutIcon"));
        setFixedSize(64, 64);
        pixmap_ = QPixmap::fromImage(decodeAssetImage(appAssetPath(QStringLiteral("assets/icons/app_icon.png")), ImageBudget{QSize(256, 256)}));
    }
    // A failed decode leaves a null pixmap, the same test paintEvent uses to choose the leaf.
    bool showsLeaf() const { return pixmap_.isNull(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 14, 14);
        if (pixmap_.isNull()) {
            p.fillPath(clip, QColor(0xDC, 0xFC, 0xE7));
            // The leaf is centred in the 64 pixel square: 14 + 36 + 14 = 64.
            paintSettingsIcon(p, QRectF(14, 14, 36, 36), SettingsIcon::leaf, kGreen);
            return;
        }
        // Rounds the corners of a square image. The clip must be set before the pixmap is drawn,
        // since it affects later drawing only.
        p.setClipPath(clip);
        p.drawPixmap(rect(), pixmap_);
    }

private:
    QPixmap pixmap_;
};

// A blue text link with a press highlight.
class TextLink : public QLabel {
public:
    TextLink(const QString& text, QColor color, std::function<void()> onTap) : QLabel(text), color_(color), onTap_(std::move(onTap))
    {
        setTextFormat(Qt::PlainText);
        setCursor(Qt::PointingHandCursor);
        setFont(SettingsTypography::font(SettingsTextRole::bodySmall, font()));
        // Sets the resting colour; until a first call the label would have the default text
        // colour.
        paint(false);
    }

protected:
    // The event is not passed on to QLabel, which would ignore it. Accepted here, the press makes
    // this widget the one that receives the release.
    void mousePressEvent(QMouseEvent*) override { paint(true); }
    void mouseReleaseEvent(QMouseEvent*) override
    {
        paint(false);
        if (onTap_) {
            // The callback can lead to this label being destroyed, and onTap_ with it. The copy on
            // the stack keeps the callable alive until it returns, so nothing of this object may
            // be used after the call.
            std::function<void()> tap = onTap_;
            tap();
        }
    }

private:
    void paint(bool pressed)
    {
        QPalette pal = palette();
        // A factor of 140 divides the brightness by 1.4: the blue part of kLinkBlue falls from 246
        // to about 175.
        pal.setColor(QPalette::WindowText, pressed ? color_.darker(140) : color_);
        setPalette(pal);
    }
    QColor color_;
    std::function<void()> onTap_;
};

} // namespace

// Lenient inside the object, strict about the file. {"1.2": ["a", 3], "1.1": "x"} gives 1.2 with
// the single note "a" and 1.1 with no notes: entries that are not strings are dropped, and a value
// that is not an array still keeps its version in the result.
std::optional<std::vector<std::pair<QString, QStringList>>> readReleaseNotes(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    Json doc;
    try {
        // Malformed text makes the parser throw, which ends in the same empty answer as a file
        // that cannot be opened.
        doc = parseJson(f.readAll());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Valid JSON of another shape, such as a top-level array, has no version keys to walk.
    if (!doc.is_object())
        return std::nullopt;
    std::vector<std::pair<QString, QStringList>> out;
    for (const auto& [version, notes] : doc.items()) {
        QStringList lines;
        if (notes.is_array())
            for (const Json& n : notes)
                if (n.is_string())
                    lines << QString::fromStdString(n.get<std::string>());
        out.emplace_back(QString::fromStdString(version), lines);
    }
    return out;
}

// Each name serves twice: as the file under assets/licenses/ and, without ".txt", as the row and
// screen title. A name added here needs an asset of exactly that name, or its screen shows a load
// error. The list is made on the first call and lives until the program ends, so the reference may
// be kept.
const QStringList& licenseFileNames()
{
    static const QStringList kNames{QStringLiteral("BSD-3-Clause-PCRE2.txt"), QStringLiteral("GPL-2.0.txt"),  QStringLiteral("GPL-3.0.txt"),
                                    QStringLiteral("LGPL-3.0.txt"),           QStringLiteral("MIT-ripgrep.txt"), QStringLiteral("UNLICENSE-ripgrep.txt")};
    return kNames;
}

AboutSettingsPage::AboutSettingsPage(StateContainer& container, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("About"))}, parent), container_(container)
{
    setObjectName(QStringLiteral("aboutSettingsPage"));
    setProperty("routeTitle", QStringLiteral("AboutSettingsPage"));
    // The same rebuild serves the scaffold's scheduled passes and the direct call below, which
    // gives the page its first content.
    setRebuild([this] { rebuild(); });
    // The coordinator may be absent; the page then has no update signal to follow and rebuild()
    // treats the state as idle. The connection does not keep the coordinator alive, and Qt drops
    // it when either side is destroyed.
    if (std::shared_ptr<AppUpdateCoordinator> coordinator = container_.read(appUpdateCoordinatorProvider))
        connect(coordinator.get(), &AppUpdateCoordinator::changed, this, [this] { scheduleRebuild(); });
    watchI18n(this, [this] { scheduleRebuild(); });
    rebuild();
}

AboutSettingsPage::~AboutSettingsPage() = default;

QWidget* AboutSettingsPage::hero()
{
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("aboutHero"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 12, 0, 20);
    column->setSpacing(8);
    column->addWidget(new HeroIcon, 0, Qt::AlignHCenter);
    QLabel* name = roleText(QStringLiteral("Tallisk"), SettingsTextRole::titleLarge);
    name->setObjectName(QStringLiteral("aboutName"));
    QFont f = name->font();
    // Set after roleText, because applying the role writes the label's font and would undo a size
    // chosen earlier.
    f.setPixelSize(22);
    name->setFont(f);
    column->addWidget(name, 0, Qt::AlignHCenter);
    QLabel* version = roleText(I(QStringLiteral("Version {version}"), {{QStringLiteral("version"), QString::fromLatin1(appVersion())}}),
                               SettingsTextRole::bodySmall);
    version->setObjectName(QStringLiteral("aboutVersion"));
    column->addWidget(version, 0, Qt::AlignHCenter);
    return box;
}

// The lambda is itself the coroutine, so this and url are read from the closure object and not
// from the coroutine frame. The closure therefore has to last until the coroutine ends.
void AboutSettingsPage::openLink(QUrl url)
{
    scope_.spawn([this, url]() -> Task<void> {
        co_await scope_.enter();
        try {
            co_await openUrlInSystemBrowser(url);
        } catch (const CancelledError&) {
            // Cancellation is not a browser failure, so it travels on without a toast. This
            // handler has to stand before the general one, which would swallow it.
            throw;
        } catch (...) {
            AppToast::error(this, I(QStringLiteral("Could not open the browser. Please try again.")));
        }
    }, "about link");
}

QWidget* AboutSettingsPage::legalFooter()
{
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("aboutLegal"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 20, 0, 8);
    column->setSpacing(6);
    auto* links = new QHBoxLayout;
    links->setSpacing(10);
    // Equal stretches at both ends keep the links centred whatever their width.
    links->addStretch(1);
    for (LegalDoc doc : {LegalDoc::terms, LegalDoc::privacy}) {
        // The divider goes in front of the second title, so it falls between the two. It depends
        // on the order of the list above; a third document would need its own divider rule.
        if (doc == LegalDoc::privacy) {
            auto* divider = new QWidget;
            divider->setFixedSize(1, 12);
            // A plain QWidget paints its palette's window colour only with this set; without it
            // the divider would be invisible.
            divider->setAutoFillBackground(true);
            QPalette pal = divider->palette();
            pal.setColor(QPalette::Window, QColor(0xCB, 0xD5, 0xE1));
            divider->setPalette(pal);
            links->addWidget(divider, 0, Qt::AlignVCenter);
        }
        // A build that names no publisher site has nowhere to send the user: the title is text.
        const QUrl url = legalDocUrl(doc);
        // An empty address leaves a title that does not react to clicks.
        if (url.isEmpty()) {
            QLabel* title = roleText(localizedTitle(doc), SettingsTextRole::bodySmall);
            title->setObjectName(QStringLiteral("aboutLegalTitle"));
            links->addWidget(title);
            continue;
        }
        // The address is captured by value because the loop's variable is gone by the time of a
        // tap.
        links->addWidget(new TextLink(localizedTitle(doc), kLinkBlue, [this, url] { openLink(url); }));
    }
    links->addStretch(1);
    column->addLayout(links);
    QLabel* rights = roleText(I(QStringLiteral("© {year} Tallisk. All rights reserved."),
                                {{QStringLiteral("year"), QString::number(QDate::currentDate().year())}}),
                              SettingsTextRole::bodySmall);
    rights->setObjectName(QStringLiteral("aboutRights"));
    column->addWidget(rights, 0, Qt::AlignHCenter);
    return box;
}

// Reads the coordinator afresh and holds it through a shared pointer of its own, so it does not
// depend on what an earlier rebuild() saw.
Task<void> AboutSettingsPage::check()
{
    co_await scope_.enter();
    std::shared_ptr<AppUpdateCoordinator> coordinator = container_.read(appUpdateCoordinatorProvider);
    Task<void> checking = checkForAppUpdate(this, std::move(coordinator));
    co_await std::move(checking);
}

// Draws the page from the coordinator's current activity. While checking, for example, the row
// reads "Checking…" and has an empty tap handler, so a second check cannot be started from it;
// once the activity is idle again, the next pass puts the handler back.
void AboutSettingsPage::rebuild()
{
    setTitle(I(QStringLiteral("About")));
    std::shared_ptr<AppUpdateCoordinator> coordinator = container_.read(appUpdateCoordinatorProvider);
    const AppUpdateActivity activity = coordinator ? coordinator->activity() : AppUpdateActivity::idle;
    const QString updateTitle = activity == AppUpdateActivity::checking   ? I(QStringLiteral("Checking…"))
                                : activity == AppUpdateActivity::updating ? I(QStringLiteral("Updating…"))
                                                                          : I(QStringLiteral("Check for Updates"));
    auto* group = new SettingsGroup;
    // A new row is made on each pass and updateRow() returns the latest one, so callers should ask
    // again after a rebuild and not keep the pointer.
    updateRow_ = new SettingsNavRow({.title = updateTitle,
                                     .icon = SettingsIcon::update,
                                     .onTap = activity == AppUpdateActivity::idle
                                                  ? std::function<void()>([this] { scope_.spawn([this] { return check(); }, "update check"); })
                                                  : std::function<void()>()});
    updateRow_->setObjectName(QStringLiteral("checkUpdateRow"));
    group->addRow(updateRow_);
    group->addRow(new SettingsNavRow({.title = I(QStringLiteral("What's New")),
                                      .icon = SettingsIcon::newRelease,
                                      .onTap = [] { pushSettingsLocation(QStringLiteral("/settings/whats_new")); }}));
    group->addRow(new SettingsNavRow({.title = I(QStringLiteral("Open Source Licenses")),
                                      .icon = SettingsIcon::gavel,
                                      .onTap = [] { pushSettingsLocation(QStringLiteral("/settings/licenses")); }}));
    // hero() and legalFooter() are also made anew, which decodes the icon again and picks up the
    // current year.
    setChildren({hero(), group, legalFooter()});
}

LicensesPage::LicensesPage(QWidget* parent) : SettingsScaffold({.title = I(QStringLiteral("Open source licenses"))}, parent)
{
    setObjectName(QStringLiteral("licensesPage"));
    setProperty("routeTitle", QStringLiteral("LicensesPage"));
    setRebuild([this] { rebuild(); });
    // The language is the one thing this page watches, since it decides which notices file is
    // read.
    watchI18n(this, [this] { scheduleRebuild(); });
    rebuild();
}

void LicensesPage::rebuild()
{
    setTitle(I(QStringLiteral("Open source licenses")));
    // The notices in the screen's language where they are translated; the licence texts stay as written.
    text_.reset();
    // Both results are cleared first, so a pass that succeeds does not show the error of an
    // earlier one.
    error_.reset();
    // A locale of "de" gives assets/THIRD-PARTY-NOTICES.de.md.
    const QString translated = QStringLiteral("assets/THIRD-PARTY-NOTICES.%1.md").arg(I18n::locale());
    try {
        // The default file stands in only when the translated one does not exist. A translated
        // file that exists but cannot be read ends in the error view.
        text_ = QFileInfo::exists(appAssetPath(translated)) ? readAssetText(translated) : readAssetText(QStringLiteral("assets/THIRD-PARTY-NOTICES.md"));
    } catch (const std::exception&) {
        error_ = shownFailureText(std::current_exception());
    }
    QWidget* notices = nullptr;
    if (error_) {
        notices = new SettingsErrorView(I(QStringLiteral("Could not load: {error}"), {{QStringLiteral("error"), *error_}}));
    } else if (!text_) {
        notices = new SettingsLoadingView;
    } else {
        auto* md = new QLabel;
        md->setObjectName(QStringLiteral("noticesText"));
        md->setTextFormat(Qt::MarkdownText);
        // Compact headings: every level is drawn as a small bold line.
        static const QRegularExpression heading(QStringLiteral("^#{1,3}\\s"), QRegularExpression::MultilineOption);
        // Turns "## MIT" into "#### MIT". Lines that already have four or more marks do not match,
        // because a space must follow the first one to three. The replacement edits in place, so
        // it works on a copy and text_ keeps the file's own text.
        md->setText(QString(*text_).replace(heading, QStringLiteral("#### ")));
        md->setWordWrap(true);
        // With no interaction allowed, links in the notices are drawn but cannot be followed.
        md->setTextInteractionFlags(Qt::NoTextInteraction);
        md->setOpenExternalLinks(false);
        SettingsTypography::apply(md, SettingsTextRole::bodyMedium);
        notices = new SettingsCard(md);
    }
    auto* group = new SettingsGroup;
    for (const QString& file : licenseFileNames()) {
        const QString title = QString(file).remove(QStringLiteral(".txt"));
        // The row keeps its own copy of the file name, and the page becomes the view's parent, so
        // the view is placed in the page's coordinates and is deleted with it.
        auto* row = new SettingsNavRow({.title = title, .icon = SettingsIcon::document, .onTap = [this, file] {
                                            auto* view = new LicenseTextView(file, this);
                                            // The first size has to be given here: the view's
                                            // event filter reacts only to later resizes of the
                                            // page.
                                            view->setGeometry(rect());
                                            view->show();
                                            // Puts the view above the page's existing children,
                                            // which it has to cover.
                                            view->raise();
                                            view->setFocus();
                                        }});
        group->addRow(row);
    }
    auto* gap = new QWidget;
    gap->setFixedHeight(16);
    setChildren({new SettingsSectionLabel(I(QStringLiteral("Third-party components"))), notices, gap,
                 new SettingsSectionLabel(I(QStringLiteral("Full license texts"))), group});
}

LicenseTextView::LicenseTextView(const QString& fileName, QWidget* parent)
    : SettingsScaffold({.title = QString(fileName).remove(QStringLiteral(".txt"))}, parent)
{
    setObjectName(QStringLiteral("licenseTextView"));
    // Hiding takes the view off the screen at once. The deletion waits for the event loop, because
    // leaving may be triggered from an event this view is still handling.
    setLeave([this] {
        hide();
        deleteLater();
    });
    // It lies over the licences screen and follows its size.
    if (parent)
        parent->installEventFilter(this);
    try {
        // The file is read before the label is made, so a failed read leaves no label behind and
        // goes straight to the error view below.
        auto* text = plainLabel(readAssetText(QStringLiteral("assets/licenses/") + fileName));
        text->setObjectName(QStringLiteral("licenseText"));
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        QFont mono(QStringLiteral("monospace"));
        // The hint lets Qt choose another fixed-width font where no family is called "monospace",
        // which keeps the columns of the licence text aligned.
        mono.setStyleHint(QFont::Monospace);
        mono.setPixelSize(12);
        text->setFont(mono);
        setChildren({text});
    } catch (const std::exception&) {
        setBody(new SettingsErrorView(I(QStringLiteral("Could not load: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}})));
    }
}

// Only observes the parent's resize: the base class decides the return value, so the parent still
// gets its event.
bool LicenseTextView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return SettingsScaffold::eventFilter(watched, event);
}

// All content is made here, once; unlike the about and licences pages, this one registers no
// rebuild.
WhatsNewPage::WhatsNewPage(QWidget* parent) : SettingsScaffold({.title = I(QStringLiteral("What's New"))}, parent)
{
    setObjectName(QStringLiteral("whatsNewPage"));
    setProperty("routeTitle", QStringLiteral("WhatsNewPage"));
    const auto notes = readReleaseNotes(appAssetPath(QStringLiteral("assets/release_notes.json")));
    // A missing file, a malformed one and an object without versions all end in the same empty
    // view.
    if (!notes || notes->empty()) {
        setChildren({new SettingsEmptyView(I(QStringLiteral("No release notes yet")))});
        return;
    }
    QList<QWidget*> children{new SettingsSectionLabel(I(QStringLiteral("Version history")))};
    // Marks the first entry only and is cleared at the end of the first turn, so the badge depends
    // on the order of the notes and not on comparing version numbers.
    bool latest = true;
    for (const auto& [version, lines] : *notes) {
        auto* body = new QWidget;
        auto* column = new QVBoxLayout(body);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        auto* header = new QHBoxLayout;
        QLabel* v = roleText(version, SettingsTextRole::titleSmall);
        v->setObjectName(QStringLiteral("versionTitle"));
        header->addWidget(v, 1);
        if (latest) {
            QLabel* badge = roleText(I(QStringLiteral("Latest")), SettingsTextRole::labelSmall);
            badge->setObjectName(QStringLiteral("latestBadge"));
            badge->setStyleSheet(QStringLiteral("color: #16A34A; background: #DCFCE7; border-radius: 8px; padding: 2px 8px;"));
            header->addWidget(badge);
        }
        column->addLayout(header);
        for (const QString& note : lines) {
            auto* line = new QHBoxLayout;
            line->setSpacing(8);
            // The dot sits on the middle of the note's first line.
            auto* dotBox = new QWidget;
            // The dot covers 7 to 13 of the 18 pixel height. Its radius of 3 is half its side,
            // which makes it a circle.
            dotBox->setFixedSize(6, 18);
            auto* dot = new QWidget(dotBox);
            dot->setGeometry(0, 7, 6, 6);
            dot->setStyleSheet(QStringLiteral("background: #22C55E; border-radius: 3px;"));
            // Aligned to the top so that the dot stays beside the first line when a note wraps
            // over several.
            line->addWidget(dotBox, 0, Qt::AlignTop);
            QLabel* text = roleText(I(note), SettingsTextRole::bodyMedium);
            text->setWordWrap(true);
            line->addWidget(text, 1);
            line->setContentsMargins(0, 0, 0, 0);
            column->addLayout(line);
        }
        auto* card = new SettingsCard(body);
        card->setObjectName(QStringLiteral("versionCard"));
        auto* gap = new QWidget;
        gap->setFixedHeight(12);
        children << card << gap;
        latest = false;
    }
    setChildren(children);
}

} // namespace tallisk
