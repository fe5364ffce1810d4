/*
 * Builds the message composer and keeps its text, chips, pending lists and docks in step. Drafts
 * and pending lists live in the state container under a key, so they outlast the bar and can
 * change from elsewhere. An edit goes through onTextChanged, which drops the list entries of
 * removed chips, saves the draft and calls refresh; refresh derives what is shown from the current
 * state. Text set by code goes through setComposerText; to keep the chips' entries, lastText_ or
 * skipChipSync_ must be set before it. Another conversation swaps the draft and rebinds the
 * signals.
 */
#include "app/command_bar/command_bar.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/pending_attachments.h"
#include "app/command_bar/chip_text.h"
#include "app/command_bar/command_bar_agent.h"
#include "app/command_bar/command_bar_providers.h"
#include "app/command_bar/composer_dictation.h"
#include "app/command_bar/composer_dock_area.h"
#include "app/command_bar/composer_permission_modes.h"
#include "app/command_bar/pasted_text.h"
#include "app/command_bar/dictation_indicator.h"
#include "app/command_bar/permission_mode_environment.h"
#include "app/command_bar/permission_mode_pill.h"
#include "app/command_bar/qt_audio_recorder.h"
#include "app/command_bar/session_permission_mode.h"
#include "app/command_bar/slash_command_panel.h"
#include "app/command_bar/sticker_dock.h"
#include "app/command_bar/sticker_providers.h"
#include "app/state/project_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/settings_providers.h"
#include "app/state/shared_ui_state.h"
#include "feature_flags.h"
#include "platform/private_temp_folder.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"
#include "utils/token_budget.h"

#include <QtCore/QMimeData>
#include <QtCore/QPointer>
#include <QtCore/QScopedValueRollback>
#include <QtCore/QTimer>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QTextBlock>
#include <QtGui/QTextLayout>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

ComposerClipboard::~ComposerClipboard() = default;

namespace {

// Reads the system clipboard anew on each call and keeps no pointer to its data, which goes when
// the clipboard changes.
class SystemClipboard final : public ComposerClipboard {
public:
    QString text() override
    {
        const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
        return mime && mime->hasText() ? mime->text() : QString();
    }
    QStringList files() override
    {
        QStringList out;
        const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
        if (!mime || !mime->hasUrls())
            return out;
        for (const QUrl& url : mime->urls()) {
            // Web links are passed over; only files on this machine have a path to give.
            if (url.isLocalFile())
                out << url.toLocalFile();
        }
        return out;
    }
    QImage image() override
    {
        const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
        if (!mime || !mime->hasImage())
            return {};
        return qvariant_cast<QImage>(mime->imageData());
    }
};

// The radius of 18 is half the fixed size of 36, which makes the hover background a circle. The
// parent owns the button.
QToolButton* roundButton(const QString& name, const QString& glyph, QWidget* parent)
{
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setText(glyph);
    b->setFixedSize(36, 36);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 18px; color: #475569; font-size: 16px; }"
                                    "QToolButton:hover { background: #E5E5E5; }"
                                    "QToolButton:disabled { color: #DADCE0; }"));
    return b;
}

} // namespace

std::shared_ptr<ComposerClipboard> systemComposerClipboard()
{
    return std::make_shared<SystemClipboard>();
}

namespace {

// The composer's input as dictation sees it.
class CommandBarTextHost final : public ComposerTextHost {
public:
    CommandBarTextHost(CommandBar& bar, std::function<void()> onStateChanged) : bar_(bar), onStateChanged_(std::move(onStateChanged)) {}
    ComposerValue composerValue() const override
    {
        const QTextCursor c = bar_.input()->textCursor();
        ComposerValue v{bar_.input()->toPlainText(), c.selectionStart(), c.selectionEnd()};
        // An input method's unfinished composition sits at the caret as pre-edit text.
        const QTextLayout* layout = c.block().layout();
        if (layout && !layout->preeditAreaText().isEmpty()) {
            v.composingStart = c.position();
            v.composingEnd = c.position() + int(layout->preeditAreaText().size());
        }
        return v;
    }
    void setComposerValue(const ComposerValue& value) override
    {
        ComposerInput* edit = bar_.input();
        // The text goes in first, because the selection is then set as positions in it. Those are
        // clamped, so -1 becomes 0 and a value past the end becomes the end.
        edit->setTextAndCaret(value.text, value.selectionEnd);
        const int size = int(value.text.size());
        QTextCursor c = edit->textCursor();
        c.setPosition(std::clamp(value.selectionStart, 0, size));
        c.setPosition(std::clamp(value.selectionEnd, 0, size), QTextCursor::KeepAnchor);
        edit->setTextCursor(c);
    }
    QWidget* composerWidget() const override { return &bar_; }
    void returnToKeyboard() override { bar_.docks().returnToKeyboard(); }
    void dictationStateChanged() override { onStateChanged_(); }

private:
    CommandBar& bar_;
    std::function<void()> onStateChanged_;
};

} // namespace

// The order here matters: refresh uses the docks, the dictation, the voice clip and the panels
// without checking most of them, so these exist before setOptions makes the first call to it near
// the end.
CommandBar::CommandBar(StateContainer& container, std::shared_ptr<CommandBarAgent> agent, CommandBarOptions options, QWidget* parent)
    : QWidget(parent), container_(container), agent_(std::move(agent)), options_(std::move(options)), clipboard_(systemComposerClipboard())
{
    setObjectName(QStringLiteral("command-bar"));
    // As tall as its content: the chat above takes the rest.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* outer = new QVBoxLayout(this);
    modePill_ = new PermissionModeNoticePill(container_, [this] { return convId(); }, [this] { return agentMode(); }, this);
    outer->addWidget(modePill_, 0, Qt::AlignLeft);
    card_ = new QFrame(this);
    card_->setObjectName(QStringLiteral("command-bar-card"));
    outer->addWidget(card_);
    auto* cardLayout = new QVBoxLayout(card_);
    cardLayout->setContentsMargins(10, 8, 10, 8);
    cardLayout->setSpacing(0);

    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    row->setContentsMargins(0, 0, 0, 0);
    auto* left = new QVBoxLayout;
    left->setSpacing(4);
    expandButton_ = roundButton(QStringLiteral("expand-button"), QStringLiteral("↑"), card_);
    expandButton_->setToolTip(I(QStringLiteral("Expand")));
    voiceButton_ = roundButton(QStringLiteral("voice-button"), QStringLiteral("🎤"), card_);
    modelButton_ = roundButton(QStringLiteral("model-button"), QStringLiteral("◇"), card_);
    modelButton_->setToolTip(I(QStringLiteral("Model")));
    dictationIndicator_ = new DictationIndicator(card_);
    dictationIndicator_->hide();
    left->addStretch();
    left->addWidget(expandButton_);
    left->addWidget(modelButton_);
    left->addWidget(dictationIndicator_);
    left->addWidget(voiceButton_);
    row->addLayout(left);
    row->addSpacing(6);
    input_ = new ComposerInput(card_);
    input_->setObjectName(QStringLiteral("composer-input"));
    row->addWidget(input_, 1, Qt::AlignBottom);
    holdToTalk_ = new HoldToTalkButton([this] { spawnVoice(&ComposerVoiceClip::startVoiceRecording, "composer voice start"); },
                                       [this] { spawnVoice(&ComposerVoiceClip::stopAndSendVoiceRecording, "composer voice send"); },
                                       [this] { spawnVoice(&ComposerVoiceClip::cancelVoiceRecording, "composer voice cancel"); }, card_);
    holdToTalk_->setFixedHeight(36);
    holdToTalk_->hide();
    row->addWidget(holdToTalk_, 1, Qt::AlignBottom);
    row->addSpacing(6);
    stopButton_ = roundButton(QStringLiteral("stop-button"), QStringLiteral("■"), card_);
    stopButton_->setToolTip(I(QStringLiteral("Stop")));
    emojiButton_ = roundButton(QStringLiteral("emoji-button"), QStringLiteral("☺"), card_);
    row->addWidget(stopButton_, 0, Qt::AlignBottom);
    row->addWidget(emojiButton_, 0, Qt::AlignBottom);
    row->addSpacing(2);
    plusButton_ = roundButton(QStringLiteral("plus-button"), QStringLiteral("+"), card_);
    row->addWidget(plusButton_, 0, Qt::AlignBottom);
    cardLayout->addLayout(row);

    dockArea_ = new ComposerDockArea(card_);
    cardLayout->addWidget(dockArea_);
    slashBox_ = new QWidget(dockArea_);
    slashBox_->setObjectName(QStringLiteral("slash-panel"));
    auto* slashLayout = new QVBoxLayout(slashBox_);
    slashLayout->setContentsMargins(0, 8, 0, 0);
    slashLayout->setSpacing(0);
    auto* divider = new QFrame(slashBox_);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: #DADCE0;"));
    slashLayout->addWidget(divider);
    slashPanel_ = new SlashCommandPanel(slashBox_);
    slashLayout->addWidget(slashPanel_, 1);
    slashBox_->hide();
    slashPanel_->onSelect = [this](int index) { onSlashSelect(index); };

    plusPanel_ = new PlusDockPanel({}, dockArea_);
    plusPanel_->hide();
    ComposerStickersHost stickerHost;
    stickerHost.widget = this;
    // These callbacks read options_ when they are called, so options set later take effect without
    // building the sticker part again.
    stickerHost.controller = [this] { return container_.read(chatStickerFavoritesControllerProvider); };
    stickerHost.onSticker = [this] { return options_.onSticker; };
    stickerHost.sendText = [this](QString text) { return options_.onSend ? options_.onSend(std::move(text)) : agent_->send(std::move(text), {}, {}, ComposerSendMode::prompt); };
    stickers_ = new ComposerStickers(std::move(stickerHost), systemStickerFilePicker(), this);
    emojiDock_ = new EmojiStickerDock(*stickers_, dockArea_);
    emojiDock_->hide();
    // textHost_ is made further down; the lambda looks it up when an emoji is picked, not now.
    emojiDock_->onEmoji = [this](const QString& emoji) { textHost_->setComposerValue(insertComposerText(textHost_->composerValue(), emoji)); };

    // Made before the docks, which are given it. Their recording test checks dictation_ and
    // voiceClip_ for null, since both are created after them.
    inputFocus_ = std::make_unique<TextEditInputFocus>(input_);
    // While dictation or a voice clip records, the docks stay shut.
    docks_ = new ComposerDocks(
        *inputFocus_,
        [this] { return (dictation_ && dictation_->isRecording()) || (voiceClip_ && voiceClip_->isRecording()); }, this);
    // Voice mode drops the slash commands the text's chips stood for.
    docks_->onVoiceModeEntering = [this] { setPendingSlash({}); };
    // Creates voiceClip_ too, which syncVoiceMode uses unchecked, so it has to come before the
    // first refresh.
    setAudioRecorder(std::make_shared<QtAudioRecorder>());
    textHost_ = std::make_unique<CommandBarTextHost>(*this, [this] { refresh(); });
    StateContainer* settingsState = &container_;
    dictation_ = new ComposerDictation(
        *textHost_,
        [settingsState]() -> std::optional<QString> {
            const std::optional<UserSettings>& user = settingsState->read(userSettingsProvider).value();
            return user ? user->ai.language : std::nullopt;
        },
        SystemSpeechDictationBackend::instance(), this);
    dictationHold_ = new HoldToDictateRegion(
        input_, [this] { tasks_.spawn([this] { return dictation_->startDictation(); }, "composer dictation start"); },
        [this] { tasks_.spawn([this] { return dictation_->stopDictation(); }, "composer dictation stop"); },
        [this] { tasks_.spawn([this] { return dictation_->cancelDictation(); }, "composer dictation cancel"); });
    connect(docks_, &ComposerDocks::changed, this, [this] { refresh(); });
    docks_->onEmojiOpening = [this] { emojiDock_->warmUp(); };
    StateContainer* state = &container_;
    auto activeProject = [state] { return state->read(activeProjectIdProvider).value(); };
    permissionEnvironment_ = std::make_unique<StatePermissionModeEnvironment>(container_, activeProject);
    ComposerPermissionHost permissionHost;
    permissionHost.widget = this;
    permissionHost.currentConversationId = [this] { return convId(); };
    permissionHost.activeProjectId = activeProject;
    permissionHost.hasOwnSend = [this] { return !agentMode(); };
    permissionHost.scopeFor = [state](QString id) { return state->read(sessionScopeProvider(id)).get(); };
    permissionHost.restoreFocus = [this] { docks_->returnToKeyboard(); };
    permissionHost.showModeNotice = [state](QString id) { state->read(permissionModeNoticeProvider).show(id); };
    permissionModes_ = new ComposerPermissionModes(std::move(permissionHost), *permissionEnvironment_, *docks_, this);
    connect(permissionModes_, &ComposerPermissionModes::changed, this, [this] { refresh(); });
    new PermissionCycleShortcut(input_, [this] {
        // A dock or a dictation holds the input: the mode stays as it is meanwhile.
        if (agentMode() && !input_->isReadOnly())
            tasks_.spawn([this] { return cyclePermissionMode(); }, "composer permission cycle");
    });
    connect(expandButton_, &QToolButton::clicked, this,
            [this] { tasks_.spawn([this] { return expandToFullScreen(); }, "composer full screen"); });

    input_->keyHandler = [this](QKeyEvent* e) { return handleKey(e); };
    input_->onSubmit = [this] { tasks_.spawn([this] { return send(); }, "composer send"); };
    input_->onPaste = [this] { handlePasteIntent(); };
    input_->onEnteredText = [this](const QString& entered) { insertPastedText(entered); };
    input_->onTap = [this] { docks_->onInputBoxTap(); };
    input_->onChipClose = [this](int kind, int ordinal) { closeChip(kind, ordinal); };
    input_->setChipLabel([this](int kind, int ordinal) { return chipLabel(kind, ordinal); });
    // While settingText_ is set, setComposerText is replacing the text and calls onTextChanged
    // itself once the caret is in place. Marking chips is no edit by the user either.
    connect(input_, &QPlainTextEdit::textChanged, this, [this] {
        if (settingText_ || input_->isMarkingChips())
            return;
        onTextChanged();
        // Typed into the field: its text is replaced once the field's own key handling is over
        // (a send meanwhile checks the same).
        if (pasteHidesCommand())
            QTimer::singleShot(0, this, [this] {
                if (pasteHidesCommand())
                    revealPastes();
            });
    });
    connect(input_, &QPlainTextEdit::cursorPositionChanged, this, [this] {
        if (!settingText_ && !input_->isMarkingChips())
            refresh();
    });
    connect(stopButton_, &QToolButton::clicked, this, [this] { agent_->cancelTurn(); });
    connect(plusButton_, &QToolButton::clicked, this, [this] { togglePlusPanel(); });
    connect(modelButton_, &QToolButton::clicked, this, [this] { docks_->toggleModelPanel(); });
    connect(emojiButton_, &QToolButton::clicked, this, [this] { docks_->toggleEmojiPanel(); });
    connect(voiceButton_, &QToolButton::clicked, this, [this] { docks_->toggleVoiceMode(); });

    // The conversation is settled first, so that refresh shows the new one's text and lists and
    // not a mix of both.
    connect(agent_.get(), &CommandBarAgent::changed, this, [this] {
        onConversationMaybeChanged();
        refresh();
    });

    connect(agent_.get(), &CommandBarAgent::projectChanged, this, [this] {
        dictation_->invalidateDictation();
        docks_->closePanel();
        // A mode picked for the unsaved conversation belonged to the project it was begun in.
        if (convId().isEmpty() && agentMode()) {
            container_.read(sessionScopeProvider(QString()))->clearComposerPermissionMode();
            container_.read(permissionModeNoticeProvider).clear();
        }
        // What was typed in the unsaved conversation stays, chips and pastes with it, to be sent
        // in the new project; a saved one keeps its draft, which is written away as soon as the
        // page moves off it.
        if (!convId().isEmpty())
            projectLeft_ = true;
    });

    const auto bindRemove = [this](const std::shared_ptr<Notifier<std::optional<int>>>& n, int kind) {
        connect(n.get(), &NotifierBase::changed, this, [this, signal = n.get(), kind] {
            const std::optional<int> ordinal = signal->value();
            if (!ordinal)
                return;
            // removeChip takes the entry out of the list itself, so the text change it makes must
            // not drop a second one. If nothing was removed, the flag is taken back, or it would
            // swallow the user's next edit.
            skipChipSync_ = true;
            if (!removeChip(kind, *ordinal))
                skipChipSync_ = false;
            // Clearing the request emits the change once more; that call finds no ordinal and
            // returns.
            signal->set(std::nullopt);
        });
    };
    bindRemove(container_.read(pendingSlashTokenRemoveProvider), 1);

    auto& append = container_.read(pendingComposerAppendProvider);
    connect(&append, &NotifierBase::changed, this, [this] { onComposerAppend(); });
    auto& tick = container_.read(commandBarDismissTickProvider);
    // Starting from the present value, the bar does not act on a dismissal that came before it
    // existed.
    lastDismissTick_ = tick->value();
    connect(tick.get(), &NotifierBase::changed, this, [this] { onDismissTick(); });

    // Set before the binding, as draftKey falls back to lastConvId_ and the draft and chip
    // bindings use that key.
    lastConvId_ = convId();
    bindConversationSignals();
    setOptions(options_);
    // A page replaced by a route change takes its composer with it: the text typed there
    // comes back in the composer of the page shown next.
    if (const std::optional<QString> key = draftKey(); key && text().isEmpty()) {
        const QString draft = container_.read(composerDraftProvider(*key))->value();
        if (!draft.isEmpty()) {
            // Set before the text so that the comparison in syncOrphanedChips sees no change and
            // the draft's chips keep their pending entries.
            lastText_ = draft;
            setComposerText(draft, draft.size());
        }
    }
    refresh();
}

CommandBar::~CommandBar()
{
    // The chip host lives in the state container and its callbacks capture this bar, so they are
    // cleared before the bar goes.
    releaseChipHost();
}

void CommandBar::setAudioRecorder(std::shared_ptr<AudioRecorder> recorder)
{
    // A clip being recorded keeps the recorder it started with.
    if (voiceClip_ && voiceClip_->isRecording())
        return;
    recorder_ = std::move(recorder);
    voiceClip_ = std::make_shared<ComposerVoiceClip>(
        this, *recorder_, [this] { return busy(); },
        [this]() -> std::optional<ComposerVoiceClip::Sender> {
            // Asked through options_ when called, so the receiver in force at that moment is used;
            // none means that clips have nowhere to go.
            if (!options_.onVoiceClip)
                return std::nullopt;
            return options_.onVoiceClip;
        },
        privateTemporaryFolder());
    voiceClip_->onRecordingChanged = [this] { refresh(); };
}

// Starts one step of the voice clip as a task. The clip was given the recorder without shared
// ownership, so the task holds both pointers until the step is done.
void CommandBar::spawnVoice(Task<void> (ComposerVoiceClip::*step)(), const char* what)
{
    // A recorder swapped meanwhile leaves the running step its own clip and recorder.
    tasks_.spawn([clip = voiceClip_, step, recorder = recorder_] { return (*clip.*step)(); }, what);
}

void CommandBar::setOptions(CommandBarOptions options)
{
    // Read before options_ is replaced: an open emoji panel is closed only when the bar passes
    // from agent mode to a send of the host's own.
    const bool wasCustom = static_cast<bool>(options_.onSend);
    options_ = std::move(options);
    bindChipHost();
    if (!wasCustom && options_.onSend && docks_->emojiPanelOpen())
        docks_->closePanel();
    // A tile's action may set new options: the old grid goes once its click is over.
    auto* grid = new PlusDockPanel(plusActions(), dockArea_);
    // Stays hidden until syncDockArea chooses it; refresh below does that if the plus panel is
    // open.
    grid->hide();
    dockArea_->release(plusPanel_);
    plusPanel_ = grid;
    connect(grid, &PlusDockPanel::picked, this, [this] { docks_->closePanel(); });
    refresh();
}

void CommandBar::setClipboard(std::shared_ptr<ComposerClipboard> clipboard)
{
    clipboard_ = std::move(clipboard);
}

QString CommandBar::text() const
{
    return input_->toPlainText();
}

// Without a send handler of its own the bar talks to the agent. Slash commands, the shared paste
// map, attachment syncing and the permission tile depend on this.
bool CommandBar::agentMode() const
{
    return !options_.onSend;
}

// A value given by the host wins, even when it is false while the agent is working.
bool CommandBar::busy() const
{
    return options_.busy ? *options_.busy : agent_->isBusy();
}

bool CommandBar::dictating() const
{
    return dictation_ && dictation_->phase() != DictationPhase::idle;
}

bool CommandBar::inputLocked() const
{
    return docks_->inputLocked() || dictating();
}

bool CommandBar::shellMode() const
{
    return shownMode() == ComposerSendMode::shell;
}

ComposerSendMode CommandBar::shownMode() const
{
    return modeOf(text());
}

ComposerSendMode CommandBar::modeOf(const QString& t) const
{
    // Plain text needs no look at the pending lists.
    if (!hasSentinel(t))
        return composerSendMode(t, agentMode());
    // Where attachments are not synced the lists do not belong to this text, so they count as
    // empty.
    const qsizetype images = options_.syncAttachments ? pendingRefs().size() : 0;
    const qsizetype files = options_.syncAttachments ? pendingFiles().size() : 0;
    return composerShownMode(t, images, container_.read(pendingSlashCommandsProvider(convId()))->value(), files, agentMode());
}

// Empty for a conversation that has not been saved yet; its drafts and lists are then kept under
// the empty id.
QString CommandBar::convId() const
{
    return agent_->conversationId();
}

QString CommandBar::pasteKey() const
{
    return convId();
}

QList<ChatImageRef> CommandBar::pendingRefs() const
{
    return container_.read(pendingRefsProvider(convId()))->value();
}

QList<ChatFileRef> CommandBar::pendingFiles() const
{
    return container_.read(pendingFilesProvider(convId()))->value();
}

// The container holds names only; they are looked up in the agent's present commands. The result
// has one entry per name in the same order, known or not, so that chip ordinals still fit.
QList<CommandPtr> CommandBar::pendingSlash() const
{
    const QStringList names = container_.read(pendingSlashCommandsProvider(convId()))->value();
    if (names.isEmpty())
        return {};
    const QList<CommandPtr> known = agentMode() ? agent_->slashCommands() : QList<CommandPtr>();
    QList<CommandPtr> out;
    for (const QString& name : names) {
        const auto it = std::find_if(known.cbegin(), known.cend(), [&](const CommandPtr& c) { return c && c->name == name; });
        if (it != known.cend()) {
            out << *it;
            continue;
        }
        // Not listed (yet): a restored chip whose skills are still loading keeps its name, and
        // the send's own slash handling decides what it is.
        auto named = std::make_shared<Command>();
        named->name = name;
        out << named;
    }
    return out;
}

void CommandBar::setPendingRefs(QList<ChatImageRef> refs)
{
    container_.read(pendingRefsProvider(convId()))->set(std::move(refs));
}

void CommandBar::setPendingFiles(QList<ChatFileRef> files)
{
    container_.read(pendingFilesProvider(convId()))->set(std::move(files));
}

void CommandBar::setPendingSlash(QList<CommandPtr> commands)
{
    QStringList names;
    // A null command is stored as an empty name and keeps its place, or the entries after it would
    // move to the wrong chips.
    for (const CommandPtr& c : commands)
        names << (c ? c->name : QString());
    container_.read(pendingSlashCommandsProvider(convId()))->set(std::move(names));
}

QMap<int, QString> CommandBar::pasteMap() const
{
    return pasteMap(pasteKey());
}

// Outside agent mode the pastes are kept in the bar itself and the key plays no part.
QMap<int, QString> CommandBar::pasteMap(const QString& key) const
{
    if (!agentMode())
        return ownPasteMap_;
    return container_.read(pastedTextRefsProvider(key))->value();
}

void CommandBar::setPasteMap(QMap<int, QString> map)
{
    setPasteMap(std::move(map), pasteKey());
}

void CommandBar::setPasteMap(QMap<int, QString> map, const QString& key)
{
    if (!agentMode()) {
        ownPasteMap_ = std::move(map);
        return;
    }
    container_.read(pastedTextRefsProvider(key))->set(std::move(map));
}

QList<CommandPtr> CommandBar::slashCommands()
{
    return agentMode() ? agent_->slashCommands() : QList<CommandPtr>();
}

// Replaces the text from code. The field's own change signal is muted meanwhile, and onTextChanged
// runs once afterwards if the text differs; otherwise a refresh is enough, as the caret may have
// moved. Last, a paste that hides a command is opened up.
void CommandBar::setComposerText(const QString& text, qsizetype caret)
{
    settingText_ = true;
    const bool changed = input_->toPlainText() != text;
    input_->setTextAndCaret(text, caret);
    settingText_ = false;
    if (changed)
        onTextChanged();
    else
        refresh();
    if (pasteHidesCommand())
        revealPastes();
}

// True when the text refers to a collapsed paste and is a command or shell line either as shown or
// once the paste is expanded. Pastes that the text does not mention expand to nothing new and do
// not count.
bool CommandBar::pasteHidesCommand() const
{
    if (!agentMode())
        return false;
    const QMap<int, QString> pasted = pasteMap();
    if (pasted.isEmpty())
        return false;
    const QString t = text();
    const QString expanded = expandPastedTextRefs(t, pasted);
    return expanded != t && (shownMode() != ComposerSendMode::prompt || modeOf(expanded) != ComposerSendMode::prompt);
}

void CommandBar::revealPastes()
{
    const QMap<int, QString> pasted = pasteMap();
    const QString t = text();
    const QString revealed = expandPastedTextRefs(t, pasted);
    // The new caret is the length of the expanded text before the old one: if the 12 characters
    // before it expand to 300, it goes to 300.
    const qsizetype caret = expandPastedTextRefs(t.left(input_->textCursor().position()), pasted).size();
    // Emptied before the text is set, because setComposerText asks pasteHidesCommand again; with
    // no pastes left the answer is no and the two calls do not go round.
    setPasteMap({});
    lastText_ = revealed; // no chip goes
    setComposerText(revealed, caret);
}

std::optional<QString> CommandBar::draftKey() const
{
    if (options_.draftKey)
        return options_.draftKey;
    // A composer of elsewhere without a key of its own keeps nothing.
    if (options_.onSend)
        return std::nullopt;
    // The conversation whose text is shown, not the agent's current one: between the agent's
    // switch and onConversationMaybeChanged the field still holds the old text.
    return lastConvId_;
}

void CommandBar::onTextChanged()
{
    slashDismissedText_.reset();
    slashIndex_ = 0;
    // Runs before the refresh, which labels chips by ordinal and needs the lists to match the text
    // already.
    syncOrphanedChips();
    if (const std::optional<QString> key = draftKey())
        container_.read(composerDraftProvider(*key))->set(text());
    recomputeBashGhost();
    refresh();
}

// Finds the chips that an edit removed and drops their entries from the pending lists. With two
// images pending and Backspace taking the second chip, the removed range holds image ordinal 1, so
// the second reference goes and the first stays.
void CommandBar::syncOrphanedChips()
{
    const QString oldText = lastText_;
    const QString newText = text();
    // Taken over before the early returns below, so that the next edit is compared with this text.
    lastText_ = newText;
    if (oldText == newText)
        return;
    // Whoever set the flag has changed the lists already; it covers one change of the text and is
    // used up here.
    if (skipChipSync_) {
        skipChipSync_ = false;
        return;
    }
    const QTextCursor cursor = input_->textCursor();
    // With a selection there is no single place where the edit ended, so removedTextRange goes by
    // the common start and end alone.
    const std::optional<qsizetype> caret = cursor.hasSelection() ? std::nullopt : std::optional<qsizetype>(cursor.position());
    const auto range = removedTextRange(oldText, newText, caret);
    if (!range)
        return;
    if (options_.syncAttachments && agentMode()) {
        const QSet<int> images = removedSentinelOrdinals(oldText, range->first, range->second, QChar(kImageSentinel));
        if (!images.isEmpty())
            setPendingRefs(withoutOrdinals(pendingRefs(), images));
        const QSet<int> files = removedSentinelOrdinals(oldText, range->first, range->second, QChar(kFileSentinel));
        if (!files.isEmpty())
            setPendingFiles(withoutOrdinals(pendingFiles(), files));
    }
    const QSet<int> slash = removedSentinelOrdinals(oldText, range->first, range->second, QChar(kSlashSentinel));
    if (!slash.isEmpty())
        setPendingSlash(withoutOrdinals(pendingSlash(), slash));
}

// Gives an empty label when the list has no entry for the chip. Slash chips are answered first, as
// they do not depend on attachment syncing.
ComposerInput::Chip CommandBar::chipLabel(int kind, int ordinal) const
{
    if (kind == 1) {
        const QList<CommandPtr> commands = pendingSlash();
        if (ordinal < commands.size() && commands[ordinal])
            return {QLatin1Char('/') + getCommandName(*commands[ordinal]), true};
        return {};
    }
    if (!options_.syncAttachments)
        return {};
    if (kind == 0) {
        const QList<ChatImageRef> refs = pendingRefs();
        if (ordinal < refs.size())
            return {I(QStringLiteral("Image #{n}"), {{QStringLiteral("n"), refs[ordinal].index}}), true};
        return {};
    }
    const QList<ChatFileRef> files = pendingFiles();
    if (ordinal < files.size())
        return {files[ordinal].fileName() + files[ordinal].lineRangeSuffix(), true};
    return {};
}

void CommandBar::refresh()
{
    // Re-highlighting the chips moves the document's cursor, which asks for a refresh again.
    if (refreshing_)
        return;
    const QScopedValueRollback<bool> guard(refreshing_, true);
    if (agentMode()) {
        // Worked out before the docks, because whether the slash list is visible decides which
        // panel they show and how high it is.
        const QTextCursor cursor = input_->textCursor();
        slash_ = computeSlash(text(), cursor.position(), slashCommands(), pendingSlash(), slashDismissedText_,
                              I18n::locale() == QLatin1String(I18n::chinese));
    } else {
        slash_ = {};
    }
    if (docks_->child(agentMode(), slash_.visible) == ComposerDockChild::slash)
        slashPanel_->setContent(slash_.suggestions, slashIndex_, slash_.argumentHint);
    // The model and permission panels are created or released here, before syncDockArea picks one
    // of their pointers to show.
    emojiDock_->sync(options_.enableStickers);
    syncModelPanel();
    syncPermissionPanel();
    syncDockArea();
    syncVoiceMode();
    modePill_->refresh();

    const bool shell = shellMode();
    input_->setShellMode(shell);
    input_->setReadOnly(inputLocked());
    input_->setPlaceholder(shell ? I(QStringLiteral("Run a shell command…")) : I(options_.hintText));
    // The completion hint belongs to shell lines, so it is cleared as soon as the text is
    // something else.
    input_->setGhost(shell ? bashGhost_ : std::nullopt);
    input_->setTokenBudgetRanges(isTokenBudgetEnabled() ? findTokenBudgetPositions(text()) : QList<std::pair<qsizetype, qsizetype>>());
    input_->refreshChips();

    // An ongoing dictation keeps its hold region, though it locks the input.
    // Without a voice-clip receiver, holding the input dictates.
    const bool dictationMode = !options_.onVoiceClip;
    // Where the system has no recogniser the hold is not offered at all.
    dictationHold_->setEnabled(dictationMode && dictation_->available() && !busy() && (!inputLocked() || dictation_->isRecording()));
    // Offered only if the host gave both a list of models and a way to choose one, and hidden
    // while dictating.
    modelButton_->setVisible(agentMode() && !dictating() && options_.selectModel && options_.models);
    dictationIndicator_->setPhase(dictation_->phase());
    dictationIndicator_->setVisible(agentMode() && dictating());
    stopButton_->setVisible(agentMode());
    stopButton_->setEnabled(busy());
    emojiButton_->setVisible(!agentMode());
    emojiButton_->setText(docks_->emojiPanelOpen() ? QStringLiteral("⌨") : QStringLiteral("☺"));
    plusButton_->setText(docks_->plusPanelOpen() ? QStringLiteral("⌨") : QStringLiteral("+"));

    // The expand button shows once the text wraps to three lines at the row's text width.
    expandButton_->setVisible(!inputLocked() && wrapsToThreeLines());
    // One to five visible lines; the row grows with the text.
    const qreal lineHeight = QFontMetricsF(input_->font()).lineSpacing();
    // A plain text edit's document gives its height in lines, not pixels. With a line spacing of
    // 20, three lines make 72 pixels and five make 112, while a single line's 32 is raised to 36.
    const int shown = std::clamp(int(input_->document()->size().height()), 1, 5);
    input_->setFixedHeight(std::clamp(int(std::ceil(shown * lineHeight)) + 12, 36, 118));
    layoutCard();
    // Emitted last, so that listeners find the bar already settled.
    Q_EMIT stateChanged();
}

bool CommandBar::wrapsToThreeLines() const
{
    const qreal width = card_->width() - 20 - 140 + 36;
    const QString t = text();
    if (width <= 0 || t.isEmpty())
        return false;
    // Asked at every keystroke: only the start of a long text is laid out, up to the third
    // line. Two line breaks settle it; else the first line is at most width pixels of glyphs
    // a pixel wide or more, so three lines fit in a prefix of three times that.
    const qsizetype firstBreak = t.indexOf(QLatin1Char('\n'));
    if (firstBreak >= 0 && t.indexOf(QLatin1Char('\n'), firstBreak + 1) >= 0)
        return true;
    // With a card 600 wide the text width is 476, so at most 476 * 3 + 3 = 1431 characters are
    // laid out, however long the text is.
    QTextLayout layout(t.left(qsizetype(std::ceil(width)) * 3 + 3), input_->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    // Stops at the third line, since the answer cannot change after it.
    for (QTextLine line = layout.createLine(); line.isValid() && lines < 3; line = layout.createLine()) {
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return lines >= 3;
}

bool CommandBar::wideLayout() const
{
    // Goes by the whole window, so the style does not change when something beside the bar takes
    // up room.
    return window()->width() >= 600;
}

void CommandBar::layoutCard()
{
    const bool wide = wideLayout();
    // The cast holds because the constructor installs a QVBoxLayout on the bar; another kind of
    // layout there would break it.
    auto* outer = static_cast<QVBoxLayout*>(layout());
    // refresh comes here at every keystroke, and setting a style sheet makes the card be styled
    // again, so it is done only when the width passes the limit.
    if (laidOutWide_ != wide) {
        laidOutWide_ = wide;
        applyCardStyle(outer, wide);
    }
}

void CommandBar::applyCardStyle(QVBoxLayout* outer, bool wide)
{
    if (wide) {
        outer->setContentsMargins(10, 6, 10, 10);
        card_->setStyleSheet(QStringLiteral("#command-bar-card { background: white; border: 1px solid #DADCE0; border-radius: 26px; }"));
    } else {
        outer->setContentsMargins(0, 6, 0, 0);
        card_->setStyleSheet(QStringLiteral("#command-bar-card { background: white; border: none; border-top-left-radius: 22px; "
                                            "border-top-right-radius: 22px; }"));
    }
}

void CommandBar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Wrapping, the card's style and the dock's height depend on the size, so they are worked out
    // again.
    refresh();
}

void CommandBar::mousePressEvent(QMouseEvent* event)
{
    // Presses that no control took land here: the composer's own background.
    if (event->button() == Qt::LeftButton)
        docks_->onBackgroundTap(!dictating());
    QWidget::mousePressEvent(event);
}

void CommandBar::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    refresh();
    // Text handed over while no bar was shown (the main page was being rebuilt) lands here.
    onComposerAppend();
}

void CommandBar::bindConversationSignals()
{
    // The notifiers belong to the container and may outlast a conversation's time on screen. Left
    // connected, the old ones would go on changing this bar.
    for (const QMetaObject::Connection& c : conversationBindings_)
        disconnect(c);
    conversationBindings_.clear();
    auto& pending = container_.read(pendingInputProvider(convId()));
    conversationBindings_ << connect(&pending, &NotifierBase::changed, this, [this] { onPendingInput(); });
    auto& slashList = container_.read(pendingSlashCommandsProvider(convId()));
    conversationBindings_ << connect(slashList.get(), &NotifierBase::changed, this, [this] { input_->refreshChips(); });
    // A draft put back from elsewhere (a redo brings back what a rewind replaced) shows here.
    if (const std::optional<QString> key = draftKey()) {
        auto& draft = container_.read(composerDraftProvider(*key));
        conversationBindings_ << connect(draft.get(), &NotifierBase::changed, this, [this, key = *key, n = draft.get()] {
            // The bar's own saving of the draft comes back here with the same text and stops.
            // Without this, typing in the middle would send the caret to the end at each
            // keystroke.
            if (draftKey() != key || n->value() == text())
                return;
            lastText_ = n->value();
            setComposerText(n->value(), n->value().size());
        });
    }
    bindChipHost();
    // Input may have been left for this conversation before the signal was connected, so it is
    // looked for once right away.
    onPendingInput();
}

// Lets code elsewhere read and change this composer's text and chips through the container. An
// earlier binding is given up first, since the key or the options may have changed; without a key,
// syncing or agent mode there is none.
void CommandBar::bindChipHost()
{
    releaseChipHost();
    const std::optional<QString> key = draftKey();
    if (!key || !options_.syncAttachments || !agentMode())
        return;
    const std::shared_ptr<ComposerChipHost> host = container_.read(composerChipHostProvider(*key));
    host->owner = this;
    host->text = [this] { return text(); };
    host->caret = [this] { return qsizetype(input_->textCursor().position()); };
    host->apply = [this](const QString& changed, qsizetype caret) {
        // Returns before the flag is set: an unchanged text would not use it up, and the user's
        // next edit would then pass without its chips being checked.
        if (changed == text())
            return;
        // The pending lists were changed with the chips.
        skipChipSync_ = true;
        setComposerText(changed, caret);
    };
    chipHost_ = host;
}

void CommandBar::releaseChipHost()
{
    const std::shared_ptr<ComposerChipHost> host = chipHost_.lock();
    chipHost_.reset();
    // Another bar may have taken over the same key meanwhile; its callbacks must stay, so only the
    // bar's own are cleared.
    if (host && host->owner == this)
        *host = ComposerChipHost();
}

// Moves the composer to the agent's current conversation. The old text is saved under the old id,
// the new id is taken over, the matching draft is shown, and the signals are bound to the new
// conversation last.
void CommandBar::onConversationMaybeChanged()
{
    const QString id = convId();
    if (id == lastConvId_)
        return;
    dictation_->invalidateDictation();
    docks_->closePanel();
    const bool fromNewConversation = lastConvId_.isEmpty();
    if (!lastConvId_.isEmpty())
        container_.read(composerDraftProvider(lastConvId_))->set(text());
    // Must change before setComposerText, which saves the text under draftKey; with the old id
    // still in place the new draft would overwrite the old conversation's.
    lastConvId_ = id;
    if (!id.isEmpty()) {
        QString draft = container_.read(composerDraftProvider(id))->value();
        // Typed while this composer's send was creating the conversation: it belongs there.
        if (fromNewConversation && carryToCreatedConversation_ && draft.isEmpty()) {
            draft = text();
            // The text moves to the created conversation, so the unsaved draft is emptied and does
            // not turn up again in the next new one.
            if (!options_.onSend)
                container_.read(composerDraftProvider(QString()))->set(QString());
        }
        carryToCreatedConversation_ = false;
        lastText_ = draft;
        setComposerText(draft, draft.size());
    } else if (projectLeft_) {
        // The project changed while a saved conversation was shown, so the field's text belongs to
        // that one; the new page gets the unsaved conversation's own draft instead.
        const QString draft = container_.read(composerDraftProvider(QString()))->value();
        lastText_ = draft;
        setComposerText(draft, draft.size());
    } else if (!options_.onSend) {
        // A new conversation keeps the text shown as its own draft.
        container_.read(composerDraftProvider(QString()))->set(text());
    }
    projectLeft_ = false;
    bindConversationSignals();
}

void CommandBar::onPendingInput()
{
    auto& pending = container_.read(pendingInputProvider(convId()));
    const std::optional<QString> value = pending.value();
    if (!value)
        return;
    // The text is about to be replaced, so the commands of its old chips go first.
    setPendingSlash({});
    // Handed over from elsewhere: its own chip characters would claim the pending attachments.
    const QString handed = stripChipCharacters(*value);
    // Without syncing the lists are given as empty, and attachment tokens stay ordinary text.
    const QString chips = options_.syncAttachments ? attachmentTokensToSentinels(handed, pendingRefs(), pendingFiles())
                                                   : attachmentTokensToSentinels(handed, {}, {});
    lastText_ = chips;
    setComposerText(chips, chips.size());
    input_->setFocus();
    // Cleared once the text is in place. This signals again, and that call returns at the empty
    // value.
    pending.set(std::nullopt);
}

void CommandBar::onComposerAppend()
{
    // A bar on a page being replaced leaves the text to the bar that is shown next.
    if (!isVisible())
        return;
    auto& append = container_.read(pendingComposerAppendProvider);
    const std::optional<QString> value = append.value();
    if (!value || value->isEmpty())
        return;
    appendText(*value);
    // Emptied after use, so that this bar when shown again, or another one, does not append the
    // same text twice.
    append.set(std::nullopt);
}

void CommandBar::onDismissTick()
{
    const int value = container_.read(commandBarDismissTickProvider)->value();
    if (value == lastDismissTick_)
        return;
    // Remembered before the docks close, so the same tick is not acted on twice.
    lastDismissTick_ = value;
    docks_->dismissFromBackgroundTap();
    refresh();
}

void CommandBar::togglePlusPanel()
{
    docks_->togglePlusPanel();
}

// The panel exists only while it is open: closing releases it, and the next opening builds a new
// one with the models and the selection of that moment.
void CommandBar::syncModelPanel()
{
    const bool show = docks_->modelPanelOpen() && agentMode() && options_.models && options_.selectModel;
    if (!show) {
        // Later: the panel may be the one emitting the choice that closed it.
        dockArea_->release(modelPanel_);
        modelPanel_ = nullptr;
        return;
    }
    if (modelPanel_)
        return;
    const std::optional<QString> selected = options_.selectedModelId ? options_.selectedModelId() : std::nullopt;
    modelPanel_ = new ModelDockPanel(options_.models(), selected, dockArea_);
    modelPanel_->setObjectName(QStringLiteral("model-panel"));
    connect(modelPanel_, &ModelDockPanel::modelSelected, this, [this](const AiModel& model) {
        // Closing the panel leads to a refresh that releases it while its own signal is still
        // running. The task therefore takes a copy of the model and does not rely on the panel's.
        docks_->closePanel();
        tasks_.spawn([this, model] { return selectComposerModel(this, model, options_.selectModel); },
                     "composer model switch");
    });
    modelPanel_->show();
}

QList<CommandBarPlusAction> CommandBar::plusActions() const
{
    QList<CommandBarPlusAction> actions = options_.plusActions;
    if (agentMode()) {
        // The tile's action runs later and changes the bar, though the list of tiles is put
        // together in a const method.
        CommandBar* self = const_cast<CommandBar*>(this);
        actions.append(PlusDockPanel::permissionsAction([self] {
            // Read at the click, so the task is told whether something was recording then and not
            // when it gets to run.
            const bool recording = self->dictation_->isRecording() || self->voiceClip_->isRecording();
            self->tasks_.spawn([self, recording] { return self->permissionModes_->openPermissionPanel(recording); },
                               "composer permission panel");
        }));
    }
    return actions;
}

void CommandBar::syncPermissionPanel()
{
    const bool show = docks_->permissionPanelOpen() && agentMode();
    if (!show) {
        // Later: the panel may be the one emitting the choice that closed it.
        dockArea_->release(permissionPanel_);
        permissionPanel_ = nullptr;
        return;
    }
    // Compared by value: refresh comes here often, and a panel whose content is the same is kept,
    // while a difference builds a new one in its place.
    const ComposerPermissionModes::PanelContent content = permissionModes_->panelContent();
    if (permissionPanel_ && permissionPanelContent_ == content)
        return;
    dockArea_->release(permissionPanel_);
    permissionPanelContent_ = content;
    permissionPanel_ = permissionModes_->permissionPanel(dockArea_);
    permissionPanel_->setObjectName(QStringLiteral("permission-panel"));
}

// Puts the panel that the docks ask for into the area, or none. The panels must be up to date by
// now, which is why refresh calls this after the other sync steps.
void CommandBar::syncDockArea()
{
    const ComposerDockChild child = docks_->child(agentMode(), slash_.visible);
    QWidget* panel = nullptr;
    switch (child) {
    case ComposerDockChild::permission: panel = permissionPanel_; break;
    case ComposerDockChild::model: panel = modelPanel_; break;
    case ComposerDockChild::slash: panel = slashBox_; break;
    case ComposerDockChild::plus: panel = plusPanel_; break;
    case ComposerDockChild::emoji: panel = emojiDock_; break;
    case ComposerDockChild::none: break;
    }
    dockArea_->showChild(composerDockKey(child), panel, docks_->height(agentMode(), slash_.visible, window()->height()));
}

void CommandBar::syncVoiceMode()
{
    // The hold button takes the input's place in the row, so exactly one of the two is shown. The
    // switch between them appears only outside agent mode and with a receiver for clips.
    const bool voice = docks_->voiceMode();
    input_->setVisible(!voice);
    holdToTalk_->setVisible(voice);
    holdToTalk_->setState(voiceClip_->isRecording(), busy());
    voiceButton_->setVisible(!agentMode() && options_.onVoiceClip);
    voiceButton_->setText(voice ? QStringLiteral("⌨") : QStringLiteral("🎤"));
    voiceButton_->setToolTip(voice ? I(QStringLiteral("Keyboard")) : I(QStringLiteral("Voice")));
}

// Lets the host do the step if it gave a handler for it, and otherwise leaves it to the permission
// modes.
Task<void> CommandBar::cyclePermissionMode()
{
    co_await tasks_.enter();
    if (options_.onCyclePermissionMode) {
        co_await options_.onCyclePermissionMode();
    } else {
        // The new conversation too: its scope keeps the choice for the first send.
        co_await permissionModes_->selectPermissionMode(std::nullopt);
    }
}

Task<void> CommandBar::cycleFromFullScreen(QString conversation)
{
    co_await tasks_.enter();
    // The editor stays open over a composer that may have moved to another conversation.
    if (convId() != conversation)
        co_return;
    if (options_.onCyclePermissionMode)
        co_await options_.onCyclePermissionMode();
    else
        co_await permissionModes_->selectPermissionMode(std::nullopt, false);
}

namespace {

// The composer's text once the full-screen editor, opened over atOpen, gave back edited: a send
// that failed meanwhile came back in front of what the composer held, and both stay.
QString withFullScreenText(const QString& now, const QString& atOpen, const QString& edited)
{
    // Nothing came in meanwhile, or the composer was emptied, so the edited text stands alone.
    if (now == atOpen || now.isEmpty())
        return edited;
    // With "b" at opening, "a" and "b" on two lines now and "bc" edited, the "b" at the end is
    // exchanged and "a" stays in front. An empty opening text is left out because every text ends
    // with it; the last line then joins the two with a line break.
    if (!atOpen.isEmpty() && now.endsWith(atOpen))
        return now.left(now.size() - atOpen.size()) + edited;
    return now + QLatin1Char('\n') + edited;
}

} // namespace

// Opens the text in the full-screen editor and brings the result back. What the editor needs is
// captured before the wait, because the bar may have moved to another conversation by the time it
// closes.
Task<void> CommandBar::expandToFullScreen()
{
    co_await tasks_.enter();
    if (docks_->voiceMode())
        co_return;
    docks_->closePanelsForFullScreen();
    const QString conversation = convId();
    // Stays empty outside agent mode and for an unsaved conversation. In that case the mode step
    // needs the host's own handler and the shown mode is the one from the options.
    std::optional<QString> conversationId;
    if (agentMode() && !conversation.isEmpty())
        conversationId = conversation;
    std::function<Task<void>()> cycle;
    std::function<std::optional<PermissionMode>()> current = options_.currentPermissionMode;
    if (agentMode() && (options_.onCyclePermissionMode || conversationId))
        cycle = [this, conversation] { return cycleFromFullScreen(conversation); };
    if (agentMode() && !options_.onCyclePermissionMode && conversationId) {
        StateContainer* state = &container_;
        current = [state, id = *conversationId] { return state->read(sessionScopeProvider(id))->permissionMode(); };
    }
    // What is typed there belongs to the draft it was opened from, whatever the composer shows or
    // whether it is still there when the page closes (another conversation, a quit, a kill).
    const std::optional<QString> key = draftKey();
    const QString atOpen = text();
    // Text entered there goes through the composer's own entry, so long text collapses as here,
    // its paste kept with that draft.
    std::function<std::optional<QString>(const QString&)> admit = [self = QPointer<CommandBar>(this), key,
                                                                   pastes = pasteKey()](const QString& t) -> std::optional<QString> {
        // The editor can outlast the bar; its text is then still normalised, but long pastes are
        // no longer collapsed.
        if (!self)
            return normalizePastedText(t);
        return self->admitEnteredText(t, key, pastes);
    };
    std::function<void(const QString&)> keep;
    if (key) {
        // The editor's text as last written into the draft: a draft changed meanwhile from
        // elsewhere (a failed send given back in front) keeps that change.
        auto written = std::make_shared<QString>(atOpen);
        // Merges each change into the draft against the text last written. If "hi" was written,
        // the draft now has "x" on a line before "hi", and "hi you" is typed, the draft keeps "x"
        // and gets "hi you" after it. The lifetime check comes first, as the container is held by
        // a plain pointer.
        keep = [state = &container_, alive = container_.lifetime(), key = *key, written](const QString& t) {
            if (alive.expired() || t == *written)
                return;
            const std::shared_ptr<Notifier<QString>>& draft = state->read(composerDraftProvider(key));
            draft->set(withFullScreenText(draft->value(), *written, t));
            *written = t;
        };
    }
    // Noted now, because keep is moved away in the call below.
    const bool keptAsTyped = bool(keep);
    const QString edited = co_await openFullScreenComposer(window(), atOpen, I(options_.hintText), conversationId, std::move(cycle),
                                                           std::move(current), std::move(admit), std::move(keep));
    docks_->returnToKeyboard();
    if (draftKey() != key)
        co_return; // kept in its own draft; this composer now shows another
    // With a key the draft already holds the merged text, and merging once more could repeat what
    // was typed. Without one nothing was written meanwhile, so the merge with the field's text
    // happens here.
    const QString merged = keptAsTyped ? container_.read(composerDraftProvider(*key))->value() : withFullScreenText(text(), atOpen, edited);
    lastText_ = merged;
    setComposerText(merged, merged.size());
}

} // namespace tallisk
