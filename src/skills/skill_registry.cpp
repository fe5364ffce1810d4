/*
 * Keeps the known skills by origin, picks those that fit a turn and writes the message that lists
 * them for the model. Registration checks the origin and stores the skill, or holds it back as
 * dormant when it is bound to paths; touching a matching file later activates it. For each turn,
 * the builder made at the end derives a TurnContext from the history, asks the registry for the
 * active skills and passes them to the injector, which lists only names not yet sent. The sets of
 * activated and of sent names can be owned by the caller and so outlast one registry or injector.
 */
#include "skills/skill_registry.h"

#include "utils/files/gitignore_matcher.h"

#include <QtCore/QCryptographicHash>

#include <cmath>
#include <stdexcept>

namespace tallisk {

namespace {

// A null skill and one without an origin both read as "null", so the error text can be built for
// either.
QString originText(const PromptCommandPtr& s)
{
    return s && s->loadedFrom ? loadedFromName(*s->loadedFrom) : QStringLiteral("null");
}

// Throws for a null skill, a missing origin or one not accepted. The register functions rely on
// this, as they use the skill afterwards without a null check.
void requireOrigin(const PromptCommandPtr& s, std::initializer_list<LoadedFrom> accepted, const char* op,
                   const char* expected)
{
    if (s && s->loadedFrom && std::find(accepted.begin(), accepted.end(), *s->loadedFrom) != accepted.end())
        return;
    throw std::invalid_argument(QStringLiteral("%1 requires loadedFrom=%2 (got %3)")
                                    .arg(QLatin1String(op), QLatin1String(expected), originText(s))
                                    .toStdString());
}

QString composeDescription(const PromptCommand& s)
{
    QString d = s.description;
    if (s.whenToUse && !s.whenToUse->isEmpty())
        d += QStringLiteral(" - ") + *s.whenToUse;
    return d;
}

QString cut(const QString& text, qsizetype limit)
{
    if (text.size() <= limit)
        return text;
    // One place is kept for the ellipsis, so the result stays within the limit: "abcdefg" cut to 5
    // is four letters and the ellipsis.
    qsizetype keep = std::max<qsizetype>(0, limit - 1);
    // Never half a surrogate pair.
    if (keep > 0 && text.at(keep - 1).isHighSurrogate())
        --keep;
    return text.left(keep) + QChar(0x2026);
}

} // namespace

// Makes skill text fit for one line inside the system-reminder block. Angle brackets become
// look-alikes so the text cannot close the block's tag, and line breaks and other control
// characters become blanks so a skill cannot spread over several lines. Each character is replaced
// by exactly one.
QString skillListingText(const QString& text, qsizetype limit)
{
    QString out;
    out.reserve(std::min(text.size(), limit + 1));
    for (const QChar c : text) {
        // One character past the limit is enough for cut to see that the text is too long, so with
        // a limit of 250 a very long text is read only up to 251.
        if (out.size() > limit)
            break;
        const char16_t u = c.unicode();
        if (u == u'<')
            out += QChar(0x2039);
        else if (u == u'>')
            out += QChar(0x203A);
        else if (c.category() == QChar::Other_Control || u == 0x2028 || u == 0x2029)
            out += u' ';
        else
            out += c;
    }
    return cut(out, limit);
}

// Only the newest message the user really wrote counts: meta messages and tool results are passed
// over, and an image in an older message does not set hasImage. Without such a message hasImage
// keeps its default.
TurnContext TurnContext::from(const QList<MessagePtr>& messages, CompositeMode compositeMode)
{
    TurnContext turn;
    turn.compositeMode = compositeMode;
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        const auto* u = messages[i] && messages[i]->kind() == MessageKind::user
                            ? static_cast<const UserMessage*>(messages[i].get())
                            : nullptr;
        if (!u || u->isMeta || u->toolCallId)
            continue;
        turn.hasImage = u->photoRefs && !u->photoRefs->isEmpty();
        break;
    }
    return turn;
}

// All conditions must hold, and an empty list holds. A condition of an unknown kind is ignored and
// does not block the skill.
bool ConditionalActivation::isActiveFor(const PromptCommand& skill, const TurnContext& turn)
{
    for (const QString& c : skill.activationConditions) {
        if (c == u"has_image" && !turn.hasImage)
            return false;
        // 11 is the length of "model_mode=", so the rest is the mode to compare.
        if (c.startsWith(QStringLiteral("model_mode=")) && c.mid(11) != compositeModeDbValue(turn.compositeMode))
            return false;
    }
    return true;
}

void SkillRegistry::Map::put(const PromptCommandPtr& skill)
{
    // A name already present keeps its place in the order and only its skill is replaced, so order
    // never holds a name twice.
    if (!items.contains(skill->name))
        order << skill->name;
    items.insert(skill->name, skill);
}

void SkillRegistry::Map::remove(const QString& name)
{
    if (items.remove(name))
        order.removeOne(name);
}

// The set is held by reference and must outlive the registry. Sharing it lets a rebuilt registry
// remember which skills were activated before.
SkillRegistry::SkillRegistry(QSet<QString>& activatedNames) : activatedNames_(activatedNames) {}
SkillRegistry::SkillRegistry() : activatedNames_(ownActivated_) {}

void SkillRegistry::registerBundled(PromptCommandPtr skill)
{
    requireOrigin(skill, {LoadedFrom::bundled}, "registerBundled", "bundled");
    bundled_.put(skill);
}

void SkillRegistry::registerRemote(PromptCommandPtr skill)
{
    requireOrigin(skill, {LoadedFrom::mcp}, "registerRemote", "mcp");
    remote_.put(skill);
}

void SkillRegistry::registerPlugin(PromptCommandPtr skill)
{
    requireOrigin(skill, {LoadedFrom::plugin}, "registerPlugin", "plugin");
    storeMaybeDormant(plugin_, std::move(skill));
}

// Skills and commands share one map, so of two with the same name the one registered later wins.
void SkillRegistry::registerUser(PromptCommandPtr skill)
{
    requireOrigin(skill, {LoadedFrom::skills, LoadedFrom::commandsDeprecated}, "registerUser",
                  "skills/commandsDeprecated");
    storeMaybeDormant(files_, std::move(skill));
}

void SkillRegistry::storeMaybeDormant(Map& target, PromptCommandPtr skill)
{
    // A dormant skill is in none of the maps that merged reads, so it can be neither looked up nor
    // listed. A name activated earlier skips this, which keeps a reload from putting it back to
    // sleep.
    if (skill->paths && !skill->paths->isEmpty() && !activatedNames_.contains(skill->name))
        dormant_.put(skill);
    else
        target.put(skill);
}

void SkillRegistry::clearRemote() { remote_ = {}; }

// Later maps win over earlier ones: activated, bundled, remote, plugin, then files. A skill in
// files_ that shares its name with a bundled one replaces its content but stays at the bundled
// one's position.
QList<PromptCommandPtr> SkillRegistry::merged() const
{
    Map out = activated_;
    for (const Map* m : {&bundled_, &remote_, &plugin_, &files_})
        for (const QString& name : m->order)
            out.put(m->items.value(name));
    QList<PromptCommandPtr> list;
    list.reserve(out.order.size());
    for (const QString& name : out.order)
        list << out.items.value(name);
    return list;
}

QList<PromptCommandPtr> SkillRegistry::all() const
{
    QList<PromptCommandPtr> out;
    for (const PromptCommandPtr& s : merged())
        if (s->isForDesktop())
            out << s;
    return out;
}

PromptCommandPtr SkillRegistry::lookup(const QString& name) const
{
    const QList<PromptCommandPtr> skills = merged();
    PromptCommandPtr found;
    for (const PromptCommandPtr& s : skills)
        if (s->name == name) {
            found = s;
            break;
        }
    // Display names are tried only when no registered name matches, so one skill's display name
    // cannot hide another skill's real name.
    if (!found)
        for (const PromptCommandPtr& s : skills)
            if (s->userFacingName && s->userFacingName() == name) {
                found = s;
                break;
            }
    // The platform is checked after the search: a match that is not for the desktop gives null,
    // and no second candidate is tried.
    return found && found->isForDesktop() ? found : nullptr;
}

QList<PromptCommandPtr> SkillRegistry::getActiveSkillsFor(const TurnContext& turn, const QStringList& enabledDomainIds) const
{
    QList<PromptCommandPtr> out;
    for (const PromptCommandPtr& s : merged()) {
        if (s->disableModelInvocation || s->isHidden || !s->isForDesktop())
            continue;
        // Plugin and mcp skills, and those of unknown origin, must bring a description of their
        // own or a hint on when to use them. A description merely derived from the body is not
        // enough for these.
        const bool fromFilesOrBuiltIn = s->loadedFrom
                                        && (*s->loadedFrom == LoadedFrom::bundled || *s->loadedFrom == LoadedFrom::skills
                                            || *s->loadedFrom == LoadedFrom::commandsDeprecated);
        if (!fromFilesOrBuiltIn && !s->hasUserSpecifiedDescription && (!s->whenToUse || s->whenToUse->isEmpty()))
            continue;
        // No domains means no restriction; otherwise one enabled domain is enough.
        if (!s->domains.isEmpty()
            && std::none_of(s->domains.cbegin(), s->domains.cend(),
                            [&](const QString& d) { return enabledDomainIds.contains(d); }))
            continue;
        if (!ConditionalActivation::isActiveFor(*s, turn))
            continue;
        out << s;
    }
    return out;
}

QStringList SkillRegistry::activateConditionalSkillsForPaths(const QStringList& filePaths, const QString& cwd)
{
    QStringList activated;
    if (dormant_.order.isEmpty())
        return activated;
    // The loop runs over a copy because activating a skill removes it from dormant_.
    const Map dormant = dormant_;
    for (const QString& name : dormant.order) {
        const PromptCommandPtr skill = dormant.items.value(name);
        if (!skill->paths || skill->paths->isEmpty())
            continue;
        const GitIgnoreMatcher matcher(*skill->paths);
        for (const QString& path : filePaths) {
            // A path that has no form relative to cwd cannot match, as the patterns are tested on
            // relative paths.
            const std::optional<QString> rel = GitIgnoreMatcher::relativeToCwd(path, cwd);
            if (!rel || !matcher.ignores(*rel))
                continue;
            // The name is also remembered in activatedNames_, so that registering the skill again
            // stores it directly.
            activated_.put(skill);
            dormant_.remove(name);
            activatedNames_.insert(name);
            activated << name;
            // One matching path is enough; going on could report the same name twice.
            break;
        }
    }
    if (!activated.isEmpty()) {
        // Listeners run once per call, however many skills woke up, and after the maps are up to
        // date. The copy lets a listener change the list without disturbing the loop.
        const auto listeners = dynamicSkillsListeners;
        for (const auto& listener : listeners)
            if (listener)
                listener();
    }
    return activated;
}

// Without a set from the caller the injector uses its own; a set passed in must outlive the
// injector.
SkillListingInjector::SkillListingInjector(std::function<std::optional<qint64>()> contextWindowTokensProvider,
                                           QSet<QString>* sentSkillNames)
    : contextWindowTokensProvider_(std::move(contextWindowTokensProvider)),
      sent_(sentSkillNames ? sentSkillNames : &ownSent_)
{
}

int SkillListingInjector::budget() const
{
    const std::optional<qint64> window = contextWindowTokensProvider_ ? contextWindowTokensProvider_() : std::nullopt;
    if (!window)
        return 8000;
    // One percent of the window, counted as four characters a token: 200000 tokens give 800000
    // characters and a budget of 8000, the same as when the window is unknown.
    return int(std::floor(double(*window * 4) * 0.01));
}

// Works in three stages: full lines if they fit, then shortened descriptions for skills that are
// not bundled, and last a cut with a count of what is left out.
QString SkillListingInjector::format(const QList<PromptCommandPtr>& skills) const
{
    const int limit = budget();
    QStringList full;
    qsizetype total = 0;
    QStringList names;
    for (const PromptCommandPtr& s : skills) {
        names << skillListingText(s->name, kSkillListingNameLimit);
        full << QStringLiteral("- ") + names.back() + QStringLiteral(": ") + skillListingText(composeDescription(*s), 250);
        total += full.back().size();
    }
    // The line breaks between entries count against the budget as well.
    total += std::max<qsizetype>(0, full.size() - 1);
    if (total <= limit)
        return full.join(u'\n');
    qsizetype builtIn = 0, others = 0, namesSize = 0;
    for (qsizetype i = 0; i < skills.size(); ++i) {
        if (skills[i]->loadedFrom == LoadedFrom::bundled) {
            // The extra one is the line break after the entry. The 4 added per name below is for
            // the "- " before it and the ": " after it.
            builtIn += full[i].size() + 1;
        } else {
            ++others;
            namesSize += names[i].size() + 4;
        }
    }
    QStringList lines;
    if (others == 0) {
        lines = full;
    } else {
        // What the bundled lines, names and line breaks leave is shared equally. With a limit of
        // 1000, builtIn 300 and four other names of 10 characters, namesSize is 56 and (1000 - 300
        // - 56 - 3) / 4 gives 160 characters each. The result can be negative; anything below 20
        // leaves only the names.
        const qsizetype allowance = qsizetype(std::floor(double(limit - builtIn - namesSize - (others - 1)) / double(others)));
        for (qsizetype i = 0; i < skills.size(); ++i) {
            const PromptCommand& s = *skills[i];
            if (s.loadedFrom == LoadedFrom::bundled)
                lines << full[i];
            else if (allowance >= 20)
                lines << QStringLiteral("- ") + names[i] + QStringLiteral(": ") + skillListingText(composeDescription(s), allowance);
            else
                lines << QStringLiteral("- ") + names[i];
        }
    }
    // Names alone can pass the budget (a thousand long ones): the rest are counted, not listed.
    QStringList kept;
    qsizetype used = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // The count includes the current line, since this text would take its place.
        const QString more = QStringLiteral("- (%1 more skills not listed)").arg(lines.size() - i);
        const qsizetype after = used + (kept.isEmpty() ? 0 : 1) + lines[i].size();
        const bool last = i + 1 == lines.size();
        // Every line but the last must leave room for the closing count, or the count itself could
        // pass the limit. With three lines of 40 and a limit of 100, the first needs 40 + 1 + 28
        // and stays; the second would need 81 + 1 + 28, so "- (2 more skills not listed)" takes
        // its place.
        if (after + (last ? 0 : 1 + more.size()) > limit) {
            kept << more;
            break;
        }
        kept << lines[i];
        used = after;
    }
    return kept.join(u'\n');
}

// Announces a skill once: names already in the sent set are left out, and no message is built when
// nothing new remains.
QList<MessagePtr> SkillListingInjector::buildInjection(const QList<PromptCommandPtr>& activeSkills)
{
    QList<PromptCommandPtr> fresh;
    for (const PromptCommandPtr& s : activeSkills)
        if (!sent_->contains(s->name))
            fresh << s;
    if (fresh.isEmpty())
        return {};
    for (const PromptCommandPtr& s : fresh)
        sent_->insert(s->name);
    auto message = std::make_shared<UserMessage>(
        QStringLiteral("<system-reminder>\nThe following skills are available for use with the ") + QStringLiteral("Skill")
        + QStringLiteral(" tool:\n\n") + format(fresh) + QStringLiteral("\n</system-reminder>"));
    // Marked as meta so that TurnContext::from does not take this reminder for the user's latest
    // message.
    message->isMeta = true;
    return {message};
}

// Afterwards the next injection lists all active skills again. A set shared through the
// constructor is emptied too.
void SkillListingInjector::resetForReconnect() { sent_->clear(); }

// The returned function asks for the registry, mode and domains on each call, so changes between
// turns are picked up, while the one injector keeps track of what was sent. An absent registry or
// injector gives no messages; the other providers may be empty and then have defaults.
std::function<QList<MessagePtr>(QList<MessagePtr>, std::optional<QString>)> makeSkillListingBuilder(
    std::function<std::shared_ptr<SkillRegistry>()> registry, std::shared_ptr<SkillListingInjector> injector,
    std::function<CompositeMode()> compositeMode, std::function<QStringList(const QString&)> enabledDomainIds)
{
    return [registry = std::move(registry), injector = std::move(injector), compositeMode = std::move(compositeMode),
            enabledDomainIds = std::move(enabledDomainIds)](QList<MessagePtr> history, std::optional<QString> personaId) {
        const std::shared_ptr<SkillRegistry> skills = registry ? registry() : nullptr;
        if (!skills || !injector)
            return QList<MessagePtr>{};
        const TurnContext turn = TurnContext::from(history, compositeMode ? compositeMode() : CompositeMode::single);
        // Without a persona the domains of "general" apply.
        const QString persona = personaId.value_or(QStringLiteral("general"));
        return injector->buildInjection(
            skills->getActiveSkillsFor(turn, enabledDomainIds ? enabledDomainIds(persona) : QStringList{}));
    };
}

void logSkillsLoaded(const SkillRegistry& registry,
                     const std::function<void(const QString&, const Json&)>& logEvent)
{
    if (!logEvent)
        return;
    // Goes over all(), so dormant skills and those not for the desktop are not logged.
    for (const PromptCommandPtr& s : registry.all()) {
        // The event carries the first 16 hex digits of the name's SHA-256, which is 8 bytes, so
        // equal names can be matched without the name being written out.
        const QByteArray digest = QCryptographicHash::hash(s->name.toUtf8(), QCryptographicHash::Sha256).toHex();
        logEvent(QStringLiteral("vedoz_skill_loaded"),
                 Json{{"skill_name", QString::fromLatin1(digest.left(16))},
                      {"skill_source", commandSourceName(s->source)},
                      {"skill_loaded_from", s->loadedFrom ? loadedFromName(*s->loadedFrom) : QStringLiteral("unknown")},
                      {"skill_budget", 8000}});
    }
}

} // namespace tallisk
