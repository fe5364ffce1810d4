/*
 * Lets a model save, search and delete the signed-in user's episodes, and picks the typed messages
 * that may back a saved one. A save takes its evidence from the current turn: the quote in its
 * input has to be found in one of the messages episodeSourcesForCurrentTurn returns. Save and
 * delete hold the local database and the sync service, while the query goes through the repository
 * alone. The user and the messages come from callbacks, so a tool that outlives a sign-out or a
 * new turn still sees the present state.
 */
#pragma once

#include "plugins/shared/episodes/episode_repository.h"
#include "plugins/shared/tools/delete_card_subjects.h"
#include "tool.h"
#include "types/message.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class GenericSyncService;
class LocalDatabase;

using CurrentUserFn = std::function<std::optional<QString>()>;
using CurrentMessagesFn = std::function<QList<MessagePtr>()>;

// A typed user message that may back an episode: no tool result, command, summary or shell text.
bool isEpisodeSourceMessage(const Message& message);
// The last typed message with what followed it or, once the assistant finished its reply,
// the prompts queued after that reply.
QList<MessagePtr> episodeSourcesForCurrentTurn(const QList<MessagePtr>& messages);

// "Found 1 episode", "Found 3 episodes".
QString episodeQueryCardSummary(qint64 count);

// The key in attrs.event_key decides between insert and update: a second save under the same key
// rewrites the live row and keeps its id and creation time. Once that row is deleted, the key
// starts a new row.
class SaveEpisodeTool : public DataOnlyAiTool {
public:
    SaveEpisodeTool(std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync, std::shared_ptr<EpisodeRepository> repository,
                    CurrentUserFn currentUser, CurrentMessagesFn currentMessages, QString sourceConversationId);

    QString name() const override { return QStringLiteral("g_episode_save"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Episodes")); }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }

    Task<Json> executeData(Json input) override;

private:
    Task<Json> save(Json input);

    std::shared_ptr<LocalDatabase> db_;
    std::shared_ptr<GenericSyncService> sync_;
    std::shared_ptr<EpisodeRepository> repository_;
    // Empty when nobody is signed in; executeData then answers with the error not_signed_in and
    // does not throw.
    CurrentUserFn currentUser_;
    CurrentMessagesFn currentMessages_;
    // Stored with the saved row as attrs.source_session_id.
    QString sourceConversationId_;
};

class QueryEpisodesTool : public DataOnlyAiTool {
public:
    QueryEpisodesTool(std::shared_ptr<EpisodeRepository> repository, CurrentUserFn currentUser);

    QString name() const override { return QStringLiteral("g_episode_query"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Episodes")); }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }

    Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<EpisodeRepository> repository_;
    CurrentUserFn currentUser_;
};

// A deleted note stays on the backend with deleted_at set and drops out of the local listing. An
// unknown id, a note already deleted and a note of another account get the same "not found" error.
class DeleteEpisodeTool : public DataOnlyAiTool {
public:
    DeleteEpisodeTool(std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync, CurrentUserFn currentUser);

    QString name() const override { return QStringLiteral("g_episode_delete"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Episodes")); }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::deletes; }
    bool isDestructive(const Json&) const override { return true; }
    PermissionDecision checkPermissions(const Json& input) const override;
    // Reads what the card names: the user's own note as stored.
    Task<ToolValidation> validateInput(const Json& input) override;
    Task<ToolSubjects> readSubjects(const Json& input) override;

    Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<LocalDatabase> db_;
    std::shared_ptr<GenericSyncService> sync_;
    CurrentUserFn currentUser_;
    // checkPermissions is const and returns no Task, so it cannot await a read; the stored text it
    // shows has to be here from validateInput.
    DeleteCardSubjects subjects_;
};

} // namespace tallisk
