#pragma once

#include "app/settings/settings_scaffold.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <optional>

class QVBoxLayout;

namespace tallisk {

class StateContainer;

enum class InstructionsScope { user, project, personal };

// One rule file of a section.
struct InstructionEntry {
    QString path;
    QString name; // relative to the section folder, "/" separators: rules/style.md
    QString key;  // relative to the app-data root: the entry of "instructions_disabled_files"
    std::optional<QString> description;
    std::optional<QStringList> globs;
    bool operator==(const InstructionEntry&) const = default;
};

// The Markdown files under folder/rules, recursively, sorted by path; links are neither
// listed nor followed. An unreadable file is listed without description and globs.
QList<InstructionEntry> listInstructionRules(const QString& folder, const QString& appDataRoot);
// ASCII letters, digits, "_", "-" and CJK ideographs only: no dot, blank or separator.
bool isValidRuleName(const QString& name);
// "Paths: a, b · description", or empty.
QString instructionEntryLine(const InstructionEntry& entry);

struct InstructionsSectionOptions {
    QString userId;
    std::optional<QString> projectId;
    QString folder;
    QString primaryName = QStringLiteral("INSTRUCTIONS.md");
    InstructionsScope scope = InstructionsScope::user;
    bool editable = true;
    bool showRules = true;
};

// The primary file and rule files of one folder with their switches.
class InstructionsSection : public QWidget {
    Q_OBJECT
public:
    InstructionsSection(StateContainer& container, InstructionsSectionOptions options, QWidget* parent = nullptr);
    ~InstructionsSection() override;

    const QList<InstructionEntry>& entries() const { return entries_; }
    QSet<QString> disabledKeys() const;
    void setEntryEnabled(const InstructionEntry& entry, bool on);
    Task<void> writeDisabled(QSet<QString> keys);
    // A switch of one entry: a failed write says so and shows the stored state again.
    Task<void> switchEntry(QSet<QString> keys);
    void openPrimaryFile();
    void openFile(const QString& path);
    void createRule(const QString& name);
    void reload();
    std::optional<QString> loadError() const { return error_; }
    Task<void> deleteEntry(InstructionEntry entry, bool confirm = true);

private:
    void rebuild();
    void scheduleRebuild();
    void askNewRule();
    void openRulesDir();
    Task<void> askNewRuleTask();
    Task<void> sync(QString path, bool deleted);

    StateContainer& container_;
    InstructionsSectionOptions o_;
    QList<InstructionEntry> entries_;
    std::optional<QString> error_;
    bool loaded_ = false;
    bool rebuildPending_ = false;
    QVBoxLayout* column_;
    QWidget* content_ = nullptr;
    TaskScope scope_;
};

// The instruction and rule files of the user, or of one project beside the user's own.
class InstructionsSettingsPage : public SettingsScaffold {
    Q_OBJECT
public:
    InstructionsSettingsPage(StateContainer& container, std::optional<QString> projectId = std::nullopt, bool readOnly = false,
                             QWidget* parent = nullptr);
    ~InstructionsSettingsPage() override;
    QList<InstructionsSection*> sections() const;

private:
    void rebuild();
    StateContainer& container_;
    std::optional<QString> projectId_;
    bool readOnly_;
    QString shownUser_;
};

} // namespace tallisk
