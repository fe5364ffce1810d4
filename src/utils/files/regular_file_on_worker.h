#pragma once

#include "utils/async/on_worker.h"
#include "utils/files/regular_file.h"

namespace tallisk {

// readRegularFile on the blocking work pool, for a file the user picked or dropped.
inline Task<RegularFileRead> readRegularFileOnWorker(QString path, qint64 maxBytes)
{
    return onWorker<RegularFileRead>([path = std::move(path), maxBytes] { return readRegularFile(path, maxBytes); });
}

} // namespace tallisk
