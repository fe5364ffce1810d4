/*
 * Keeps browser-like histories of editor locations: one stack for every reason, one for edits and
 * one for navigation and jumps. A recorded entry is compared with the current one by path and
 * selection, and then either overwrites it or is appended after it, which drops the entries ahead
 * of the cursor. Going back or forward moves the cursor and hands out a copy of the entry. A
 * caller that opens such an entry can do so inside navigate, so that the recording this triggers
 * is ignored.
 */
#include "app/coding/navigation/cc_editor_navigation_history.h"

#include <cstdlib>

namespace tallisk {

QString navigationReasonName(NavigationReason reason)
{
    switch (reason) {
    case NavigationReason::user: return QStringLiteral("user");
    case NavigationReason::navigation: return QStringLiteral("navigation");
    case NavigationReason::jump: return QStringLiteral("jump");
    case NavigationReason::edit: return QStringLiteral("edit");
    }
    // Reached only by a value outside the enumerators; the result is then a null string.
    return {};
}

SelectionRelation EditorNavSelection::relationTo(const EditorNavSelection& other) const
{
    if (*this == other)
        return SelectionRelation::identical;
    const int d = std::max(std::abs(startLineNumber - other.startLineNumber), std::abs(endLineNumber - other.endLineNumber));
    return d >= 10 ? SelectionRelation::different : SelectionRelation::similar;
}

QString EditorNavSelection::text() const
{
    return QStringLiteral("%1:%2-%3:%4").arg(startLineNumber).arg(startColumn).arg(endLineNumber).arg(endColumn);
}

QString EditorNavigationEntry::text() const
{
    return QStringLiteral("Entry(") + filePath + QLatin1Char(' ') + (selection ? selection->text() : QString()) + QLatin1Char(')');
}

const EditorNavigationEntry* EditorNavigationStack::current() const
{
    // The pointer aims into the list, so it must not be kept across a call that adds, removes or
    // clears entries.
    return index_ >= 0 && index_ < entries_.size() ? &entries_[index_] : nullptr;
}

bool EditorNavigationStack::shouldReplace(const EditorNavigationEntry& entry) const
{
    const EditorNavigationEntry* cur = current();
    if (!cur || cur->filePath != entry.filePath)
        return false;
    // An entry without a selection must not wipe out a known position in the same file. The
    // reverse is allowed: a bare file entry is replaced once a selection arrives.
    if (cur->selection && !entry.selection)
        return false;
    if (cur->selection && entry.selection && cur->selection->relationTo(*entry.selection) != SelectionRelation::identical)
        return false;
    return true;
}

// Without two selections in the same file there is nothing to compare, so the entry counts as new;
// shouldReplace may still overwrite the current one.
bool EditorNavigationStack::justifiesNewNavigationEntry(const EditorNavigationEntry& entry, NavigationReason reason) const
{
    const EditorNavigationEntry* cur = current();
    if (!cur || cur->filePath != entry.filePath || !cur->selection || !entry.selection)
        return true;
    switch (cur->selection->relationTo(*entry.selection)) {
    case SelectionRelation::different: return true;
    // A short move still earns its own entry when it was a deliberate jump, while typing or moving
    // the caret nearby only updates the current entry.
    case SelectionRelation::similar: return reason == NavigationReason::navigation || reason == NavigationReason::jump;
    case SelectionRelation::identical: return false;
    }
    return false;
}

void EditorNavigationStack::addOrReplace(const EditorNavigationEntry& entry, std::optional<bool> replace)
{
    // An explicit value wins over shouldReplace. With no current entry, even a forced replace
    // falls through to appending.
    const bool replacing = replace.value_or(shouldReplace(entry));
    if (replacing && current()) {
        // The cursor and the entries ahead of it stay as they are.
        entries_[index_] = entry;
        return;
    }
    // Recording after going back drops the forward part.
    if (index_ >= 0 && index_ < entries_.size() - 1)
        entries_.erase(entries_.begin() + index_ + 1, entries_.end());
    entries_.append(entry);
    if (entries_.size() > kLimit)
        entries_.removeFirst();
    // Computed after the trim: a 51st entry pushes out the oldest, leaving 50 and the cursor at
    // 49.
    index_ = int(entries_.size()) - 1;
}

void EditorNavigationStack::navigate(const std::function<void()>& step)
{
    const bool was = navigating_;
    navigating_ = true;
    // Restores the earlier value, not false, so an inner navigate does not end the outer one.
    struct Restore {
        bool& flag;
        bool value;
        ~Restore() { flag = value; }
    } restore{navigating_, was};
    step();
}

std::optional<EditorNavigationEntry> EditorNavigationStack::goBack()
{
    if (index_ < 1)
        return std::nullopt;
    return entries_[--index_];
}

std::optional<EditorNavigationEntry> EditorNavigationStack::goForward()
{
    if (index_ < 0 || index_ >= entries_.size() - 1)
        return std::nullopt;
    return entries_[++index_];
}

std::optional<EditorNavigationEntry> EditorNavigationStack::goLast()
{
    if (entries_.isEmpty())
        return std::nullopt;
    // Moves the cursor only; entries stay, so going back from here still works.
    index_ = int(entries_.size()) - 1;
    return entries_.back();
}

void EditorNavigationStack::movePath(const QString& from, const QString& to)
{
    // Only an exact match is rewritten, so files below a renamed folder are not matched by the
    // folder's path.
    for (EditorNavigationEntry& e : entries_)
        if (e.filePath == from)
            e = e.copyWith(to);
}

void EditorNavigationStack::clear()
{
    entries_.clear();
    index_ = -1;
    navigating_ = false;
}

EditorNavigationStacks::EditorNavigationStacks()
{
    // All three stacks must exist up front, since stack() looks them up with at(), which throws on
    // a missing key.
    stacks_.emplace(GoFilter::none, EditorNavigationStack());
    stacks_.emplace(GoFilter::edits, EditorNavigationStack());
    stacks_.emplace(GoFilter::navigation, EditorNavigationStack());
}

namespace {

// Forces a replace for unjustified entries, because shouldReplace alone would append a similar
// selection.
void push(EditorNavigationStack& stack, const EditorNavigationEntry& entry, NavigationReason reason)
{
    if (stack.isNotEmpty() && !stack.justifiesNewNavigationEntry(entry, reason))
        stack.addOrReplace(entry, true);
    else
        stack.addOrReplace(entry);
}

} // namespace

void EditorNavigationStacks::add(const EditorNavigationEntry& entry, NavigationReason reason)
{
    // While this stack steps, the entry is dropped for the other stacks too. The check against its
    // current entry has to precede the push, which makes the new entry current.
    EditorNavigationStack& all = stack(GoFilter::none);
    if (all.navigating())
        return;
    // Re-activating the file that is already current records nothing.
    if (!entry.selection && all.current() && all.current()->filePath == entry.filePath)
        return;
    push(all, entry, reason);
    switch (reason) {
    case NavigationReason::user: break;
    case NavigationReason::navigation:
    case NavigationReason::jump:
        if (!stack(GoFilter::navigation).navigating())
            push(stack(GoFilter::navigation), entry, reason);
        break;
    case NavigationReason::edit: push(stack(GoFilter::edits), entry, reason); break;
    }
}

bool EditorNavigationStacks::canGoBack() const
{
    return stack(GoFilter::none).index() > 0;
}

bool EditorNavigationStacks::canGoForward() const
{
    const EditorNavigationStack& s = stack(GoFilter::none);
    return s.index() >= 0 && s.index() < s.entries().size() - 1;
}

void EditorNavigationStacks::movePath(const QString& from, const QString& to)
{
    for (auto& [filter, s] : stacks_)
        s.movePath(from, to);
}

void EditorNavigationStacks::clear()
{
    for (auto& [filter, s] : stacks_)
        s.clear();
}

} // namespace tallisk
