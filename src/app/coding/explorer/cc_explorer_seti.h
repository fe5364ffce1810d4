#pragma once

#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtWidgets/QWidget>

#include <optional>

class QIcon;
class QPainter;
class QPixmap;
class QRectF;

namespace tallisk {

// A file-type glyph of the "seti" icon font and its colour (none: the widget's default). label
// is the one or two letters the drawn stand-in shows when the font is missing (empty: none).
struct SetiIconDef {
    QChar glyph;
    std::optional<QColor> color;
    QString label;
    bool operator==(const SetiIconDef&) const = default;

    static SetiIconDef defaultFile();
    static SetiIconDef folder();
};

// Maps file names to glyphs: whole names first, then the last extension, then compound
// suffixes ("js.map"), else the default file icon.
class SetiIconRegistry {
public:
    // Creates the instance on the first call; loads the font when the build ships it.
    static void init();
    static const SetiIconRegistry* instance();

    SetiIconDef iconForFile(const QString& name) const;
    static QString fontFamily();
    // Whether the "seti" font asset was loaded; without it icons are drawn as vector shapes.
    static bool fontLoaded();

private:
    SetiIconRegistry();
};

// The folder icon for a folder; a file's icon, or the default one without a registry (before
// init).
SetiIconDef setiIconFor(const QString& name, bool isDirectory);
SetiIconDef setiIconFor(const QString& name, bool isDirectory, const SetiIconRegistry* registry);

// The colour an icon is drawn in: its own, else the default glyph colour.
QColor setiIconColor(const SetiIconDef& def);

// Paints def into box: the font's glyph when the font is loaded, else a folder or a page with
// a folded corner and the def's label. dpr snaps the shapes to device pixels.
void paintSetiIcon(QPainter& painter, const QRectF& box, const SetiIconDef& def, qreal dpr);

// The icon as a size x size (logical) pixmap at device pixel ratio dpr, and as an icon with
// pixmaps for ratios 1 and 2, for tab bars and item views.
QPixmap setiIconPixmap(const SetiIconDef& def, int size, qreal dpr);
QIcon setiIcon(const SetiIconDef& def, int size);

// Draws one glyph centred in a size x size box.
class SetiIconWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDefaultSize = 14;
    explicit SetiIconWidget(SetiIconDef def, int size = kDefaultSize, QWidget* parent = nullptr);

    const SetiIconDef& definition() const noexcept { return def_; }
    void setDefinition(SetiIconDef def);
    QColor drawnColor() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SetiIconDef def_;
    int size_;
};

} // namespace tallisk
