#pragma once

#include "app/chat_session/chat_state.h" // textForResubmit

#include "types/message.h"
#include "utils/files/file_history.h"

#include <QtWidgets/QFrame>

#include <functional>
#include <memory>
#include <optional>

class QVBoxLayout;

namespace tallisk {

class StateContainer;

struct PendingRewind {
    QString conversationId;
    std::shared_ptr<const UserMessage> target;
};

enum class RewindOption { both, conversation, code };

// The first line of the resubmit text, cut after 60 characters; "(empty)" when there is none.
QString rewindPreview(const UserMessage& message);

// Asks whether to rewind the conversation, its code or both to just before one of the user's
// messages, and runs the rewind through the conversation's controller.
class RewindCard : public QFrame {
    Q_OBJECT
public:
    // onClosed runs after Cancel and after a rewind that succeeded; the chat area then clears
    // the conversation's pending rewind.
    RewindCard(StateContainer& container, PendingRewind pending, std::function<void()> onClosed, QWidget* parent = nullptr);
    ~RewindCard() override;

    bool isChecking() const { return checking_; }
    bool isRestoring() const { return restoring_; }
    bool canRestoreCode() const;
    RewindOption effectiveOption() const;
    RewindOption selectedOption() const { return selected_; }
    void selectOption(RewindOption option);

    void restore();
    void dismiss();

private:
    void rebuild();

    StateContainer& container_;
    PendingRewind pending_;
    std::function<void()> onClosed_;
    RewindOption selected_ = RewindOption::both;
    std::optional<DiffStats> stats_;
    bool checking_ = true;
    bool restoring_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    QWidget* content_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
};

} // namespace tallisk
