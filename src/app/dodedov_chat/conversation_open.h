#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

#include <functional>

class QWidget;

namespace tallisk {

class StateContainer;

// Whose a listed conversation is, by what is known right now (nothing is waited for).
enum class ConversationOwnership {
    unknown, // the owner or this device's id is still loading, or the owner is not recorded
    own,
    otherOnline,
    otherOffline,
};
ConversationOwnership conversationOwnership(StateContainer& container, const QString& conversationId);

// When the conversation lives on another device that is online now and this device may control
// others, opens the remote session sheet for it over context and answers true.
bool openOnHostIfOnline(QWidget* context, StateContainer& container, const QString& conversationId);

// Opens a conversation of the list: on its online host through the remote sheet; else selects
// it, offering a fork first for another device's conversation of a project bound here, and
// navigates to it. afterOpen (e.g. closing the drawer) runs once it was navigated to.
Task<void> openDodedovConversation(QWidget* context, StateContainer& container, QString conversationId,
                                   std::function<void(const QString& route)> navigate, std::function<void()> afterOpen = {});

// True when the user chose to fork; dismissing answers false.
Task<bool> showConversationForkDialog(QWidget* context);

} // namespace tallisk
