/*
 * Sets out how a tool call goes to a model for judgement and comes back as one result. A caller
 * builds the classifier from callbacks and rule texts, then awaits a verdict on a single call or
 * on a list of messages handed over. The result is an allow, a block, or a flag saying that no
 * verdict was reached. The free functions turn calls and messages into prompt text and read the
 * answer back without needing a classifier object.
 */
#pragma once

// In auto mode a small model judges the calls that rules and cheap checks leave open: a fast
// stage that may only allow quickly, then a thinking stage.

#include "models/ai_model.h"
#include "types/message.h"
#include "utils/async/task.h"
#include "utils/json.h"
#include "utils/permissions/permission_context.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

class AbortSignal;
class BackendClient;
class SessionCostAccumulator;

enum class AutoModeClassifierStage { fast, thinking };
QString autoModeClassifierStageName(AutoModeClassifierStage stage); // "fast"

// A default result reads as an allow from the fast stage, so check unavailable and
// transcriptTooLong before acting on shouldBlock.
struct AutoModeClassifierResult {
    bool shouldBlock = false;
    QString reason;
    bool unavailable = false;
    bool transcriptTooLong = false;
    AutoModeClassifierStage stage = AutoModeClassifierStage::fast;
    bool operator==(const AutoModeClassifierResult&) const = default;

    static AutoModeClassifierResult unavailableResult();
    static AutoModeClassifierResult tooLongResult();
    static AutoModeClassifierResult emptyTranscriptResult();
};

class AutoModeClassifier {
public:
    struct Config {
        std::function<Task<std::optional<AiModel>>()> resolveModel;
        std::function<std::vector<MessagePtr>()> messages;
        std::function<std::shared_ptr<SessionCostAccumulator>()> cost;
        QStringList allow;
        QStringList softDeny;
        QStringList environment;
        // In milliseconds, so 25 seconds.
        int timeoutMs = 25000;
        std::function<std::optional<QString>(const QString& toolName, const Json& input)> formatToolInput;
        // Not owned: a backend set here has to outlive the classifier.
        BackendClient* backend = nullptr;
    };
    explicit AutoModeClassifier(Config config);
    virtual ~AutoModeClassifier() = default;

    // Without classifierInput the action text comes from inputJson: {"command":"npm install"} for
    // Bash reaches the model as "Bash: npm install". The signal may be null.
    virtual Task<AutoModeClassifierResult> classify(std::optional<QString> classifierInput, QString inputJson,
                                                    std::shared_ptr<AbortSignal> signal, QString toolName);
    Task<AutoModeClassifierResult> classifyHandoff(std::vector<MessagePtr> messages, std::shared_ptr<AbortSignal> signal);

private:
    Task<AutoModeClassifierResult> judge(QString action, std::shared_ptr<AbortSignal> signal, QString transcript);
    Task<std::optional<AutoModeClassifierResult>> runStage(AiModel model, QString system, QString action,
                                                           QString transcript, AutoModeClassifierStage stage,
                                                           std::shared_ptr<AbortSignal> signal);
    Config config_;
};

bool isAutoModeAllowlistedTool(const QString& toolName);
// Three lists of one type, in another order than in Config: a swap compiles and turns denials into
// environment notes.
QString buildAutoModeSystemPrompt(const QStringList& allow, const QStringList& environment,
                                  const QStringList& softDeny);
QString buildAutoModeUserPrompt(const QString& action, AutoModeClassifierStage stage, const QString& transcript);
QString formatTranscript(const std::vector<MessagePtr>& messages,
                         const std::function<std::optional<QString>(const QString&, const Json&)>& formatToolInput);
QString formatActionForClassifier(const QString& inputJson, const QString& toolName);
// A verdict value as the model wrote it; nothing when it is not plainly true or false.
std::optional<bool> readClassifierVerdict(const Json& value);

// Recent auto-mode denials, newest first, at most 20.
class AutoModeDenialsStore {
public:
    // Refers to the live list, so copy it if it must survive a later record().
    const std::vector<AutoModeDenial>& denials() const { return denials_; }
    void record(const AutoModeDenial& denial);
    // Called after every change.
    std::function<void()> onChanged;

private:
    std::vector<AutoModeDenial> denials_;
};

} // namespace tallisk
