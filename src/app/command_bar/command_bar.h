#pragma once

#include "app/command_bar/chat_sticker_favorites.h"
#include "app/command_bar/composer_docks.h"
#include "app/command_bar/composer_permission_modes.h"
#include "app/command_bar/composer_voice_clip.h"
#include "app/command_bar/composer_input.h"
#include "app/command_bar/pasted_text.h"
#include "app/command_bar/plus_dock.h"
#include "app/command_bar/session_permission_mode.h"
#include "app/command_bar/slash_computation.h"
#include "types/chat_refs.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QMap>
#include <QtCore/QPointer>
#include <QtGui/QIcon>
#include <QtWidgets/QWidget>

#include <functional>
#include <QtGui/QImage>

#include <memory>
#include <optional>

class QFrame;
class QVBoxLayout;
class QToolButton;

namespace tallisk {

class CommandBarAgent;
struct ComposerChipHost;
class ComposerDictation;
class DictationIndicator;
class ComposerDockArea;
class HoldToTalkButton;
class PermissionModeNoticePill;
class ComposerStickers;
class EmojiStickerDock;
class ComposerTextHost;
class HoldToDictateRegion;
class SlashCommandPanel;
class StateContainer;

// Reads what the clipboard holds: plain text, copied files, a copied image.
class ComposerClipboard {
public:
    virtual ~ComposerClipboard();
    virtual QString text() = 0;
    virtual QStringList files() = 0;
    // Cheap to take: Qt has decoded it already; it is scaled and encoded away from the UI.
    virtual QImage image() = 0;
};
std::shared_ptr<ComposerClipboard> systemComposerClipboard();

struct CommandBarOptions {
    QList<CommandBarPlusAction> plusActions;
    std::function<Task<void>(QStringList paths)> onFilesPasted;
    // Asked at the paste: what it returns takes the image once it is encoded, so the image goes
    // where the paste was made, whatever is open by then.
    std::function<std::function<Task<void>(QByteArray image)>()> onImagePasted;
    // Present in the friend chat: the text goes here and nothing of the agent shows.
    std::function<Task<void>(QString text)> onSend;
    // Where the typed text is kept while the composer is gone (the friend chat: its friend's);
    // without it the AI conversation's, or nothing for a composer with its own onSend.
    std::optional<QString> draftKey;
    // Present in the friend chat: the voice toggle shows, and hold-to-talk hands clips here.
    std::function<Task<void>(CommandBarAudioClip clip)> onVoiceClip;
    std::optional<bool> busy;
    QString hintText = QStringLiteral("Message…");
    bool syncAttachments = true;
    bool enableStickers = false;
    // The friend chat's sticker send; without it a sticker sends its text.
    std::function<Task<void>(CommandBarSticker)> onSticker;
    // Shift+Tab in the input and in the full-screen editor; without it the composer cycles the
    // conversation's own mode.
    std::function<Task<void>()> onCyclePermissionMode;
    std::function<std::optional<PermissionMode>()> currentPermissionMode;
    // The AI chat's model button and list; no button without a way to switch.
    std::function<QList<AiModel>()> models;
    std::function<std::optional<QString>()> selectedModelId;
    std::function<Task<void>(AiModel)> selectModel;
};

// The message composer at the foot of a conversation: text with chips, slash commands, the
// "!" shell mode with history and ghost completion, paste handling and queued-prompt recall.
class CommandBar : public QWidget {
    Q_OBJECT
public:
    CommandBar(StateContainer& container, std::shared_ptr<CommandBarAgent> agent, CommandBarOptions options, QWidget* parent = nullptr);
    ~CommandBar() override;

    // The host rebuilt the composer with new parameters.
    void setOptions(CommandBarOptions options);
    void setClipboard(std::shared_ptr<ComposerClipboard> clipboard);

    QString text() const;
    ComposerInput* input() const { return input_; }
    SlashCommandPanel* slashPanel() const { return slashPanel_; }
    bool slashPanelShown() const;
    bool plusPanelShown() const { return docks_->plusPanelOpen(); }
    // The tiles of the + dock, in order: the screen's own, then the bar's.
    QList<CommandBarPlusAction> plusActions() const;
    ComposerDocks& docks() const { return *docks_; }
    ComposerPermissionModes& permissionModes() const { return *permissionModes_; }
    // Holding the input dictates into it (AI chat only).
    ComposerDictation& dictation() const { return *dictation_; }
    // Voice mode's recorder (friend chat); the platform's microphone unless a host gives another.
    ComposerVoiceClip& voiceClip() const { return *voiceClip_; }
    void setAudioRecorder(std::shared_ptr<AudioRecorder> recorder);
    ComposerDockArea& dockArea() const { return *dockArea_; }
    PermissionModeNoticePill* permissionModePill() const { return modePill_; }
    ComposerStickers& stickers() const { return *stickers_; }
    EmojiStickerDock* emojiDock() const { return emojiDock_; }
    bool wideLayout() const;
    QToolButton* stopButton() const { return stopButton_; }
    QToolButton* expandButton() const { return expandButton_; }
    const SlashComputation& slash() const { return slash_; }
    std::optional<QString> bashGhost() const { return bashGhost_; }

    // The mode the text on screen runs in when sent, as its colour and placeholder show it.
    ComposerSendMode shownMode() const;
    Task<void> send();
    // Text handed over from elsewhere (a hook's "edit"): it enters as a paste does.
    void appendText(const QString& text);
    void handlePasteIntent();
    // The one way text enters the composer from outside (pasted, dropped, committed by an input
    // method, handed over): normalised, chip characters out, capped and collapsed when long.
    void insertPastedText(const QString& text);
    // Enter, Escape and the arrows as the input sees them; true when the composer took the key.
    bool handleKey(QKeyEvent* event);

Q_SIGNALS:
    void stateChanged();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    bool agentMode() const;
    bool busy() const;
    bool dictating() const;
    bool inputLocked() const;
    bool shellMode() const;
    QString convId() const;
    QString pasteKey() const;
    QList<ChatImageRef> pendingRefs() const;
    QList<ChatFileRef> pendingFiles() const;
    QList<CommandPtr> pendingSlash() const;
    void setPendingRefs(QList<ChatImageRef> refs);
    void setPendingFiles(QList<ChatFileRef> files);
    void setPendingSlash(QList<CommandPtr> commands);
    QMap<int, QString> pasteMap() const;
    QMap<int, QString> pasteMap(const QString& key) const;
    void setPasteMap(QMap<int, QString> map);
    void setPasteMap(QMap<int, QString> map, const QString& key);
    QList<CommandPtr> slashCommands();

    // Every change of the text ends here, and a long paste stays collapsed only in a prompt: in
    // a shell line or a slash command (shown, or what the paste would make it) it is laid out in
    // full, whichever came first, the paste or what made the text a command.
    void setComposerText(const QString& text, qsizetype caret);
    bool pasteHidesCommand() const;
    void revealPastes();
    // The mode a composer text with the pending chips runs in.
    ComposerSendMode modeOf(const QString& text) const;
    void onTextChanged();
    std::optional<QString> draftKey() const;
    void syncOrphanedChips();
    void refresh();
    bool wrapsToThreeLines() const;
    void layoutCard();
    void applyCardStyle(QVBoxLayout* outer, bool wide);

    void popQueued();
    bool handleArrowUp();
    void recomputeBashGhost();
    Task<void> loadBashHistory(int retryStep);
    void acceptBashGhost();
    void recallBashHistory(int step);

    void onSlashNavigate(int step);
    void onSlashSelect(std::optional<int> tapped = std::nullopt);
    void onSlashDismiss();

    bool removeChip(int kind, int ordinal);
    void closeChip(int kind, int ordinal);
    ComposerInput::Chip chipLabel(int kind, int ordinal) const;

    Task<void> readAndDispatchPaste();
    Task<void> deliver(QString text, QList<ChatImageRef> refs, QList<ChatFileRef> files, ComposerSendMode mode, std::function<void()> accepted,
                       QString sendId);
    // What an entered text puts in the composer (a long one's placeholder); nothing when refused.
    std::optional<QString> admitEnteredText(const QString& text);
    // The same for the draft key whose pastes are kept under pastes (an editor of a draft this
    // composer may no longer show).
    std::optional<QString> admitEnteredText(const QString& text, const std::optional<QString>& key, const QString& pastes);

    void onConversationMaybeChanged();
    void onPendingInput();
    void onComposerAppend();
    void onDismissTick();
    void togglePlusPanel();
    Task<void> expandToFullScreen();
    Task<void> cycleFromFullScreen(QString conversation);
    Task<void> cyclePermissionMode();
    void syncModelPanel();
    void syncDockArea();
    void syncVoiceMode();
    void spawnVoice(Task<void> (ComposerVoiceClip::*step)(), const char* what);
    void syncPermissionPanel();
    void bindConversationSignals();
    void bindChipHost();
    void releaseChipHost();

    StateContainer& container_;
    std::shared_ptr<CommandBarAgent> agent_;
    CommandBarOptions options_;
    std::shared_ptr<ComposerClipboard> clipboard_;

    QFrame* card_ = nullptr;
    ComposerInput* input_ = nullptr;
    QWidget* slashBox_ = nullptr;
    SlashCommandPanel* slashPanel_ = nullptr;
    QWidget* plusPanel_ = nullptr;
    QToolButton* expandButton_ = nullptr;
    QToolButton* stopButton_ = nullptr;
    QToolButton* emojiButton_ = nullptr;
    QToolButton* plusButton_ = nullptr;
    QToolButton* modelButton_ = nullptr;
    DictationIndicator* dictationIndicator_ = nullptr;
    QToolButton* voiceButton_ = nullptr;
    HoldToTalkButton* holdToTalk_ = nullptr;
    ComposerDockArea* dockArea_ = nullptr;
    PermissionModeNoticePill* modePill_ = nullptr;
    std::shared_ptr<AudioRecorder> recorder_;
    std::shared_ptr<ComposerVoiceClip> voiceClip_;
    QPointer<ModelDockPanel> modelPanel_;
    std::unique_ptr<TextEditInputFocus> inputFocus_;
    ComposerDocks* docks_ = nullptr;
    std::unique_ptr<PermissionModeEnvironment> permissionEnvironment_;
    ComposerPermissionModes* permissionModes_ = nullptr;
    QPointer<SessionPermissionModePanel> permissionPanel_;
    // What the panel shows: it is built anew once the modes are loaded or switched.
    std::optional<ComposerPermissionModes::PanelContent> permissionPanelContent_;
    std::unique_ptr<ComposerTextHost> textHost_;
    ComposerDictation* dictation_ = nullptr;
    HoldToDictateRegion* dictationHold_ = nullptr;
    ComposerStickers* stickers_ = nullptr;
    EmojiStickerDock* emojiDock_ = nullptr;

    QString lastText_;
    bool skipChipSync_ = false;
    bool settingText_ = false;
    bool refreshing_ = false;
    std::optional<bool> laidOutWide_;
    QStringList bashHistory_;
    int bashHistoryIndex_ = -1;
    QString bashHistoryDraft_;
    std::optional<QString> bashGhost_;
    bool historyLoading_ = false;
    std::optional<qint64> lastPasteAt_;
    int slashIndex_ = 0;
    std::optional<QString> slashDismissedText_;
    SlashComputation slash_;
    QString lastConvId_;
    int lastDismissTick_ = 0;
    // The conversation whose new chips this composer places, while it shows that one.
    std::weak_ptr<ComposerChipHost> chipHost_;
    // The friend chat's long pastes: never in the map the AI conversation sends with.
    QMap<int, QString> ownPasteMap_;
    QList<QMetaObject::Connection> conversationBindings_;
    // A send of this composer created (or is creating) its conversation: what was typed
    // meanwhile goes over to that conversation when it becomes the current one.
    bool carryToCreatedConversation_ = false;
    // Another project was opened over a saved conversation: the new conversation the page moves
    // to starts empty instead of taking the text shown.
    bool projectLeft_ = false;

    // Last member: destroyed first, so no continuation resumes into a destroyed composer.
    TaskScope tasks_;
};

} // namespace tallisk
