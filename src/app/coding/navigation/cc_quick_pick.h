#pragma once

#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <any>
#include <functional>
#include <optional>

class QLineEdit;
class QTimer;

namespace tallisk {

class CcQuickPickList;
class SpinnerAnimation;

// One row of the quick pick: the label (also what picks its icon and what the filter matches
// first), a dimmer description (the filter's second chance) and what choosing it returns.
struct QuickPickItem {
    QString label;
    std::optional<QString> description;
    std::any value;
};

struct GoToLineResult {
    int line = 1;
    int column = 1;
    bool operator==(const GoToLineResult&) const = default;
};

using QuickPickQuery = std::function<Task<QList<QuickPickItem>>(QString text)>;

struct QuickPickOptions {
    std::optional<QString> emptyHint{};
    // Given: the dialog asks it for the rows of every text (debounced) instead of filtering.
    QuickPickQuery onQuery{};
};

// The list picker of the workspace over context's window; the chosen item's value, none when
// dismissed or when another quick pick is already open.
Task<std::optional<std::any>> showQuickPick(QWidget* context, QList<QuickPickItem> items, QString hint,
                                            QuickPickOptions options = {});
// The line and column typed, none when dismissed.
Task<std::optional<GoToLineResult>> showGoToLineDialog(QWidget* context, int currentLine);
// "42", "42:7", "42,7"; "+5" and "-5" count from currentLine.
std::optional<GoToLineResult> parseGoToLine(const QString& text, int currentLine);

// The full-window layer of both dialogs: a click on it outside the panel, Escape, or a click in
// a web view page closes it with nothing.
class CcQuickInputOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 22;
    static constexpr int kMaxRows = 512;
    static constexpr int kDebounceMs = 150;

    // items and onQuery: a quick pick; goToLine: the go-to-line field alone.
    CcQuickInputOverlay(QWidget* window, QList<QuickPickItem> items, QString hint, QuickPickOptions options,
                        std::optional<int> goToLineCurrent);
    ~CcQuickInputOverlay() override;

    // The quick pick or go-to-line dialog open over window, if any.
    static CcQuickInputOverlay* openIn(QWidget* window);

    QLineEdit* field() const { return field_; }
    QWidget* panel() const { return panel_; }
    // The rows shown: labels, descriptions and highlighted label positions.
    QStringList rowLabels() const;
    QStringList rowDescriptions() const;
    QList<QList<int>> rowHighlights() const;
    int selectedIndex() const { return selected_; }
    bool isLoading() const { return loading_; }
    // The line under the field when nothing matches; empty when it does not show.
    QString emptyText() const;
    CcQuickPickList* list() const { return list_; }
    QWidget* listViewport() const;

    void select(int index, bool reveal = true);
    void commit();
    // Closes with the value (none: dismissed).
    void finish(std::optional<std::any> value);

Q_SIGNALS:
    void finished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct Row {
        QuickPickItem item;
        QList<int> positions;
    };
    friend class CcQuickPickList;

    bool handleKey(QKeyEvent* event);
    void onFieldChanged();
    void refilter(bool force);
    void filterStatic();
    void runQuery();
    void showRows(QList<Row> rows, int selected);
    void relayout();
    void refreshEmpty();

    QList<QuickPickItem> items_;
    QuickPickOptions options_;
    std::optional<int> goToLineCurrent_;
    QWidget* panel_ = nullptr;
    QLineEdit* field_ = nullptr;
    QWidget* spinner_ = nullptr;
    SpinnerAnimation* spinnerAnimation_ = nullptr;
    QWidget* divider_ = nullptr;
    CcQuickPickList* list_ = nullptr;
    QWidget* empty_ = nullptr;
    QTimer* debounce_ = nullptr;
    QList<Row> rows_;
    int selected_ = 0;
    quint64 queryGeneration_ = 0;
    bool loading_ = false;
    bool closed_ = false;
    QPointer<QWidget> previousFocus_; // gets the keys back when the dialog closes
    QString lastValueKey_;
    std::optional<std::any> result_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

public:
    // What the dialog closed with.
    const std::optional<std::any>& result() const { return result_; }
};

} // namespace tallisk
