#pragma once

#include "services/api/edge_function_llm_client.h"

#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "tests/support/async_test.h"
#include "tests/support/scripted_model_server.h"

#include <memory>

namespace tallisk::test {

// How the clients reach the scripted server: straight, or through the local backend's proxy,
// which holds the provider's key and passes its reply on.
enum class ModelRoute { direct, proxy };

// The local backend in front of a scripted server with one user signed in, and the proxy client
// each protocol calls through.
struct ProxyRoute {
    std::unique_ptr<localbackend::TestBackend> backend;
    std::unique_ptr<BackendClient> client;
    std::shared_ptr<EdgeFunctionLlmClient> vendor;
    std::shared_ptr<EdgeFunctionLlmClient> openAi;

    ProxyRoute(const ScriptedModelServer& server, LlmStreamTimings timings)
    {
        auto model = [](const char* id, const char* protocol, const QString& base) {
            return Json{{"id", id},
                        {"children", {{"chat", {{"protocol", protocol}, {"base_url", base}, {"model", "scripted-model"}, {"api_key", "sk-provider"}}}}}};
        };
        const Json settings{{"llm_models", Json::array({model("vendor", "rarudarud", server.rarudarudBaseUrl()),
                                                        model("oa", "openai_compat", server.openAiBaseUrl())})}};
        backend = std::make_unique<localbackend::TestBackend>(300, settings);
        client = std::make_unique<BackendClient>(BackendConfig{backend->backend->url(), backend->backend->anonKey()});
        runTask(client->auth().signUp(QStringLiteral("p@example.test"), QStringLiteral("password-1")), 15000);
        vendor = std::make_shared<EdgeFunctionLlmClient>(QStringLiteral("x-api-key"), QStringLiteral("vendor"), std::nullopt, client.get(), timings);
        openAi = std::make_shared<EdgeFunctionLlmClient>(QStringLiteral("bearer"), QStringLiteral("oa"), std::nullopt, client.get(), timings);
    }
};

} // namespace tallisk::test
