#pragma once

#include "models/ai_model.h"
#include "skills/prompt_command.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>

namespace tallisk {

// The facts of a turn that activation conditions test.
struct TurnContext {
    bool hasImage = false;
    CompositeMode compositeMode = CompositeMode::single;

    // From the last user message that is neither a tool result nor meta.
    static TurnContext from(const QList<MessagePtr>& messages, CompositeMode compositeMode);
};

namespace ConditionalActivation {
bool isActiveFor(const PromptCommand& skill, const TurnContext& turn);
}

// The skills of one conversation from built-ins, MCP servers, plugins and files, merged with a
// fixed precedence. Skills with `paths` stay dormant until a matching file is touched. UI thread.
class SkillRegistry {
public:
    // The activated names belong to the conversation and must outlive the registry; without
    // them the registry keeps its own set.
    explicit SkillRegistry(QSet<QString>& activatedNames);
    SkillRegistry();
    SkillRegistry(const SkillRegistry&) = delete;
    SkillRegistry& operator=(const SkillRegistry&) = delete;

    // Each throws std::invalid_argument for a skill of another origin.
    void registerBundled(PromptCommandPtr skill);
    void registerRemote(PromptCommandPtr skill);
    void registerPlugin(PromptCommandPtr skill);
    void registerUser(PromptCommandPtr skill);
    void clearRemote();

    QList<PromptCommandPtr> all() const;
    PromptCommandPtr lookup(const QString& name) const;
    QList<PromptCommandPtr> getActiveSkillsFor(const TurnContext& turn, const QStringList& enabledDomainIds) const;
    // Paths are made relative to cwd; those outside it are ignored. Gives the activated names.
    QStringList activateConditionalSkillsForPaths(const QStringList& filePaths, const QString& cwd);
    QList<PromptCommandPtr> merged() const;

    QList<std::function<void()>> dynamicSkillsListeners;

private:
    struct Map {
        QStringList order;
        QHash<QString, PromptCommandPtr> items;
        void put(const PromptCommandPtr& skill);
        void remove(const QString& name);
    };
    void storeMaybeDormant(Map& target, PromptCommandPtr skill);

    QSet<QString> ownActivated_;
    QSet<QString>& activatedNames_;
    Map bundled_, remote_, plugin_, files_, dormant_, activated_;
};

// Lists the skills the model has not been told about yet in one system-reminder message whose
// size follows the model's context window.
// What one entry of the model's skill listing may hold: one line (line breaks and other control
// characters become spaces), no tags (angle brackets become look-alikes, so nothing closes the
// reminder around it), at most limit characters (cut with an ellipsis).
QString skillListingText(const QString& text, qsizetype limit);
// The longest skill name the listing carries; longer ones are cut where they are made.
inline constexpr qsizetype kSkillListingNameLimit = 100;

class SkillListingInjector {
public:
    // Listed names belong to the conversation and must outlive the injector; without them it
    // keeps its own set.
    explicit SkillListingInjector(std::function<std::optional<qint64>()> contextWindowTokensProvider = {},
                                  QSet<QString>* sentSkillNames = nullptr);

    QList<MessagePtr> buildInjection(const QList<PromptCommandPtr>& activeSkills);
    void resetForReconnect();
    // The character budget of the list.
    int budget() const;
    QString format(const QList<PromptCommandPtr>& skills) const;

private:
    std::function<std::optional<qint64>()> contextWindowTokensProvider_;
    QSet<QString> ownSent_;
    QSet<QString>* sent_;
};

// The turn loop's skill-listing input: history and persona in, the injection out. The getters
// are read on every call so a rebuilt registry or a changed model needs no new builder.
std::function<QList<MessagePtr>(QList<MessagePtr> history, std::optional<QString> personaId)> makeSkillListingBuilder(
    std::function<std::shared_ptr<SkillRegistry>()> registry, std::shared_ptr<SkillListingInjector> injector,
    std::function<CompositeMode()> compositeMode, std::function<QStringList(const QString& personaId)> enabledDomainIds);

// One "vedoz_skill_loaded" event per listed skill, through the given sink.
void logSkillsLoaded(const SkillRegistry& registry,
                     const std::function<void(const QString& event, const Json& properties)>& logEvent);

} // namespace tallisk
