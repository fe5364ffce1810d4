/*
 * Builds plain values in memory. The chat sub-model takes its base URL from the scripted server
 * when it is built, and the auxiliary model holds that sub-model as its single child, so its chat
 * calls are addressed to the test's server.
 */
#pragma once

// Small builders the plant library's tests share: an auxiliary model on the scripted server,
// a reply of one JSON text, a dictionary species. Header-only.
#include "models/ai_model.h"
#include "plugins/orchard/plant_library/types/species_entity.h"
#include "tests/support/scripted_model_server.h"

namespace tallisk::test {

inline AiSubModel scriptedChatSubModel(const ScriptedModelServer& server)
{
    AiSubModel sub;
    sub.protocol = AiModelProtocol::openaiCompat;
    sub.baseUrl = server.openAiBaseUrl();
    sub.model = QStringLiteral("scripted-model");
    sub.apiKey = QStringLiteral("sk-orchard");
    return sub;
}

inline AiModel scriptedAuxModel(const ScriptedModelServer& server)
{
    AiModel m;
    m.id = QStringLiteral("custom:orchard");
    m.source = AiModelSource::custom;
    m.children = {{QStringLiteral("chat"), scriptedChatSubModel(server)}};
    return m;
}

inline ModelTurn jsonReply(const Json& reply) { return ModelTurn::reply({ModelStep::text({toJsonText(reply)})}); }

// Reads id and canonical as Latin-1 and zh as UTF-8, so text outside ASCII belongs in zh; in the
// other two each of its bytes would become a character.
inline SpeciesEntity dictionarySpecies(const char* id, const char* canonical, const char* zh, std::optional<QString> en = std::nullopt,
                                       QStringList aliases = {})
{
    SpeciesEntity s;
    s.id = QString::fromLatin1(id);
    s.canonicalName = QString::fromLatin1(canonical);
    s.displayNameZh = QString::fromUtf8(zh);
    s.displayNameEn = en;
    s.aliases = aliases;
    s.isVerified = true;
    // One clock reading serves both fields, so the two times are equal.
    s.createdAt = s.updatedAt = QDateTime::currentDateTimeUtc();
    return s;
}

} // namespace tallisk::test
