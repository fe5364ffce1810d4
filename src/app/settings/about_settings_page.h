#pragma once

#include "app/settings/settings_scaffold.h"

#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/json.h"

#include <optional>
#include <utility>

namespace tallisk {

class SettingsNavRow;
class StateContainer;

// The release notes file's versions in file order (newest first), each with its notes; none
// when the file is missing, unreadable or not an object.
std::optional<std::vector<std::pair<QString, QStringList>>> readReleaseNotes(const QString& path);
// The licence file names, in the order the licences screen lists them.
const QStringList& licenseFileNames();

// Name, version, the update check, release notes, licences and the legal links.
class AboutSettingsPage : public SettingsScaffold {
    Q_OBJECT
public:
    explicit AboutSettingsPage(StateContainer& container, QWidget* parent = nullptr);
    ~AboutSettingsPage() override;

    SettingsNavRow* updateRow() const { return updateRow_; }
    // The update row's tap.
    Task<void> check();

private:
    void rebuild();
    QWidget* hero();
    QWidget* legalFooter();
    void openLink(QUrl url);

    StateContainer& container_;
    SettingsNavRow* updateRow_ = nullptr;
    TaskScope scope_;
};

// The notices of the third-party components, and one row per full licence text.
class LicensesPage : public SettingsScaffold {
    Q_OBJECT
public:
    explicit LicensesPage(QWidget* parent = nullptr);

private:
    void rebuild();
    std::optional<QString> text_;
    std::optional<QString> error_;
};

// One licence's whole text.
class LicenseTextView : public SettingsScaffold {
    Q_OBJECT
public:
    explicit LicenseTextView(const QString& fileName, QWidget* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// The release notes of every version, the first one marked latest.
class WhatsNewPage : public SettingsScaffold {
    Q_OBJECT
public:
    explicit WhatsNewPage(QWidget* parent = nullptr);
};

} // namespace tallisk
