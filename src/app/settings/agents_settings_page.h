#pragma once

#include "app/settings/settings_scaffold.h"

#include <QtCore/QString>

namespace tallisk {

class StateContainer;
struct AgentDisplayEntry;

// Every subagent definition by where it comes from, marking those another source overrides.
class AgentsSettingsPage : public SettingsScaffold {
    Q_OBJECT
public:
    explicit AgentsSettingsPage(StateContainer& container, QWidget* parent = nullptr);

    // "reviewer · inherit · project memory".
    static QString tileTitle(const AgentDisplayEntry& entry);

private:
    void rebuild();
    StateContainer& container_;
};

// One definition: its file, description, tools, model, memory, skills and system prompt.
class AgentDetailPage : public SettingsScaffold {
    Q_OBJECT
public:
    AgentDetailPage(StateContainer& container, QString type, QString source, QWidget* parent = nullptr);

    // "All tools", "None" or the names joined.
    static QString toolsDisplay(const std::optional<QStringList>& tools);
    static QString skillsDisplay(const QStringList& skills);

private:
    void rebuild();
    StateContainer& container_;
    QString type_;
    QString source_;
};

} // namespace tallisk
