#pragma once

#include "localbackend/local_schema.h"
#include "utils/json.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <memory>

namespace tallisk {
class SqlConnection;
}

namespace tallisk::http {
class HttpExchange;
}

namespace tallisk::localbackend {

struct Caller;
struct HttpRequest;

// One built-in model as the backend's settings configure it: the catalog row and, per
// sub-model, the provider key (inline as "api_key" or named by "api_key_env").
struct ProxyModel {
    QString id;
    Json row;                      // the cc_ai_models row, keys left out
    QList<QString> childKeys;      // "chat", or "chat_tools" and "vision"
    QList<Json> children;          // protocol, base_url, model, prices
    QList<QString> apiKeys;        // empty: none configured
};

// The built-in model tables: the catalog every signed-in user reads and the users' own models.
QList<TableDef> llmModelTables();

// The "llm-proxy" function: a signed-in user's wrapper names a catalog model and one of its
// configured provider URLs; the request goes there with the model's key, and the provider's
// status, headers and body come back unchanged, streamed as they arrive.
class LlmProxy : public QObject {
    Q_OBJECT
public:
    // settings: the backend's settings.json; its "llm_models" list configures the models.
    LlmProxy(const Json& settings, QObject* parent = nullptr);
    ~LlmProxy() override;

    // Replaces the catalog rows with the configured models.
    void writeCatalog(SqlConnection& db) const;
    void serve(const HttpRequest& req, const Caller& caller, http::HttpExchange exchange);
    const QList<ProxyModel>& models() const { return models_; }
    // How long the provider may take for its head, then between parts of its body, and for the
    // whole call; once the idle time has passed, its body must have come at least this fast on
    // average, so that a provider trickling bytes holds no call for ever.
    void setTimeouts(int headMs, int idleMs, int totalMs, qint64 minBytesPerSecond)
    {
        headTimeoutMs_ = headMs;
        idleTimeoutMs_ = idleMs;
        totalTimeoutMs_ = totalMs;
        minBytesPerSecond_ = minBytesPerSecond;
    }

    // Calls under way at once, of one account and in all; past either a call is refused with 429.
    // Each holds the descriptors that hold() gives it (null: none left, and the call is refused).
    void setCallCaps(int perAccount, int total, std::function<std::shared_ptr<void>(int)> hold)
    {
        perAccount_ = perAccount;
        total_ = total;
        hold_ = std::move(hold);
    }

    // Calls under way, in all and by account.
    struct Calls {
        int total = 0;
        QHash<QString, int> byAccount;
    };

private:
    QList<ProxyModel> models_;
    int perAccount_ = -1;
    int total_ = -1;
    std::function<std::shared_ptr<void>(int)> hold_;
    std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
    int headTimeoutMs_ = 90000;
    int idleTimeoutMs_ = 90000;
    int totalTimeoutMs_ = 30 * 60 * 1000;
    qint64 minBytesPerSecond_ = 16;
};

} // namespace tallisk::localbackend
