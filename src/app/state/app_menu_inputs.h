#pragma once

#include <QtCore/QObject>

namespace tallisk {

class StateContainer;

// Keeps the menu's context keys and its recent conversations in step with the account:
// sign-in, the selected conversation, the settings and the conversation list. The watches end
// with context.
void installAppMenuInputs(StateContainer& container, QObject* context);

} // namespace tallisk
