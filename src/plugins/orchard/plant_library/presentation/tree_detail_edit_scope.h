#pragma once

#include <QtCore/QObject>

class QWidget;

namespace tallisk {

// The tree detail page's edit mode, for every card on the page. It is a child of the page;
// a widget finds it through its ancestors.
class TreeDetailEditScope : public QObject {
    Q_OBJECT
public:
    explicit TreeDetailEditScope(QObject* parent) : QObject(parent) {}

    bool editing() const { return editing_; }
    // Tells the dependents only when the flag changes.
    void setEditing(bool editing);

    // The nearest scope above widget, or null.
    static TreeDetailEditScope* find(const QWidget* widget);
    // Its flag; false outside the page.
    static bool of(const QWidget* widget);

Q_SIGNALS:
    void changed(bool editing);

private:
    bool editing_ = false;
};

} // namespace tallisk
