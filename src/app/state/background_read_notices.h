#pragma once

namespace tallisk {

// Tells the user of what background reads left out: a folder walk cut at its limits, a
// subagent's transcript with damaged lines. Installed once a process; shown on the UI thread.
void installBackgroundReadNotices();

} // namespace tallisk
