#pragma once

#include "plugins/orchard/pest_control/types/pest_records.h"
#include "utils/async/task.h"

#include <QtWidgets/QWidget>

#include <memory>
#include <optional>

class QScrollArea;

namespace tallisk {

class PestSheet;
class StateContainer;
template <typename T>
class Watched;
template <typename T>
struct AsyncValue;
template <typename T>
class Notifier;

// The pest dictionary as a searchable grid, grouped by kind; a tapped pest closes the sheet.
class PestPickerSheet : public QWidget {
    Q_OBJECT
public:
    PestPickerSheet(StateContainer& container, std::function<void(PestEntity)> onPick, QWidget* parent = nullptr);
    ~PestPickerSheet() override;

    // The tapped pest, or none when the sheet is dismissed.
    using QWidget::show;
    static Task<std::optional<PestEntity>> show(QWidget* context, StateContainer& container);

    void setSearchText(const QString& text);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void follow();
    void rebuild();

    StateContainer& container_;
    std::function<void(PestEntity)> onPick_;
    QString search_;
    QScrollArea* results_ = nullptr;
    std::unique_ptr<Watched<Notifier<AsyncValue<QList<PestEntity>>>>> watch_;
    int builtColumns_ = 0;
};

} // namespace tallisk
