#pragma once

#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/dodedov_chat/cards/permission_card_model.h"

#include <QtWidgets/QFrame>

#include <functional>
#include <memory>

class QVBoxLayout;

namespace tallisk {

class AppTextController;
class AppTextField;
class DodedovChatSessionController;
class StateContainer;

// The card on which the user answers a permission ask of the conversation's turn. Every answer
// goes to the conversation's controller; the card goes when the controller's pending
// permission changes.
class PermissionConfirmCard : public QFrame {
    Q_OBJECT
public:
    PermissionConfirmCard(StateContainer& container, QString conversationId, PendingPermission pending, QWidget* parent = nullptr);
    ~PermissionConfirmCard() override;

    // Opens the plan file of ExitPlanMode; none leaves "Open in editor" out.
    void setOpenFileInEditor(std::function<void(const QString& path)> open);
    // A rebuild with another request resets every input mode and text.
    void setPending(PendingPermission pending);

    const PermissionCardModel& model() const { return *model_; }
    bool isBusy() const { return busy_; }
    bool rejectInputOpen() const { return rejectInputOpen_; }
    bool prefixInputOpen() const { return prefixInputOpen_; }
    bool editingPlan() const { return editingPlan_; }
    AppTextController* rejectReasonController() const { return rejectReason_; }
    AppTextController* prefixController() const { return prefix_; }
    AppTextController* planController() const { return plan_; }
    AppTextController* feedbackController() const { return feedback_; }
    // The field of the phrase a card asks the user to type; empty unless the card asks for one.
    AppTextController* typedPhraseController() const { return typed_; }

    void resolve(ConfirmPendingChoice choice, std::optional<QString> editedRuleContent = std::nullopt);
    void resolveLegacy(bool confirmed);
    void resolveExtra(const PlanExitApproval& approval);
    void rejectWithReason();
    void openPrefixInput();
    void submitPrefix();
    void openRejectInput();
    void closeInputs();
    void startEditingPlan();
    void toggleFullUrl();

private:
    void rebuild();
    QWidget* buildHeader();
    QWidget* buildBody();
    QWidget* buildShellBody();
    QWidget* buildMcpBody();
    QWidget* buildBrowserBody();
    QWidget* buildFileBody(const QString& path);
    QWidget* buildPlanControls();
    QWidget* buildButtons();
    QWidget* buildRichButtons();
    QWidget* buildLegacyButtons();
    QWidget* buildPrefixEditor();
    QWidget* buildRejectInput();
    QWidget* buildInputArea(AppTextField* field, const QString& submitLabel, bool danger, const QString& submitName,
                            std::function<void()> submit);
    std::optional<QString> editedPlan() const;
    std::optional<QString> acceptFeedback() const;
    DodedovChatSessionController* controller() const;
    // Sets busy for one answer; it is cleared when the controller turned the answer down.
    void answer(const std::function<void(DodedovChatSessionController&)>& call);
    void setBusy(bool busy);

    StateContainer& container_;
    QString conversationId_;
    PendingPermission pending_;
    std::unique_ptr<PermissionCardModel> model_;
    std::function<void(const QString&)> openFile_;
    bool busy_ = false;
    bool rejectInputOpen_ = false;
    bool prefixInputOpen_ = false;
    bool editingPlan_ = false;
    bool fullUrlShown_ = false;
    AppTextController* rejectReason_;
    AppTextController* prefix_;
    AppTextController* plan_;
    AppTextController* feedback_;
    AppTextController* typed_;
    QWidget* content_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
};

// Approves ExitPlanMode with a permission mode: allows the pending request with "mode_choice"
// set to the approval's mode. Does nothing for a request that is not the card on screen.
void resolvePlanApproval(StateContainer& container, const QString& conversationId, const PlanExitApproval& approval,
                         std::optional<QString> acceptFeedback, std::optional<QString> editedPlan, const QString& requestId);

} // namespace tallisk
