#pragma once

#include "plugins/shared/episodes/episode_repository.h"
#include "utils/async/task_scope.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QWidget>

#include <vector>

class QLabel;
class QStackedLayout;

namespace tallisk {

class AppRouter;
class AppRowListModel;
class AppRowListView;
class StateContainer;

// An on/off switch drawn as a pill with a round knob.
class EpisodesSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit EpisodesSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {44, 24}; }

protected:
    void paintEvent(QPaintEvent*) override;
};

// "2026-07-05 08:30" in local time, then " · persona" when the note names one.
QString episodeSubtitle(const GeneralEpisode& episode);

// The user's notes, and the switch that gives the agent its note tools.
class GeneralEpisodesPage : public QWidget {
    Q_OBJECT
public:
    explicit GeneralEpisodesPage(StateContainer& container, AppRouter* router = nullptr, QWidget* parent = nullptr);

    EpisodesSwitch* enableSwitch() const { return switch_; }
    // The notes, painted from their model: title, then the time and persona.
    AppRowListView* list() const { return list_; }
    // The text of what the notes area shows now (the list, the empty note, the error).
    QLabel* statusLabel() const { return status_; }

private:
    void refreshSwitch();
    void refreshNotes();
    void toggle(bool on);
    void goBack();

    StateContainer& container_;
    AppRouter* router_;
    EpisodesSwitch* switch_;
    QStackedLayout* notesStack_;
    QWidget* loading_;
    QWidget* empty_;
    QLabel* status_;
    AppRowListModel* rows_;
    AppRowListView* list_;
    TaskScope scope_;
};

} // namespace tallisk
