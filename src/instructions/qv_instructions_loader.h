#pragma once

#include "utils/async/completer.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

namespace tallisk {

// One instruction file as it enters the prompt.
struct InstructionFile {
    QString shownPath;
    QString absolutePath;
    QString level; // "Managed", "User", "Project" or "Local"
    QString content;
    std::optional<QString> parent; // the file that included it
    std::optional<QStringList> globs; // a conditional rule's paths
};

// Assembles the instruction files of the app, the user, the project and the user's private
// project notes into one text for the system prompt, and holds back the rules that only apply
// to some paths until the agent touches one. One per conversation; UI thread only.
class QvInstructionsLoader {
public:
    static constexpr int kMaxIncludeDepth = 4;

    using UserIdSource = std::function<std::optional<QString>()>;
    using ProjectIdSource = std::function<QString()>;
    using DisabledFilesSource = std::function<Task<QSet<QString>>()>;

    QvInstructionsLoader(UserIdSource userId, ProjectIdSource projectId, DisabledFilesSource disabledFiles);
    ~QvInstructionsLoader();
    QvInstructionsLoader(const QvInstructionsLoader&) = delete;
    QvInstructionsLoader& operator=(const QvInstructionsLoader&) = delete;

    // "" when there is nothing. Calls that overlap a read wait for that read.
    Task<QString> load();
    // The blocks of the held-back rules whose paths match any of the given files.
    QStringList loadConditionalRules(const QStringList& filePaths, const QString& workingDirectory);
    void invalidate();
    static void invalidateAll();

    // The settings' disabled list (paths relative to the data root) as the loader compares it.
    static QSet<QString> disabledFilesFromSettings(const QStringList& relativePaths, const QString& dataRoot);
    static QString normalisePath(const QString& path);

    // A rule of a rules folder as the loader finds it: by the folder walker (a link counts only
    // where it leads inside the folder, depth and count bounded), ".md" only; its text when it is
    // a regular UTF-8 file within the size limit. In walk order. Blocking but bounded.
    struct RuleFile {
        QString path;
        std::optional<QString> text;
        bool tooLarge = false;
    };
    static QList<RuleFile> ruleFiles(const QString& folder);

private:
    struct ReadResult;
    Task<QString> runRead(QSet<QString> disabled, quint64 generation);
    void announce(const InstructionFile& file, const QString& reason);

    UserIdSource userId_;
    ProjectIdSource projectId_;
    DisabledFilesSource disabledFiles_;
    std::optional<QString> cached_;
    bool loaded_ = false;
    QSet<QString> lastDisabled_;
    QList<InstructionFile> conditionalRules_;
    QSet<QString> announced_;
    std::optional<SharedFuture<QString>> inFlight_;
    quint64 generation_ = 0;
    TaskScope scope_;
};

} // namespace tallisk
