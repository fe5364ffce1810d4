/*
 * Holds the state that belongs to the whole process: the session and user ids, the current cost
 * record, the project root and the timing checkpoints. Callers reach it through the processstate
 * functions, which all go through ps().
 */
#include "bootstrap/state.h"

#include "bootstrap/session_cost_record.h"

#include <QtCore/QElapsedTimer>

#include <stdexcept>

namespace tallisk {

namespace {
struct ProcessState {
    std::optional<QString> sessionId;
    std::optional<QString> userId;
    std::shared_ptr<SessionCostRecord> currentCost;
    std::optional<QString> projectRoot;
    QList<processstate::ProfileCheckpoint> checkpoints;
    QElapsedTimer sw;
};

ProcessState& ps()
{
    // Built on first use, so it is ready even for code that runs during static initialisation.
    static ProcessState s;
    return s;
}
} // namespace

namespace processstate {

QString sessionId()
{
    // For callers that cannot go on without a session; sessionIdOrNone() is the way to ask without
    // an exception.
    if (!ps().sessionId)
        throw std::logic_error("Not initialized");
    return *ps().sessionId;
}
std::optional<QString> sessionIdOrNone() { return ps().sessionId; }
void setSessionId(const QString& id) { ps().sessionId = id; }
std::optional<QString> userId() { return ps().userId; }
void setUserId(std::optional<QString> id) { ps().userId = std::move(id); }
std::shared_ptr<SessionCostRecord> currentCost() { return ps().currentCost; }
void setCurrentCost(std::shared_ptr<SessionCostRecord> cost) { ps().currentCost = std::move(cost); }

// A record apart from currentCost(), and it is there from the first call, so it comes as a
// reference.
SessionCostRecord& globalCost()
{
    static SessionCostRecord cost;
    return cost;
}

std::optional<QString> projectRoot() { return ps().projectRoot; }
void setProjectRoot(std::optional<QString> root) { ps().projectRoot = std::move(root); }

void profileCheckpoint(const QString& name)
{
    // The first checkpoint starts the clock, so times count from it and not from process start.
    if (!ps().sw.isValid())
        ps().sw.start();
    ps().checkpoints.append({ps().sw.elapsed(), name});
}

QList<ProfileCheckpoint> profileReport() { return ps().checkpoints; }

// Clears the ids, the current cost and the root; the checkpoints, their clock and globalCost()
// carry over.
void resetForTests()
{
    ps().sessionId.reset();
    ps().userId.reset();
    ps().currentCost.reset();
    ps().projectRoot.reset();
}

} // namespace processstate

bool hasSupabase(const QString& url, const QString& publishableKey)
{
    return !url.contains(QLatin1String("your-project")) && !publishableKey.contains(QLatin1String("your-anon"));
}

} // namespace tallisk
