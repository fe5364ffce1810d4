#pragma once

#include "types/command.h"

#include <QtCore/QString>

namespace tallisk {

// The built-in prompt commands; their bodies go to the model as meta messages.
CommandPtr securityReviewCommand();
CommandPtr reviewCommand();
CommandPtr initCommand();
CommandPtr commitCommand();
CommandPtr prCommentsCommand();

} // namespace tallisk
