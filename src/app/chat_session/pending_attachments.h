#pragma once

#include "types/chat_refs.h"
#include "utils/state/provider_family.h"

#include <QtCore/QPointer>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <memory>

namespace tallisk {

class StateContainer;

// The composer that shows a conversation now, as the conversation's chips see it: its text, its
// caret and how a changed text goes in. Set only by that composer while it shows that
// conversation, so a chip never lands in the text of another one.
struct ComposerChipHost {
    QPointer<QObject> owner;
    std::function<QString()> text;
    std::function<qsizetype()> caret;
    // The caller has already changed the pending lists to match.
    std::function<void(const QString& text, qsizetype caret)> apply;

    bool shown() const { return owner && text && caret && apply; }
};
extern const ProviderFamily<std::shared_ptr<ComposerChipHost>, QString> composerChipHostProvider;

// The one way an attachment joins or leaves a conversation's next message: its entry in the
// conversation's pending list and its chip in that conversation's text change together, at the
// same ordinal. The chip goes at the caret of the composer showing the conversation, else at
// the end of its stored draft, whichever conversation is shown.
void addPendingImage(StateContainer& container, const QString& conversation, ChatImageRef ref);
void addPendingFile(StateContainer& container, const QString& conversation, ChatFileRef file);
// Entry position of the conversation's list, with its chip; nothing for a position it lacks.
void removePendingImage(StateContainer& container, const QString& conversation, qsizetype position);
void removePendingFile(StateContainer& container, const QString& conversation, qsizetype position);

} // namespace tallisk
