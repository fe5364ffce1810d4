#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace tallisk::test {

struct NodeRun {
    int exitCode = -1; // -1 when node did not start, crashed or timed out
    QByteArray stdoutBytes;
    QByteArray stderrBytes;
    bool timedOut = false;
};

// Runs a CommonJS script with node, where require() finds the project's npm peers. The event
// loop keeps running meanwhile, so the script may talk to loopback servers of the same test.
NodeRun runNodeScript(const QString& scriptText, const QByteArray& stdinBytes = {}, int timeoutMs = 30000);

// Whether node is on PATH and the package (e.g. "ajv", "@supabase/supabase-js") is installed.
bool npmPeerAvailable(const QString& package);

} // namespace tallisk::test
