#pragma once

#include "utils/suggestions/command_suggestions.h"

#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPropertyAnimation;
class QScrollArea;
class QVBoxLayout;

namespace tallisk {

// The rows of slash suggestions above the composer's input, or one hint line instead.
class SlashCommandPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 44;
    static constexpr int kMaxNameWidth = 160;

    explicit SlashCommandPanel(QWidget* parent = nullptr);

    void setContent(const QList<SlashCommandSuggestion>& suggestions, int selectedIndex, const std::optional<QString>& hint);
    std::function<void(int index)> onSelect;

    // What the panel shows, for its host and tests.
    QStringList rowNames() const;
    int selectedIndex() const { return selected_; }
    QString hintShown() const;
    int nameColumnWidth() const { return nameWidth_; }
    int scrollTarget() const { return scrollTarget_; }

private:
    void rebuild();
    void scrollToSelected();

    QList<SlashCommandSuggestion> suggestions_;
    std::optional<QString> hint_;
    int selected_ = -1;
    int nameWidth_ = 0;
    int scrollTarget_ = 0;
    QScrollArea* scroll_;
    QWidget* rows_;
    QVBoxLayout* rowsLayout_;
    QLabel* hintLabel_;
    QPropertyAnimation* animation_;
};

} // namespace tallisk
