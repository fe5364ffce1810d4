#pragma once

#include "services/mcp/transport/mcp_transport_connection.h"
#include "utils/async/task.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

struct HeadersHelperResult {
    McpHeaders headers; // empty when the helper failed
    std::optional<QString> error;

    bool operator==(const HeadersHelperResult&) const = default;
};

// Runs a remote server's "headersHelper" command line through the system shell and reads the
// JSON object of headers it prints. Never fails: every problem is the result's error text.
class HeadersHelper {
public:
    static constexpr int kTimeoutMs = 10000;

    // env: variables of the server's own config (a plugin's root) the helper is given besides.
    static Task<HeadersHelperResult> run(QString command, QString serverName, QString serverUrl, int timeoutMs = kTimeoutMs,
                                         std::vector<std::pair<QString, QString>> env = {});
};

} // namespace tallisk
