#pragma once

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class Persona;

// The facts of one request that the dynamic prompt sections depend on.
struct PromptContext {
    std::optional<QString> language;
    QSet<QString> toolNames;
    std::optional<QString> platform;
    bool memoryEnabled = false;
    bool skillsAvailable = false;

    bool hasSkills() const { return skillsAvailable && toolNames.contains(QStringLiteral("Skill")); }
    bool hasAgentTool() const { return toolNames.contains(QStringLiteral("Agent")); }
    bool hasAskUserChoiceTool() const { return toolNames.contains(QStringLiteral("AskUserQuestion")); }
    bool hasPlanModeTool() const
    {
        return toolNames.contains(QStringLiteral("EnterPlanMode")) && toolNames.contains(QStringLiteral("ExitPlanMode"));
    }
};

// One named dynamic section; the name is also its cache key.
struct PromptSection {
    QString name;
    std::function<std::optional<QString>()> compute;
};

// A conversation's cache of dynamic section texts: each is computed at most once between two
// invalidations, a section that gave none included.
class SectionEvaluator {
public:
    QStringList resolve(const QList<PromptSection>& sections);
    void invalidate() { cache_.clear(); }

private:
    QHash<QString, std::optional<QString>> cache_;
};

struct ResolvedSystemPrompt {
    QStringList staticSections;
    QStringList dynamicSections;
    bool operator==(const ResolvedSystemPrompt&) const = default;
};

struct SystemPromptOverrides {
    std::optional<QString> customSystemPrompt;
    std::optional<QString> appendSystemPrompt;
};

ResolvedSystemPrompt buildEffectiveSystemPrompt(const ResolvedSystemPrompt& resolved,
                                                const SystemPromptOverrides& overrides);
// The static and dynamic texts joined by a blank line, as one request sends them.
QString joinSystemPrompt(const ResolvedSystemPrompt& prompt);

// The language name for a locale's language code ("zh" gives "中文"), none when unsupported.
std::optional<QString> languageNameForCode(const QString& code);
std::optional<QString> getSystemLocaleLanguage();
std::optional<QString> buildLanguageSection(const PromptContext& context);
std::optional<QString> buildMcpPlatform(const PromptContext& context);
std::optional<QString> buildSessionGuidance(const PromptContext& context);

// The memory guidelines of the conversation whose driver was built last; none without memory.
using MemoryGuidelinesSource = std::function<QString()>;
void setMemoryGuidelinesSource(MemoryGuidelinesSource source);
const MemoryGuidelinesSource& memoryGuidelinesSource();

// The daily-life episode rules, shared by the persona prompt and the episode extractor.
const QString& episodeGuidelines();

// The sections every persona shares, in order; scratchpad adds the scratchpad rule last.
QList<PromptSection> standardDynamicSections(const PromptContext& context, bool scratchpad);

namespace PromptComposer {
// Never null: an unknown id gives the general persona.
std::shared_ptr<const Persona> getActivePersona(const QString& id);
QStringList enhanceWithEnvDetails(const QStringList& parts, const QString& modelId);
QString subagentEnvironmentBlock(const QString& modelId);
} // namespace PromptComposer

// Builds the system prompt of every model call of one conversation, invalidating the section
// cache when the persona, the context or the fork flag changes.
class SystemPromptBuilder {
public:
    struct Options {
        std::function<std::optional<QString>()> activePersonaId;
        // Without one, only the tool names are set.
        std::function<PromptContext(const QStringList& visibleToolNames)> contextBuilder;
        std::function<SystemPromptOverrides()> overrides;
    };

    explicit SystemPromptBuilder(Options options);

    QString build(const QStringList& visibleToolNames);
    ResolvedSystemPrompt resolve(const QStringList& visibleToolNames);
    // After an automatic compaction.
    void invalidate() { evaluator_.invalidate(); }
    static QString contextKey(const QString& personaId, const PromptContext& context);

private:
    Options options_;
    SectionEvaluator evaluator_;
    std::optional<QString> lastKey_;
};

} // namespace tallisk
