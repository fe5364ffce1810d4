#pragma once

#include <QtCore/QString>

#include <functional>

namespace tallisk {

class DodedovChatArea;
class StateContainer;

// What a conversation's chat area carries besides its rows: the task panel over the list, the
// recap for a returning user and the browser conflict warning. All of it lives with the area.
void mountChatAreaExtras(StateContainer& container, DodedovChatArea* area, const QString& conversationId,
                         std::function<void(const QString& route)> pushRoute);

} // namespace tallisk
