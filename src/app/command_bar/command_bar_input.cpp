// What the composer does with what the user types: keys, the queue and shell history, the slash
// panel, chips, sending and pasting.

#include "app/command_bar/command_bar.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/composer_draft_store.h"
#include "app/command_bar/command_bar_providers.h"
#include "app/command_bar/chip_text.h"
#include "app/command_bar/command_bar_agent.h"
#include "app/command_bar/pasted_text.h"
#include "app/components/app_toast.h"
#include "query/command_queue.h"
#include "utils/i18n/i18n.h"
#include "utils/image/image_decode.h"
#include "utils/shell/shell_exec.h"
#include "utils/shell/shell_history.h"
#include "utils/state/state_container.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtGui/QKeyEvent>

namespace tallisk {

namespace {

qint64 monotonicMs()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

bool isEnter(int key)
{
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

QStringList commandNames(const QList<CommandPtr>& commands)
{
    QStringList names;
    for (const CommandPtr& c : commands)
        names << (c ? c->name : QString());
    return names;
}

// A failed text with what was typed after it, and the pastes of both. Pastes made meanwhile
// were numbered from one again; they move past the failed text's own, so each placeholder
// still opens to its own paste.
std::pair<QString, QMap<int, QString>> joinFailedText(const QString& raw, const QMap<int, QString>& pasted, const QString& typedNow,
                                                      const QMap<int, QString>& newer)
{
    QMap<int, QString> map = pasted;
    const int shift = pasted.isEmpty() ? 0 : pasted.lastKey();
    const QString typed = shiftPastedTextRefs(typedNow, newer, shift);
    for (auto it = newer.cbegin(); it != newer.cend(); ++it)
        map.insert(it.key() + shift, it.value());
    return {typed.isEmpty() ? raw : raw + QLatin1Char('\n') + typed, map};
}

// A failed send goes back to the conversation it was sent from, before what that conversation
// holds now (typed meanwhile, or its stored draft when another one is shown), joined by a line
// break as a queue recall joins prompts, so the failed text's chip ordinals come first in every
// pending list. Returns the conversation's text.
QString restoreFailedSend(StateContainer& state, const QString& conversation, const QString& raw, const QList<ChatImageRef>& refs,
                          const QStringList& commands, const QList<ChatFileRef>& files, const QMap<int, QString>& pasted, bool attachments)
{
    auto& draft = *state.read(composerDraftProvider(conversation));
    auto& pastes = *state.read(pastedTextRefsProvider(conversation));
    const auto [restored, map] = joinFailedText(raw, pasted, draft.value(), pastes.value());
    if (attachments) {
        auto& pendingRefs = *state.read(pendingRefsProvider(conversation));
        pendingRefs.set(refs + pendingRefs.value());
        auto& pendingFiles = *state.read(pendingFilesProvider(conversation));
        pendingFiles.set(files + pendingFiles.value());
    }
    auto& slash = *state.read(pendingSlashCommandsProvider(conversation));
    slash.set(commands + slash.value());
    pastes.set(map);
    draft.set(restored);
    return restored;
}
} // namespace

bool CommandBar::slashPanelShown() const
{
    return docks_->child(agentMode(), slash_.visible) == ComposerDockChild::slash;
}

bool CommandBar::handleKey(QKeyEvent* e)
{
    if (e->type() != QEvent::KeyPress)
        return false;
    const int key = e->key();
    const Qt::KeyboardModifiers mods = e->modifiers();
    const bool shift = mods & Qt::ShiftModifier;
    if ((key == Qt::Key_B) && (mods & (Qt::ControlModifier | Qt::MetaModifier))) {
        if (!requestAllShellBackgrounds().isEmpty())
            return true;
    }
    if (slashPanelShown()) {
        if (key == Qt::Key_Escape) {
            onSlashDismiss();
            return true;
        }
        if (!slash_.suggestions.isEmpty()) {
            if (key == Qt::Key_Up) {
                onSlashNavigate(-1);
                return true;
            }
            if (key == Qt::Key_Down) {
                onSlashNavigate(1);
                return true;
            }
            if (isEnter(key) || (key == Qt::Key_Tab && !shift)) {
                onSlashSelect();
                return true;
            }
        }
    }
    const bool shell = shellMode();
    const QTextCursor cursor = input_->textCursor();
    if (shell && bashGhost_) {
        const bool atEnd = !cursor.hasSelection() && cursor.position() == text().size();
        if ((key == Qt::Key_Right && atEnd) || (key == Qt::Key_Tab && !shift)) {
            acceptBashGhost();
            return true;
        }
    }
    // In the friend chat these keys belong to the field: they never reach the AI conversation.
    if (!agentMode())
        return false;
    if (key == Qt::Key_Escape && !shell) {
        popQueued();
        return true;
    }
    if (key == Qt::Key_Up) {
        if (handleArrowUp())
            return true;
        if (shell) {
            recallBashHistory(1);
            return true;
        }
        return false;
    }
    if (key == Qt::Key_Down && shell) {
        recallBashHistory(-1);
        return true;
    }
    return false;
}

void CommandBar::popQueued()
{
    if (busy()) {
        agent_->cancelTurn();
        return;
    }
    CommandQueue* queue = agent_->activeQueue();
    if (!queue)
        return;
    const QString current = text();
    const QTextCursor cursor = input_->textCursor();
    const int caret = cursor.hasSelection() ? int(current.size()) : cursor.position();
    const std::optional<PoppedEditable> popped = queue->popAllEditable(caret, current);
    if (!popped)
        return;
    const QString chips = recalledTextToChips(popped->text, popped->images, popped->files);
    // The recalled prompts come before the text already in the composer, so their attachments
    // go before the ones already pending.
    if (!popped->images.isEmpty())
        setPendingRefs(popped->images + pendingRefs());
    if (!popped->files.isEmpty())
        setPendingFiles(popped->files + pendingFiles());
    lastText_ = chips;
    // Tokens turned into chips before the caret shorten the text in front of it.
    const qsizetype caretAt = std::clamp<qsizetype>(popped->baseOffset - (popped->text.size() - chips.size()), 0, chips.size());
    setComposerText(chips, caretAt);
    input_->setFocus();
}

bool CommandBar::handleArrowUp()
{
    if (busy())
        return false;
    CommandQueue* queue = agent_->activeQueue();
    if (!queue || !queue->hasEditableCommands())
        return false;
    if (text().left(input_->textCursor().position()).contains(QLatin1Char('\n')))
        return false;
    popQueued();
    return true;
}

void CommandBar::recomputeBashGhost()
{
    bashGhost_.reset();
    const QString t = text();
    if (!agentMode() || !t.startsWith(QLatin1Char('!')))
        return;
    const QString command = t.mid(1);
    if (command.size() < 2 || command.trimmed().isEmpty())
        return;
    if (bashHistory_.isEmpty()) {
        if (!historyLoading_)
            tasks_.spawn([this] { return loadBashHistory(0); }, "composer shell history");
        return;
    }
    bashGhost_ = ShellHistory::completion(command, bashHistory_);
}

Task<void> CommandBar::loadBashHistory(int retryStep)
{
    co_await tasks_.enter();
    historyLoading_ = true;
    QStringList history;
    try {
        history = co_await agent_->shellHistory();
    } catch (...) {
        // Unreadable history: no ghost and no recall.
    }
    historyLoading_ = false;
    bashHistory_ = history;
    if (history.isEmpty())
        co_return;
    if (retryStep != 0) {
        recallBashHistory(retryStep);
    } else {
        recomputeBashGhost();
        refresh();
    }
}

void CommandBar::acceptBashGhost()
{
    if (!bashGhost_)
        return;
    const QString t = text() + *bashGhost_;
    setComposerText(t, t.size());
}

void CommandBar::recallBashHistory(int step)
{
    if (bashHistory_.isEmpty()) {
        if (!historyLoading_)
            tasks_.spawn([this, step] { return loadBashHistory(step); }, "composer shell history");
        return;
    }
    if (bashHistoryIndex_ == -1)
        bashHistoryDraft_ = text();
    bashHistoryIndex_ = std::clamp(bashHistoryIndex_ + step, -1, int(bashHistory_.size()) - 1);
    const QString t = bashHistoryIndex_ == -1 ? bashHistoryDraft_ : QLatin1Char('!') + bashHistory_[bashHistoryIndex_];
    setComposerText(t, t.size());
}

void CommandBar::onSlashNavigate(int step)
{
    const int n = int(slash_.suggestions.size());
    if (!slashPanelShown() || n == 0)
        return;
    slashIndex_ = ((slashIndex_ + step) % n + n) % n;
    refresh();
}

void CommandBar::onSlashSelect(std::optional<int> tapped)
{
    const int n = int(slash_.suggestions.size());
    if (!slashPanelShown() || n == 0)
        return;
    int index = std::clamp(slashIndex_, 0, n - 1);
    if (tapped) {
        if (*tapped < 0 || *tapped >= n)
            return;
        index = *tapped;
    }
    const SlashCommandSuggestion chosen = slash_.suggestions[index];
    const std::optional<MidInputSlashCommand> mid = slash_.midInput;
    const QString chip = QString(QChar(kSlashSentinel)) + QLatin1Char(' ');
    if (!mid) {
        slashIndex_ = 0;
        setComposerText(chip, chip.size());
        setPendingSlash({chosen.command});
    } else {
        QString t = text();
        // The new chip's entry goes at its place among the slash chips, so chips after it keep
        // their commands.
        const int ordinal = int(t.left(mid->startPos).count(QChar(kSlashSentinel)));
        t.replace(mid->startPos, mid->token.size(), chip);
        QList<CommandPtr> commands = pendingSlash();
        commands.insert(std::min<qsizetype>(ordinal, commands.size()), chosen.command);
        setPendingSlash(commands);
        lastText_ = t;
        setComposerText(t, mid->startPos + chip.size());
    }
    input_->setFocus();
}

void CommandBar::onSlashDismiss()
{
    slashDismissedText_ = text();
    refresh();
}

bool CommandBar::removeChip(int kind, int ordinal)
{
    const std::optional<ChipEdit> edit = kind == 1 ? removeSlashSentinel(text(), ordinal)
                                                   : removeSentinel(text(), QChar(kind == 0 ? kImageSentinel : kFileSentinel), ordinal);
    if (!edit)
        return false;
    setComposerText(edit->text, edit->caret);
    return true;
}

void CommandBar::closeChip(int kind, int ordinal)
{
    if (kind == 0)
        setPendingRefs(withoutOrdinals(pendingRefs(), {ordinal}));
    else if (kind == 1)
        setPendingSlash(withoutOrdinals(pendingSlash(), {ordinal}));
    else
        setPendingFiles(withoutOrdinals(pendingFiles(), {ordinal}));
    skipChipSync_ = true;
    if (!removeChip(kind, ordinal))
        skipChipSync_ = false;
}

Task<void> CommandBar::send()
{
    co_await tasks_.enter();
    if (dictating())
        co_return;
    const QString raw = text();
    const QList<ChatImageRef> refs = options_.syncAttachments ? pendingRefs() : QList<ChatImageRef>();
    const QList<CommandPtr> commands = pendingSlash();
    const QList<ChatFileRef> files = options_.syncAttachments ? pendingFiles() : QList<ChatFileRef>();
    const bool anyAttachment = !refs.isEmpty() || !commands.isEmpty() || !files.isEmpty();
    QString message = anyAttachment ? expandChips(raw, refs, commands, files) : raw;
    if (message.trimmed().isEmpty() && !anyAttachment)
        co_return;
    // The text leaves the composer only for a send that is taken: while a new conversation is
    // still being created, a second Enter would be dropped.
    if (!options_.onSend && !agent_->canTakeSend())
        co_return;
    const QMap<int, QString> pasted = pasteMap();
    // The mode the message runs in is the one the composer shows, whatever the expanded text
    // starts with (a file chip's path opens with "/").
    const ComposerSendMode shown = shownMode();
    const QString origin = convId();
    // Text typed into the field a moment ago may not have been laid out yet.
    if (pasteHidesCommand()) {
        revealPastes();
        AppToast::info(this, I(QStringLiteral("The pasted text starts a command. Check it, then press Enter again.")));
        co_return;
    }

    // Until its conversation takes it, the send stays in the stored draft: a composer, a page or
    // a process that goes meanwhile leaves it to come back.
    const std::optional<QString> sendKey = draftKey();
    std::weak_ptr<ComposerDraftStore> drafts;
    QString sendId;
    if (sendKey) {
        std::shared_ptr<ComposerDraftStore> store = container_.read(composerDraftStoreProvider);
        drafts = store;
        ComposerDraftRecord parts;
        parts.text = raw;
        parts.images = refs;
        parts.files = files;
        parts.pastes = pasted;
        parts.slashCommands = commandNames(commands);
        sendId = store->beginSend(*sendKey, std::move(parts));
    }
    const std::function<void()> accepted = [drafts, sendKey, sendId] {
        if (std::shared_ptr<ComposerDraftStore> store = drafts.lock(); store && sendKey)
            store->endSend(*sendKey, sendId);
    };
    setComposerText(QString(), 0);
    bashHistory_.clear();
    bashHistoryIndex_ = -1;
    if (!pasted.isEmpty()) {
        message = expandPastedTextRefs(message, pasted);
        setPasteMap({});
    }

    std::exception_ptr failure;
    // The composer may be gone when delivery ends (its page was replaced meanwhile).
    QPointer<CommandBar> self(this);
    const bool createsConversation = !options_.onSend && convId().isEmpty();
    if (createsConversation)
        carryToCreatedConversation_ = true;
    StateContainer* state = &container_;
    // The composer may go with its container (a sign-out): the restore then touches nothing.
    const std::weak_ptr<void> containerAlive = container_.lifetime();
    const bool attachments = options_.syncAttachments;
    const bool agentComposer = agentMode();
    try {
        co_await deliver(message, refs, files, shown, accepted, sendId);
    } catch (...) {
        failure = std::current_exception();
    }
    // Still on the new conversation: none was created. Otherwise the switch to it, which may
    // be told only after this, takes the text over.
    if (self && createsConversation && convId().isEmpty())
        carryToCreatedConversation_ = false;
    if (!failure) {
        accepted();
        co_return;
    }
    // Given back below where the composer or its container is still there; otherwise the stored
    // draft takes it back.
    const auto givenBack = [&](bool restored) {
        if (restored)
            accepted();
        else if (std::shared_ptr<ComposerDraftStore> store = drafts.lock(); store && sendKey)
            store->returnSend(*sendKey, sendId);
    };
    // The AI conversation's text goes back to the conversation it was sent from, shown or not.
    if (agentComposer) {
        if (self) {
            // A send that made its conversation failed in that one, which the composer now shows.
            const QString into = createsConversation && !convId().isEmpty() ? convId() : origin;
            const bool showing = convId() == into && draftKey() == into;
            const qsizetype caret = input_->textCursor().position();
            const bool typedMeanwhile = !text().isEmpty();
            // What the composer shows is that conversation's text, though its draft may not have
            // caught up yet (text carried over to a conversation just made).
            if (showing)
                state->read(composerDraftProvider(into))->set(text());
            const QString restored = restoreFailedSend(*state, into, raw, refs, commandNames(commands), files, pasted, attachments);
            if (showing) {
                lastText_ = restored;
                setComposerText(restored, typedMeanwhile ? caret + raw.size() + 1 : raw.size());
            }
            givenBack(true);
        } else if (!createsConversation && !containerAlive.expired()) {
            restoreFailedSend(*state, origin, raw, refs, commandNames(commands), files, pasted, attachments);
            givenBack(true);
        } else if (!containerAlive.expired()) {
            givenBack(false);
        }
        std::rethrow_exception(failure);
    }
    if (!self) {
        if (!containerAlive.expired())
            givenBack(false);
        std::rethrow_exception(failure);
    }
    // Nothing is lost when delivery fails: the text, its chips and long pastes come back. What
    // the user typed meanwhile stays after it, joined by a line break as a queue recall joins
    // prompts, so chip ordinals of the failed text come first in every pending list.
    const bool typedMeanwhile = !text().isEmpty();
    const auto [restored, map] = joinFailedText(raw, pasted, text(), pasteMap());
    const qsizetype caret = typedMeanwhile ? input_->textCursor().position() + raw.size() + 1 : raw.size();
    if (options_.syncAttachments) {
        setPendingRefs(refs + pendingRefs());
        setPendingFiles(files + pendingFiles());
    }
    setPendingSlash(commands + pendingSlash());
    setPasteMap(map);
    lastText_ = restored;
    setComposerText(restored, std::clamp<qsizetype>(caret, 0, restored.size()));
    givenBack(true);
    std::rethrow_exception(failure);
}

Task<void> CommandBar::deliver(QString text, QList<ChatImageRef> refs, QList<ChatFileRef> files, ComposerSendMode mode,
                               std::function<void()> accepted, QString sendId)
{
    if (options_.onSend) {
        auto onSend = options_.onSend;
        co_await onSend(std::move(text));
        co_return;
    }
    std::shared_ptr<CommandBarAgent> agent = agent_;
    co_await agent->sendReportingAcceptance(std::move(text), std::move(refs), std::move(files), mode, std::move(accepted), std::move(sendId));
}

void CommandBar::appendText(const QString& addition)
{
    const std::optional<QString> entered = admitEnteredText(addition);
    if (!entered)
        return;
    QString t = text();
    if (!t.isEmpty() && !t.endsWith(QLatin1Char(' ')) && !t.endsWith(QLatin1Char('\n')))
        t += QLatin1Char(' ');
    t += *entered;
    setComposerText(t, t.size());
}

void CommandBar::handlePasteIntent()
{
    const qint64 now = monotonicMs();
    if (lastPasteAt_ && now - *lastPasteAt_ < 400)
        return;
    lastPasteAt_ = now;
    tasks_.spawn([this] { return readAndDispatchPaste(); }, "composer paste");
}

Task<void> CommandBar::readAndDispatchPaste()
{
    co_await tasks_.enter();
    std::shared_ptr<ComposerClipboard> clipboard = clipboard_;
    QString pastedText;
    QStringList clipboardFiles;
    try {
        pastedText = clipboard->text();
    } catch (...) {
    }
    try {
        clipboardFiles = clipboard->files();
    } catch (...) {
    }
    const QStringList copied = existingLocalFiles(clipboardFiles);
    const QStringList imagePaths = existingLocalFiles(imagePathsFromPastedText(pastedText, clipboardFiles));
    QStringList all;
    for (const QString& p : copied + imagePaths) {
        if (!all.contains(p))
            all << p;
    }
    if (!all.isEmpty()) {
        // The text left of a pasted path list goes in now, into the draft it was pasted into,
        // not after the files are read, when another conversation may be open.
        if (!imagePaths.isEmpty()) {
            QStringList rest;
            for (const QString& piece : splitPasteLines(pastedText)) {
                if (!isImageFilePath(piece))
                    rest << piece;
            }
            const QString remaining = rest.join(QLatin1Char('\n'));
            if (!remaining.trimmed().isEmpty())
                insertPastedText(remaining);
        }
        if (options_.onFilesPasted) {
            auto onFiles = options_.onFilesPasted;
            co_await onFiles(all);
        }
        co_return;
    }
    QImage image;
    try {
        image = clipboard->image();
    } catch (...) {
    }
    if (!image.isNull()) {
        std::function<Task<void>(QByteArray)> onImage = options_.onImagePasted ? options_.onImagePasted() : nullptr;
        // A copied photo may be tens of megapixels: scaled and encoded on a worker.
        const QByteArray bytes = co_await encodePngOffThread(std::move(image));
        if (bytes.isEmpty())
            AppToast::error(this, I(QStringLiteral("The copied image is too large to attach.")));
        else if (onImage)
            co_await onImage(bytes);
        co_return;
    }
    if (!pastedText.isEmpty())
        insertPastedText(pastedText);
}

std::optional<QString> CommandBar::admitEnteredText(const QString& text)
{
    return admitEnteredText(text, draftKey(), pasteKey());
}

std::optional<QString> CommandBar::admitEnteredText(const QString& text, const std::optional<QString>& key, const QString& pastes)
{
    QString t = normalizePastedText(text);
    if (t.isEmpty())
        return std::nullopt;
    // The whole paste goes to the model and the transcript at every turn: past the limit it is
    // refused, not cut, so nothing is sent that the user did not see whole.
    if (t.size() > kPastedTextMaxLength) {
        AppToast::error(this, pastedTextTooLongMessage(t.size()));
        return std::nullopt;
    }
    // The draft is stored as the user types: a paste that would make it larger than a stored
    // draft may be is refused, so the draft is never lost to a file too large to read back.
    if (key && container_.read(composerDraftStoreProvider)->storedBytes(*key) + 3 * t.size() > kMaxComposerDraftBytes) {
        AppToast::error(this, I(QStringLiteral("The draft is too large to take this paste. Send it or attach the text as a file instead.")));
        return std::nullopt;
    }
    if (t.size() > kPastedTextInlineLimit) {
        QMap<int, QString> map = pasteMap(pastes);
        const int number = map.isEmpty() ? 1 : map.lastKey() + 1;
        const int lines = pastedTextRefNumLines(t);
        map.insert(number, t);
        setPasteMap(std::move(map), pastes);
        t = formatPastedTextRef(number, lines);
    }
    return t;
}

void CommandBar::insertPastedText(const QString& text)
{
    const std::optional<QString> t = admitEnteredText(text);
    if (!t)
        return;
    const QTextCursor cursor = input_->textCursor();
    QString current = this->text();
    const qsizetype start = cursor.selectionStart();
    const qsizetype end = cursor.selectionEnd();
    current.replace(start, end - start, *t);
    setComposerText(current, start + t->size());
}
} // namespace tallisk
