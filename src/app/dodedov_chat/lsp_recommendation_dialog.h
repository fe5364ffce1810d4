#pragma once

#include "plugin_system/lsp_recommendation.h"

#include <QtCore/QPointer>

class QWidget;

namespace tallisk {

class AppDialogRoute;
class StateContainer;

enum class LspResponse { yes, no, never, disable };

// The offer of one language server plugin over the view's window; the route closes with the
// answer as an int (LspResponse), or with nothing when clicked away.
AppDialogRoute* openLspRecommendationDialog(QWidget* view, const LspPluginRecommendation& recommendation);

// Offers the plugin and handles the answer: installs it (and says how that went), or passes the
// refusal to the store. Nothing happens when the view is gone by the time the dialog closes.
Task<void> showLspRecommendationDialog(QPointer<QWidget> view, StateContainer& container, LspPluginRecommendation recommendation);

} // namespace tallisk
