#pragma once

#include <QtGui/QColor>
#include <QtWidgets/QWidget>

class QPainter;

namespace tallisk {

// The line icons of the settings screens, named by what they mean.
enum class SettingsIcon {
    none,
    headset,
    sliders,
    robot,
    shield,
    document,
    hub,
    webhook,
    devices,
    puzzle,
    palette,
    forum,
    info,
    chevronRight,
    close,
    arrowBack,
    person,
    update,
    newRelease,
    gavel,
    language,
    windowClose,
    storage,
    layers,
    chatBubble,
    refresh,
    trash,
    cloudSync,
    sync,
    textFields,
    formatSize,
    merge,
    tab,
    tree,
    file,
    swap,
    search,
    garden,
    restaurant,
    code,
    briefcase,
    stickyNote,
    contacts,
    globe,
    checkCircle,
    beetle,
    kitchen,
    bottle,
    terminal,
    leaf,
    brokenImage,
};

void paintSettingsIcon(QPainter& p, const QRectF& box, SettingsIcon icon, const QColor& color);
// The icon of a persona's or feature's icon name ("sticky_note_outlined", "restaurant" ...).
SettingsIcon settingsIconForName(const QString& name);

// One icon at a fixed size.
class SettingsIconView : public QWidget {
public:
    SettingsIconView(SettingsIcon icon, int size, QColor color, QWidget* parent = nullptr);
    SettingsIcon icon() const { return icon_; }
    void setColor(const QColor& color);
    // Degrees clockwise about the centre (a chevron pointing down is 90).
    void setRotation(double degrees);
    double rotation() const { return rotation_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    SettingsIcon icon_;
    QColor color_;
    double rotation_ = 0;
};

} // namespace tallisk
