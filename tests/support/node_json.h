#pragma once

#include "tests/support/npm_peer.h"
#include "utils/json.h"

#include <gtest/gtest.h>

namespace tallisk::test {

// Runs a node script that reads one JSON value on stdin and prints one JSON value: the
// form the peer tables (one node run per table) use.
inline Json runNodeJson(const QString& script, const Json& input, int timeoutMs = 60000)
{
    const NodeRun run = runNodeScript(script, toJsonBytes(input), timeoutMs);
    if (run.exitCode != 0) {
        ADD_FAILURE() << "node failed: " << run.stderrBytes.toStdString();
        return Json();
    }
    return parseJson(run.stdoutBytes);
}

} // namespace tallisk::test
