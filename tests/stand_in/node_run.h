#pragma once

// Runs a node script against the npm peers of tools/npm: the script reads one JSON value on
// stdin and prints one JSON value. A stand-in until the shared peer runner lands.

#include "utils/json.h"

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

#include <gtest/gtest.h>

namespace tallisk::test {

inline Json runNodeScript(const QString& script, const Json& input)
{
    QProcess node;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("NODE_PATH", QStringLiteral(TALLISK_NPM_DIR) + "/node_modules");
    node.setProcessEnvironment(env);
    node.start("node", {"-e", script});
    if (!node.waitForStarted(10000)) {
        ADD_FAILURE() << "node did not start";
        return Json();
    }
    node.write(toJsonBytes(input));
    node.closeWriteChannel();
    node.waitForFinished(60000);
    const QByteArray out = node.readAllStandardOutput();
    if (node.exitCode() != 0) {
        ADD_FAILURE() << "node failed: " << node.readAllStandardError().toStdString();
        return Json();
    }
    return parseJson(out);
}

} // namespace tallisk::test
