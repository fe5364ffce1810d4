#pragma once

#include "app/coding/navigation/cc_lsp_symbols.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <optional>

namespace tallisk {

class CcLocationPickerList;

// One place offered by the location picker, with the text of its line (empty when the file or
// the line is not there) and its path relative to the project root.
struct LocationPickItem {
    DefinitionLocation location;
    QString preview;
    QString relativePath;
    bool operator==(const LocationPickItem&) const = default;
};

// None for no items, the only location for one, else the user's choice in a modal list (none
// when dismissed).
Task<std::optional<DefinitionLocation>> showLocationPicker(QWidget* context, QList<LocationPickItem> items, QString title);

// The modal list: a dimming barrier over the window, the list at its top centre.
class CcLocationPickerDialog : public QWidget {
    Q_OBJECT
public:
    CcLocationPickerDialog(QWidget* window, QList<LocationPickItem> items, QString title);

    static CcLocationPickerDialog* openIn(QWidget* window);

    QString headerText() const;
    const QList<LocationPickItem>& items() const { return items_; }
    int selectedIndex() const { return selected_; }
    QWidget* panel() const { return panel_; }
    CcLocationPickerList* list() const { return list_; }
    QWidget* listViewport() const;
    // The row's box in the list's viewport.
    QRect rowRect(int index) const;
    // The lines a row shows: "file:line:column", the relative path and, when there, the preview.
    QStringList rowLines(int index) const;
    int scrollOffset() const;

    void move(int delta);
    void commit();
    void finish(std::optional<DefinitionLocation> location);
    const std::optional<DefinitionLocation>& result() const { return result_; }

Q_SIGNALS:
    void finished();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class CcLocationPickerList;
    void relayout();
    void setSelected(int index);

    QList<LocationPickItem> items_;
    QString title_;
    QWidget* panel_ = nullptr;
    QWidget* header_ = nullptr;
    CcLocationPickerList* list_ = nullptr;
    int selected_ = 0;
    bool closed_ = false;
    QPointer<QWidget> previousFocus_; // gets the keys back when the dialog closes
    std::optional<DefinitionLocation> result_;
};

} // namespace tallisk
