/*
 * Finds out by dynamic_cast which kind of command it was given, null meaning another kind, and
 * copies the fields both kinds share into one CommandInfo.
 */
#include "commands/local_command.h"

namespace tallisk {

const PromptCommand* asPromptCommand(const Command& command)
{
    return dynamic_cast<const PromptCommand*>(&command);
}

const LocalCommand* asLocalCommand(const Command& command)
{
    return dynamic_cast<const LocalCommand*>(&command);
}

namespace {

// Both kinds name these fields alike.
template <typename C>
CommandInfo infoOf(const C& c)
{
    CommandInfo info;
    info.description = c.description;
    // An absent translation becomes an empty string, so a reader of CommandInfo can't tell the two
    // apart.
    info.descriptionZh = c.descriptionZh.value_or(QString());
    info.argumentHint = c.argumentHint;
    info.userInvocable = c.userInvocable;
    info.isHidden = c.isHidden;
    info.isMcp = c.isMcp;
    info.platforms = c.platforms;
    info.source = c.source;
    return info;
}

} // namespace

CommandInfo commandInfo(const Command& command)
{
    if (const PromptCommand* p = asPromptCommand(command)) {
        CommandInfo info = infoOf(*p);
        // LocalCommand has no such field, so for a local command loadedFrom stays empty.
        info.loadedFrom = p->loadedFrom;
        return info;
    }
    if (const LocalCommand* l = asLocalCommand(command))
        return infoOf(*l);
    // A command of neither kind gets the defaults, with an empty platforms list.
    return {};
}

} // namespace tallisk
