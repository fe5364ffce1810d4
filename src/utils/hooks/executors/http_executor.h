#pragma once

#include "utils/hooks/executors/hook_executor.h"
#include "utils/hooks/hook_event.h"

#include <QtCore/QList>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <functional>
#include <utility>

namespace tallisk {

class HttpHookConfig;

// Posts the hook input to a configured URL and reads the answer like a command hook's JSON.
class HttpHookExecutor final : public HookExecutor {
public:
    static constexpr int kDefaultTimeoutSeconds = 600;

    // The environment variable names that the user's own settings allow in the headers of HTTP
    // hooks to one endpoint, for one session.
    using UserAllowedEnvVars = std::function<QSet<QString>(const QString& sessionId, const QString& url)>;

    // Without a function: the allowedEnvVars of the HTTP hooks to that endpoint in the session's
    // settings layer (user, project, local and managed settings).
    explicit HttpHookExecutor(UserAllowedEnvVars userAllowed = {});

    Task<HookExecutionResult> run(HookConfigPtr config, HookInputPtr input, std::optional<int> index,
                                  HookPromptRequester requestPrompt, std::optional<AbortSignal> signal) const override;

    // The names whose values may go into this config's headers: its own allowedEnvVars when the
    // user's or an administrator's settings declared it; for a hook of a plugin, skill or agent
    // definition only those of its names that the user's own settings allow too, in a hook to
    // the same endpoint.
    QSet<QString> allowedEnvVarsFor(const HttpHookConfig& config, const QString& sessionId) const;

private:
    UserAllowedEnvVars userAllowed_;
};

// Whether two hook URLs reach the same endpoint: scheme, host, port and path (query and fragment
// aside); texts that are not URLs only when equal.
bool sameHookEndpoint(const QString& a, const QString& b);
// Host and path of a URL ("http:" follows in the hook name); an unparsable URL as it is.
QString httpHookShortUrl(const QString& url);
// ${NAME} and $NAME (capitals, digits, "_", not starting with a digit) replaced by the
// variable's value when allowed and set, else by nothing.
QString interpolateHookHeader(const QString& value, const QProcessEnvironment& env, const QSet<QString>& allowed);
// Without CR, LF and NUL.
QString stripHeaderControls(const QString& value);
// Content-type and accept first; configured headers replace them by case-insensitive name.
QList<std::pair<QString, QString>> buildHttpHookHeaders(const HttpHookConfig& config, const QProcessEnvironment& env,
                                                        const QSet<QString>& allowed);
HookExecutionResult parseHttpHookResponse(int status, const QByteArray& contentType, const QByteArray& body,
                                          const QString& hookName, HookEvent event, const QString& url);

} // namespace tallisk
