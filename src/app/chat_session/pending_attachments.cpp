/*
 * Keeps a conversation's pending images and files in step with the sentinel characters that stand
 * for them in its text. The four public functions pick the pending list and sentinel for their
 * kind and hand over to one of two templates, which edit list and text as a pair. ChipText decides
 * where that text lives, so the templates' edits work the same with or without an open composer.
 */
#include "app/chat_session/pending_attachments.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/command_bar/chip_text.h"
#include "app/command_bar/command_bar_providers.h"
#include "utils/state/state_container.h"

#include <algorithm>

namespace tallisk {

// Starts with nothing filled in, so shown() is false and edits go to the stored draft until a
// composer fills it.
const ProviderFamily<std::shared_ptr<ComposerChipHost>, QString> composerChipHostProvider(
    QStringLiteral("composerChipHostProvider"), [](StateContainer&, const QString&) { return std::make_shared<ComposerChipHost>(); });

namespace {

// The conversation's text as its chips count: the shown composer's, else the stored draft's.
struct ChipText {
    std::shared_ptr<ComposerChipHost> host;
    std::shared_ptr<Notifier<QString>> draft;

    QString text() const { return host->shown() ? host->text() : draft->value(); }
    // The caret matters only to a shown composer; the draft stores text alone.
    void apply(const QString& text, qsizetype caret) const
    {
        if (host->shown())
            host->apply(text, caret);
        else
            draft->set(text);
    }
};

ChipText chipText(StateContainer& container, const QString& conversation)
{
    return {container.read(composerChipHostProvider(conversation)), container.read(composerDraftProvider(conversation))};
}

template <typename T>
void addWithChip(StateContainer& container, const QString& conversation, Notifier<QList<T>>& pending, QChar sentinel, T entry)
{
    const ChipText target = chipText(container, conversation);
    const qsizetype at = target.host->shown() ? target.host->caret() : -1;
    const ChipEdit edit = insertSentinel(target.text(), at, at, sentinel);
    // The chip's ordinal among its kind is where its entry goes, so each chip keeps its own.
    const qsizetype ordinal = edit.text.left(edit.caret).count(sentinel) - 1;
    QList<T> list = pending.value();
    // With image chips at 0 and 2 and the caret at 2, the new chip leaves the caret at 3; two
    // sentinels precede it, so the ordinal is 1 and the entry goes between the two. The clamp
    // covers a text with more chips than entries: ordinal 3 in a list of one appends at 1.
    list.insert(std::clamp<qsizetype>(ordinal, 0, list.size()), std::move(entry));
    pending.set(std::move(list));
    target.apply(edit.text, edit.caret);
}

template <typename T>
void removeWithChip(StateContainer& container, const QString& conversation, Notifier<QList<T>>& pending, QChar sentinel,
                    qsizetype position)
{
    QList<T> list = pending.value();
    // Checked before either side changes, so a stale position leaves both list and text alone.
    if (position < 0 || position >= list.size())
        return;
    list.removeAt(position);
    pending.set(std::move(list));
    const ChipText target = chipText(container, conversation);
    // The position counts chips of this sentinel only: 1 means the second image chip, whatever
    // file chips stand between. When no edit comes back the text stays, though the entry is gone.
    if (const std::optional<ChipEdit> edit = removeSentinel(target.text(), sentinel, int(position)))
        target.apply(edit->text, edit->caret);
}

} // namespace

void addPendingImage(StateContainer& container, const QString& conversation, ChatImageRef ref)
{
    addWithChip(container, conversation, *container.read(pendingRefsProvider(conversation)), QChar(kImageSentinel), std::move(ref));
}

void addPendingFile(StateContainer& container, const QString& conversation, ChatFileRef file)
{
    addWithChip(container, conversation, *container.read(pendingFilesProvider(conversation)), QChar(kFileSentinel), std::move(file));
}

void removePendingImage(StateContainer& container, const QString& conversation, qsizetype position)
{
    removeWithChip(container, conversation, *container.read(pendingRefsProvider(conversation)), QChar(kImageSentinel), position);
}

void removePendingFile(StateContainer& container, const QString& conversation, qsizetype position)
{
    removeWithChip(container, conversation, *container.read(pendingFilesProvider(conversation)), QChar(kFileSentinel), position);
}

} // namespace tallisk
