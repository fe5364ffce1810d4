#pragma once

#include "platform/backend/backend_config.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QObject>

class QNetworkAccessManager;

namespace tallisk {

class BackendAuth;
class BackendBucket;
class BackendHttp;
class BackendQuery;
class BackendRealtime;

struct FunctionResponse {
    int status = 0;
    Json body;  // parsed JSON, or the text as a string
};

// The hosted backend client: authentication, REST tables and procedures, storage, edge
// functions and realtime, all through one HTTP stack.
class BackendClient : public QObject {
    Q_OBJECT
public:
    explicit BackendClient(BackendConfig config, QObject* parent = nullptr);
    ~BackendClient() override;

    const BackendConfig& config() const { return config_; }
    BackendAuth& auth() { return *auth_; }
    BackendRealtime& realtime() { return *realtime_; }
    BackendHttp& http() { return *http_; }
    const BackendHttp& http() const { return *http_; }

    BackendQuery from(const QString& table);
    Task<Json> rpc(QString name, Json args = Json::object());
    BackendBucket storage(const QString& bucket);
    // A status outside 2xx fails with a BackendError of kind Function carrying status and body.
    Task<FunctionResponse> invoke(QString name, Json body = nullptr);

private:
    QList<QPair<QByteArray, QByteArray>> dataHeaders() const;

    BackendConfig config_;
    QNetworkAccessManager* net_;
    BackendHttp* http_;
    BackendAuth* auth_;
    BackendRealtime* realtime_;
};

} // namespace tallisk
