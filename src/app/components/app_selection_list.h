/*
 * Declares a list for picking one value and the row widget it builds for each option; a row
 * reports a tap without a value, and the list adds the option's value in selected().
 */
#pragma once

#include <QtCore/QVariant>
#include <QtGui/QIcon>
#include <QtWidgets/QScrollArea>

#include <optional>

namespace tallisk {

struct AppSelectionOption {
    QVariant value{};
    QString label{};
    QIcon icon{};
    std::optional<QString> detail{};
};

class AppSelectionRow;

// Always-visible single-choice rows; the current choice carries a green check.
class AppSelectionList : public QScrollArea {
    Q_OBJECT
public:
    struct Options {
        QList<AppSelectionOption> options{};
        // Compared with the value of each option; when nothing matches, no row is checked.
        QVariant selectedValue{};
        // When false, the rows ignore clicks and draw their label and icon muted.
        bool enabled = true;
        QString emptyText{};
    };
    explicit AppSelectionList(Options options, QWidget* parent = nullptr);
    void setSelectedValue(const QVariant& value);
    // setSelectedValue() replaces these widgets, so fetch the list again after calling it.
    QList<AppSelectionRow*> rows() const { return rows_; }

Q_SIGNALS:
    void selected(const QVariant& value);

private:
    void rebuild();
    Options o_;
    QList<AppSelectionRow*> rows_;
};

class AppSelectionRow : public QWidget {
    Q_OBJECT
public:
    AppSelectionRow(const AppSelectionOption& option, bool selected, bool tappable, QWidget* parent = nullptr);
    bool isSelected() const { return selected_; }
    bool isTappable() const { return tappable_; }
    bool isHovered() const { return hovered_; }
    QColor backgroundColor() const;
    QColor textColor() const;

Q_SIGNALS:
    void tapped();

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    AppSelectionOption option_;
    bool selected_, tappable_;
    bool hovered_ = false;
};

} // namespace tallisk
