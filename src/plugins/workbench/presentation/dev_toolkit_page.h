#pragma once

#include <QtWidgets/QWidget>

class QLabel;

namespace tallisk {

class AppRouter;
class EpisodesSwitch;
class StateContainer;

// Whether the agent may ask language servers about code, and a warning while it may but no
// enabled plugin brings one.
class DevToolkitPage : public QWidget {
    Q_OBJECT
public:
    explicit DevToolkitPage(StateContainer& container, AppRouter* router = nullptr, QWidget* parent = nullptr);

    EpisodesSwitch* lspSwitch() const { return switch_; }
    // Shown only while LSP is on and no language server is available.
    QWidget* notice() const { return notice_; }
    QWidget* marketLink() const { return link_; }

private:
    void refresh();

    StateContainer& container_;
    AppRouter* router_;
    EpisodesSwitch* switch_;
    QWidget* notice_;
    QWidget* link_;
};

} // namespace tallisk
