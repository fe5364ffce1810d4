#pragma once

#include "utils/json.h"

#include <QtCore/QString>

#include <memory>

namespace tallisk {

struct BrowserAgentPage;

// The user's one-time yes to one clipboard access: that very page record on that document,
// the clipboard as it stood, and for copy and paste the element that had the focus.
struct BrowserClipboardApproval {
    std::shared_ptr<BrowserAgentPage> page;
    qint64 navigationGeneration = 0;
    qint64 sequence = 0;
    qint64 documentGeneration = 0;
    QString action;
    Json description = Json::object();
};

} // namespace tallisk
