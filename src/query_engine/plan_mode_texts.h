#pragma once

#include <QtCore/QString>

// What the model is told while the conversation is in plan mode.
namespace tallisk {

QString planFileInfo(const QString& path, bool exists, bool optional);
QString buildPlanModeFullInstructions(bool planExists, const QString& path);
QString buildPlanModeSparseInstructions(const QString& path);
QString buildPlanModeReentryInstructions(const QString& path);
QString buildPlanModeExitInstructions(bool planExists, const QString& path);
QString buildPlanModeSubAgentInstructions(bool planExists, const QString& path);

} // namespace tallisk
