#pragma once

#include "app/settings/settings_rows.h"
#include "app/settings/settings_scaffold.h"

#include "models/ai_model.h"
#include "utils/settings/user_settings.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

class ModelEditorDialog;
class StateContainer;

// The enabled ids after a model's switch changed, or none when the change is refused (the
// default small fast model cannot go off, one model stays on). shownIds are every listed model.
struct ModelToggleResult {
    std::optional<QStringList> ids;
    QString refusal;
    bool operator==(const ModelToggleResult&) const = default;
};
ModelToggleResult toggleEnabledModelIds(const QStringList& enabled, const QStringList& shownIds, const std::optional<QString>& defaultSmallFast,
                                        const QString& id, bool on);

// The credits tile's colour and line for a balance (none while it is not known).
struct CreditsStatus {
    QRgb color = 0;
    QString subtitle;
    bool operator==(const CreditsStatus&) const = default;
};
CreditsStatus creditsStatus(const std::optional<double>& credits);

// A settings row showing an amount: leading tile, title, large amount, status line, chevron.
class SettingsBalanceNavRow : public SettingsNavRowBase {
    Q_OBJECT
public:
    SettingsBalanceNavRow(QWidget* leading, const QString& title, const QString& amount, QColor amountColor, const QString& subtitle,
                          std::function<void()> onTap, QWidget* parent = nullptr);
};

// Which catalog models chat may use, the user's own models, the small fast model, a
// temperature override and the credits balance.
class SettingsModelsPage : public SettingsScaffold {
    Q_OBJECT
public:
    explicit SettingsModelsPage(StateContainer& container, QWidget* parent = nullptr);
    ~SettingsModelsPage() override;

    ModelEditorDialog* openCustomEditor(std::optional<AiModel> model = std::nullopt);
    void toggle(const AiModel& model, bool on);
    // The temperature as the slider shows it.
    double shownTemperature() const;
    // Ends a drag of the slider at t.
    void writeTemperature(double t);

private:
    void rebuild();
    QWidget* creditsCard();
    QWidget* modelsSection();
    QWidget* advancedGroup();
    QWidget* customRow(const AiModel& model, bool on);
    Task<void> confirmDelete(AiModel model);
    Task<void> selectSmallFast(AiModel model);
    void setOverridesEnabled(bool on);
    AiSettings shownAi() const;
    void storeAi(std::function<void(AiSettings&)> change);
    Task<void> runStoreAi(std::function<void(AiSettings&)> change);

    StateContainer& container_;
    std::optional<double> dragging_;
    // The AI settings as stored while a change of them is being stored.
    std::optional<AiSettings> heldAi_;
    TaskScope scope_;
};

} // namespace tallisk
