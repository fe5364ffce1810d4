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

CommandInfo commandInfo(const Command& command)
{
    CommandInfo info;
    if (const PromptCommand* p = asPromptCommand(command)) {
        info.description = p->description;
        info.descriptionZh = p->descriptionZh.value_or(QString());
        info.argumentHint = p->argumentHint;
        info.userInvocable = p->userInvocable;
        info.isHidden = p->isHidden;
        info.isMcp = p->isMcp;
        info.platforms = p->platforms;
        info.source = p->source;
        info.loadedFrom = p->loadedFrom;
    } else if (const LocalCommand* l = asLocalCommand(command)) {
        info.description = l->description;
        info.descriptionZh = l->descriptionZh.value_or(QString());
        info.argumentHint = l->argumentHint;
        info.userInvocable = l->userInvocable;
        info.isHidden = l->isHidden;
        info.isMcp = l->isMcp;
        info.platforms = l->platforms;
        info.source = l->source;
    }
    return info;
}

} // namespace tallisk
