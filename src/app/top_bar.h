#pragma once

#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <optional>

class QLabel;
class QPushButton;

namespace tallisk {

class StateContainer;

// The 56-pixel bar above a chat: the sidebar's menu button, the title and the account menu.
class ChatTopBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 56;
    static constexpr int kTitleMaxWidth = 360;

    // Without a title the bar shows the current AI conversation's.
    explicit ChatTopBar(StateContainer& container, std::optional<QString> title = std::nullopt, QWidget* parent = nullptr);

    // The shown title; empty when none.
    QString titleText() const;
    bool menuButtonShown() const;

Q_SIGNALS:
    // Under 600 pixels the sidebar lives in the page's drawer.
    void openDrawerRequested();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    StateContainer& container_;
    std::optional<QString> title_;
    QPushButton* menu_ = nullptr;
    QLabel* titleLabel_ = nullptr;
};

// The conversation title the bar shows for an id: "New conversation" for the empty id, the
// trimmed title of a listed conversation, else nothing.
QString conversationTitleFor(StateContainer& container, const QString& conversationId);

} // namespace tallisk
