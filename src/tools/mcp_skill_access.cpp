/*
 * Gives the Skill tool its access to MCP servers through the connection manager. connectedServer
 * first turns the server part of a skill name into the name of a live server; the other calls then
 * take that name and look the client up again, so a server that has dropped in between is noticed.
 * No client or manager is kept between calls, only the getter, which may be empty or give null.
 */
#include "tools/mcp_skill_access.h"

#include "services/mcp/mcp_client.h"
#include "services/mcp/mcp_connection_manager.h"
#include "services/mcp/mcp_content_transform.h"
#include "services/mcp/mcp_tool_names.h"
#include "utils/error.h"

namespace tallisk {

namespace {

class ManagerSkillAccess final : public SkillMcpAccess {
public:
    explicit ManagerSkillAccess(McpManagerGetter manager) : manager_(std::move(manager)) {}

    // An exact match is tried first and costs no search. Otherwise the connected names are
    // compared in their normalized form, and the server's real name is returned, since that is
    // what tryGetClient needs later.
    std::optional<QString> connectedServer(const QString& serverPart) const override
    {
        const std::shared_ptr<McpConnectionManager> manager = manager_ ? manager_() : nullptr;
        if (!manager)
            return std::nullopt;
        if (manager->tryGetClient(serverPart))
            return serverPart;
        // Live servers never share a tidied name, so at most one answers to it.
        for (const QString& name : manager->connectedServerNames())
            if (normalizeNameForMcp(name) == serverPart)
                return name;
        return std::nullopt;
    }

    QStringList serverRuleNames(const QString& server) const override
    {
        const std::shared_ptr<McpConnectionManager> manager = manager_ ? manager_() : nullptr;
        // Without a manager no server is live; the Skill tool still names the one it was asked for.
        return manager ? manager->serverRuleNames(server) : QStringList();
    }

    Task<Json> readResource(QString server, QString uri) override
    {
        // The shared pointer stays in the coroutine frame, so the client lives until the reply is
        // there even if the manager lets go of it meanwhile.
        const std::shared_ptr<McpClient> live = client(server);
        co_return co_await live->readResource(std::move(uri));
    }

    Task<Json> getPrompt(QString server, QString promptName, std::optional<Json> arguments) override
    {
        const std::shared_ptr<McpClient> live = client(server);
        co_return co_await live->getPrompt(std::move(promptName), std::move(arguments));
    }

    // No manager, no binary store and a failed save all give nullopt, so the caller has one case
    // to handle. Only exceptions derived from std::exception are absorbed.
    Task<std::optional<ChatImageRef>> persistImage(QString server, QByteArray bytes, QString) override
    {
        const std::shared_ptr<McpConnectionManager> manager = manager_ ? manager_() : nullptr;
        if (!manager || !manager->binaryStore())
            co_return std::nullopt;
        McpBinaryOutputStore store = manager->binaryStore();
        std::optional<McpStoredImage> stored;
        try {
            stored = co_await persistMcpImageForRef(std::move(bytes), std::move(server), std::move(store));
        } catch (const std::exception&) {
            // An image that cannot be read is left out; the prompt's text still goes on.
        }
        co_return stored ? stored->ref : std::nullopt;
    }

private:
    // Returns a client that is present and open, or throws; callers therefore use the result
    // without a null test. A closed client can still be known to the manager, hence the second
    // check.
    std::shared_ptr<McpClient> client(const QString& server) const
    {
        const std::shared_ptr<McpConnectionManager> manager = manager_ ? manager_() : nullptr;
        std::shared_ptr<McpClient> live = manager ? manager->tryGetClient(server) : nullptr;
        if (!live || live->isClosed())
            throw StateError(QStringLiteral("MCP server \"%1\" is not connected").arg(server));
        return live;
    }

    McpManagerGetter manager_;
};

} // namespace

std::shared_ptr<SkillMcpAccess> mcpSkillAccess(McpManagerGetter manager)
{
    return std::make_shared<ManagerSkillAccess>(std::move(manager));
}

} // namespace tallisk
