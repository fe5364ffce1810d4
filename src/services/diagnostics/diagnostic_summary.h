#pragma once

#include "services/diagnostics/diagnostic_archive_map.h"
#include "utils/json.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// Findings over the validated journal entries of an archive: pointers to the lines and
// unfinished operations a person should look at, the sessions they concern and why. A pure
// function of its input, never a root-cause verdict; runs on a worker.
class DiagnosticSummary {
public:
    static constexpr int maxFindings = 256;
    static constexpr int maxUnfinished = 128;

    static Json build(const DiagnosticArchiveMap& archive, const std::optional<QString>& userId);
};

} // namespace tallisk
