#pragma once

#include "utils/hooks/hook_prompt.h"

#include <QtWidgets/QFrame>

#include <functional>
#include <optional>

namespace tallisk {

// A question a running command hook asks: who asks, the message, one button per option and
// Skip. The answer is the option's key, or none for Skip.
class HookPromptCard : public QFrame {
    Q_OBJECT
public:
    using Answer = std::function<void(std::optional<QString> key)>;
    HookPromptCard(HookPromptRequest request, Answer onAnswer, QWidget* parent = nullptr);

    // "<hook> is asking", without the "command:" of a command hook.
    static QString headerText(const std::optional<QString>& hookName);
    const HookPromptRequest& request() const { return request_; }

private:
    HookPromptRequest request_;
    Answer onAnswer_;
};

} // namespace tallisk
