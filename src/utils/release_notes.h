#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tallisk {

class PreferenceStore;

inline constexpr const char* kAppVersion = "1.1.11241544";

// Negative, 0 or positive by the first three dotted parts (a missing part is 0); throws
// std::invalid_argument for a part that is not a decimal number.
int compareAppVersions(const QString& a, const QString& b);

// The notes of the release-notes asset newer than the last version the user saw; marks this
// version as seen first. Any failure gives no notes.
Task<QStringList> checkForReleaseNotes(PreferenceStore* prefs = nullptr, QString assetPath = {});

} // namespace tallisk
