#pragma once

#include <QtWidgets/QScrollArea>

#include <exception>
#include <functional>

class QLabel;

namespace tallisk {

class AppActionButton;
class StateContainer;

enum class ChatErrorCategory { networkRestriction, missingConfig, unknown };

// Network problems first, then placeholder or missing keys; case-sensitive.
ChatErrorCategory classifyChatError(const QString& errorText);
// The text of a model that cannot be resolved: a mispriced catalog entry is named in the
// user's language with the field it needs; anything else is the error's own text.
QString chatErrorText(const std::exception_ptr& error);
// The error as the missing-configuration and service cards show it.
QString displayedChatError(const QString& errorText);
// The error as the network card shows it: whole, cut after 240 characters.
QString displayedNetworkError(const QString& errorText);

// Shown instead of the chat when the conversation's model cannot be resolved: a card that
// explains the error and offers a retry or the way to the settings.
class ChatErrorBody : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int kMaxCardWidth = 480;

    ChatErrorBody(StateContainer& container, QString errorText, std::function<void()> openSettings, QWidget* parent = nullptr);

    ChatErrorCategory category() const { return category_; }
    QString titleText() const;
    QString contentText() const;
    // The raw reason under the card's sentence, empty when the sentence is the application's own.
    QString detailText() const;
    AppActionButton* actionButton() const { return action_; }
    QWidget* card() const { return card_; }

private:
    void retry();

    StateContainer& container_;
    ChatErrorCategory category_;
    QWidget* card_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* content_ = nullptr;
    QLabel* detail_ = nullptr;
    AppActionButton* action_ = nullptr;
};

} // namespace tallisk
