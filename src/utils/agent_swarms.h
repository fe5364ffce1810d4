#pragma once

namespace tallisk {

// The "agent_swarms" feature flag.
bool isAgentSwarmsEnabled();

} // namespace tallisk
