/*
 * Declares functions that each return prompt text; personas.cpp picks and orders them per persona.
 * Only the introduction takes an argument, the persona's id, such as "general" or "dev".
 */
#pragma once

#include <QtCore/QString>

// The fixed prompt sections of the personas.
namespace tallisk::persona_sections {

QString introduction(const QString& persona);
QString system();
QString doingTasksGeneral();
QString doingTasksCooking();
QString doingTasksOrchard();
QString doingTasksEngineering();
QString doingTasksOffice();
QString orchardMemoryExclusions();
QString executingActionsWithCare();
QString usingYourTools();
QString toneAndStyle();
QString communicatingWithTheUser();
QString orchardSkills();
QString stateStaleness();

} // namespace tallisk::persona_sections
