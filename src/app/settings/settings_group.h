#pragma once

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtWidgets/QWidget>

class QVariantAnimation;
class QVBoxLayout;

namespace tallisk {

// How far a pressed background has faded in: 0 to 1 over 200 ms on press, back on release.
// Each step repaints the widget that owns it.
class SettingsPressFade : public QObject {
    Q_OBJECT
public:
    static constexpr int kDurationMs = 200;

    explicit SettingsPressFade(QWidget* owner);

    void setPressed(bool pressed);
    double level() const { return level_; }
    bool isRunning() const;
    // The pressed colour at the current level.
    QColor color() const;

private:
    QWidget* owner_;
    QVariantAnimation* animation_;
    double level_ = 0;
};

// Rows in one rounded card, each inset 16 px left and right, with thin dividers between them.
// A pressed row gets a darker background and both its dividers run the full width.
class SettingsGroup : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRowInset = 16;
    static constexpr int kDividerInset = 16;

    explicit SettingsGroup(const QList<QWidget*>& rows = {}, QWidget* parent = nullptr);

    void addRow(QWidget* row);
    int rowCount() const { return holders_.size(); }
    QWidget* row(int index) const;

    // Rows report their press through the group that holds them.
    void setPressed(int index, bool pressed);
    const QSet<int>& pressedRows() const { return pressed_; }
    // How far row index's pressed background has faded in.
    double pressLevel(int index) const;
    // The divider under row index: its left and right inset (0 when either neighbour is pressed).
    int dividerInset(int index) const;
    // The group holding widget (it or one of its ancestors is a row of the group), and the row's index.
    static SettingsGroup* groupOf(const QWidget* widget, int* index = nullptr);

    static QColor pressedColor();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QVBoxLayout* layout_;
    QList<QWidget*> holders_;
    QSet<int> pressed_;
    QHash<int, SettingsPressFade*> fades_;
};

} // namespace tallisk
