#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

struct SessionCostRecord;

// What belongs to the conversation session this process currently works on, plus the
// start-up profile. One value each for the whole process; empty until set.
namespace processstate {

// Throws std::logic_error "Not initialized" until setup made a session current.
QString sessionId();
std::optional<QString> sessionIdOrNone();
void setSessionId(const QString& id);

std::optional<QString> userId();
void setUserId(std::optional<QString> id);

// Shared with the conversation's scope: a conversation released while it is still current
// keeps its totals until the next setup has saved them.
std::shared_ptr<SessionCostRecord> currentCost();
void setCurrentCost(std::shared_ptr<SessionCostRecord> cost);
// For auxiliary model calls that belong to no session.
SessionCostRecord& globalCost();

std::optional<QString> projectRoot();
void setProjectRoot(std::optional<QString> root);

struct ProfileCheckpoint {
    qint64 elapsedMs = 0;
    QString name;
    bool operator==(const ProfileCheckpoint&) const = default;
};
// The first checkpoint starts the clock, so it lies at 0 ms.
void profileCheckpoint(const QString& name);
QList<ProfileCheckpoint> profileReport();

void resetForTests();

} // namespace processstate

// False while the configured backend still holds the template's placeholder URL or key.
bool hasSupabase(const QString& url, const QString& publishableKey);

} // namespace tallisk
