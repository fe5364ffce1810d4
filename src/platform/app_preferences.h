#pragma once

namespace tallisk {

class PreferenceStore;

// The process's one preference store. Every service reads and writes through it, so two
// in-memory copies of the same file never overwrite each other's keys.
PreferenceStore& appPreferences();
// Replaces the store for the rest of the process (tests pass an in-memory or temporary one);
// null returns to the file in the application-support folder.
void setAppPreferences(PreferenceStore* store);

} // namespace tallisk
