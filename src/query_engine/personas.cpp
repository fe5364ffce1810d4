/*
 * Defines the built-in personas, the process-wide registry that holds them and the memory of the
 * last persona picked per user and project. A persona is a set of values plus a function that
 * composes its fixed sections when asked; the accessors build it on first use and return the same
 * shared instance afterwards. registerBuiltIns() must run before the registry can find them,
 * though the accessors work without it. The last-used store keeps picks in a hash in front of the
 * preference store; ensureInitialized() empties that hash and chooses the store behind it.
 */
#include "query_engine/personas.h"
#include "platform/account_stores.h"
#include "platform/app_data_layout.h"

#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "query_engine/persona_sections.h"
#include "query_engine/system_prompt.h"
#include "utils/i18n/i18n.h"

namespace tallisk {

namespace ps = persona_sections;

QString Persona::displayName() const { return I(displayNameSource()); }

QStringList Persona::effectiveDomainIds() const
{
    // Seeding the list with "general" puts it first and lets the loop drop a repeat: {"general",
    // "workbench"} stays two entries, and {"cooking"} becomes {"general", "cooking"}.
    QStringList ids{QStringLiteral("general")};
    for (const QString& id : domainIds())
        if (!ids.contains(id))
            ids.append(id);
    return ids;
}

QList<PromptSection> Persona::dynamicSections(const PromptContext& context) const
{
    return standardDynamicSections(context, false);
}

namespace {

// The five sections every persona ends with, the staleness rule last.
QStringList sharedTail()
{
    return {ps::executingActionsWithCare(), ps::usingYourTools(), ps::toneAndStyle(), ps::communicatingWithTheUser(),
            ps::stateStaleness()};
}

// The built-in personas differ only in their values and their sections.
struct PersonaDefinition {
    // make() is given these fields by position, so their order is part of every call; the three
    // trailing flags are all bool, and swapping two would still compile.
    QString id;
    QString displayName;
    QString icon;
    QStringList domainIds;
    std::function<QStringList()> staticSections;
    bool scratchpad = false;
    bool showsDevEnvironment = false;
    bool alwaysEnabled = false;
};

class BuiltInPersona final : public Persona {
public:
    explicit BuiltInPersona(PersonaDefinition definition) : definition_(std::move(definition)) {}
    QString id() const override { return definition_.id; }
    QString displayNameSource() const override { return definition_.displayName; }
    QString icon() const override { return definition_.icon; }
    QStringList domainIds() const override { return definition_.domainIds; }
    // Runs the stored function at each call, so the texts are composed afresh; an empty function
    // would throw here.
    QStringList staticSections() const override { return definition_.staticSections(); }
    QList<PromptSection> dynamicSections(const PromptContext& context) const override
    {
        return standardDynamicSections(context, definition_.scratchpad);
    }
    bool showsDevEnvironment() const override { return definition_.showsDevEnvironment; }
    bool alwaysEnabled() const override { return definition_.alwaysEnabled; }

private:
    PersonaDefinition definition_;
};

// Introduction, "# System", the persona's "# Doing tasks", then the shared tail.
std::function<QStringList()> standardSections(const QString& id, QString (*doingTasks)())
{
    // id is captured by value because the returned function outlives the argument, a temporary
    // made from a literal such as "dev".
    return [id, doingTasks] { return QStringList{ps::introduction(id), ps::system(), doingTasks()} + sharedTail(); };
}

PersonaPtr make(PersonaDefinition definition) { return std::make_shared<BuiltInPersona>(std::move(definition)); }

} // namespace

PersonaPtr generalPersona()
{
    // Built once, on the first call. The display name stays English here and is translated on
    // reading; of the built-ins only this one ends in true, for alwaysEnabled.
    static const PersonaPtr p = make({"general", I18N_NOOP("General"), "smart_toy_outlined", {"general"},
                                      standardSections("general", ps::doingTasksGeneral), false, false, true});
    return p;
}
PersonaPtr devPersona()
{
    static const PersonaPtr p = make({"dev", I18N_NOOP("Developer Expert"), "code", {"general", "workbench"},
                                      standardSections("dev", ps::doingTasksEngineering), true, true, false});
    return p;
}
PersonaPtr officePersona()
{
    static const PersonaPtr p = make({"office", I18N_NOOP("Office Expert"), "work_outline", {"general", "workbench"},
                                      standardSections("office", ps::doingTasksOffice), true, true, false});
    return p;
}
PersonaPtr cookingPersona()
{
    static const PersonaPtr p = make({"cooking", I18N_NOOP("Cooking Expert"), "restaurant_outlined", {"cooking"},
                                      standardSections("cooking", ps::doingTasksCooking), false, false, false});
    return p;
}
PersonaPtr pomologyPersona()
{
    static const PersonaPtr p = make({"pomology", I18N_NOOP("Fruit Tree Expert"), "yard_outlined", {"orchard"},
                                      [] {
                                          // Written out in full because two orchard sections sit
                                          // among the shared ones: ten sections instead of the
                                          // standard eight. A change to sharedTail() has to be
                                          // repeated here.
                                          return QStringList{ps::introduction("pomology"), ps::system(),
                                                             ps::doingTasksOrchard(), ps::orchardMemoryExclusions(),
                                                             ps::executingActionsWithCare(), ps::usingYourTools(),
                                                             ps::toneAndStyle(), ps::communicatingWithTheUser(),
                                                             ps::orchardSkills(), ps::stateStaleness()};
                                      },
                                      false, false, false});
    return p;
}

QList<PersonaPtr>& PersonaRegistry::personas()
{
    static QList<PersonaPtr> list;
    return list;
}

void PersonaRegistry::registerPersona(PersonaPtr persona)
{
    // Takes a reference to each slot so the match is replaced in place; persona must not be null,
    // since its id is read.
    for (PersonaPtr& existing : personas())
        if (existing->id() == persona->id()) {
            existing = std::move(persona);
            return;
        }
    personas().append(std::move(persona));
}

// An unknown id gives a null pointer, which the caller has to check.
PersonaPtr PersonaRegistry::get(const QString& id)
{
    for (const PersonaPtr& p : personas())
        if (p->id() == id)
            return p;
    return nullptr;
}

// Returns a copy, so later registrations do not change a list already handed out.
QList<PersonaPtr> PersonaRegistry::all() { return personas(); }

void PersonaRegistry::registerBuiltIns()
{
    for (const PersonaPtr& p : {generalPersona(), pomologyPersona(), cookingPersona(), devPersona(), officePersona()})
        registerPersona(p);
}

QHash<QString, QString>& LastUsedPersonaStore::memory()
{
    static QHash<QString, QString> map;
    return map;
}

// Returns a reference to the pointer so that callers can set it; the store is not owned and has to
// outlive its use here.
PreferenceStore*& LastUsedPersonaStore::store()
{
    static PreferenceStore* handle = nullptr;
    return handle;
}

QString LastUsedPersonaStore::key(const QString& userId, const QString& projectId)
{
    if (!AppDataLayout::isValidUserId(userId))
        return {};
    return accountStoreKey(userId, QStringLiteral("last_used_chat_persona_id:") + projectId);
}

Task<void> LastUsedPersonaStore::ensureInitialized(PreferenceStore* prefs)
{
    // Picks remembered against the previous store must not answer for the new one.
    memory().clear();
    store() = prefs ? prefs : &appPreferences();
    co_return;
}

std::optional<QString> LastUsedPersonaStore::read(const QString& userId, const QString& projectId)
{
    const QString k = key(userId, projectId);
    if (k.isEmpty())
        return std::nullopt;
    if (const auto it = memory().constFind(k); it != memory().constEnd())
        return *it;
    // Before a store is set, a miss is simply no answer; unlike write(), read() does not fall back
    // to the process preferences.
    if (!store())
        return std::nullopt;
    // Earlier versions spliced the id into the key themselves.
    const std::optional<QString> own = takeOverAccountPreference(*store(), userId, QStringLiteral("last_used_chat_persona_id:") + projectId,
                                                                 QStringLiteral("last_used_chat_persona_id:") + userId + u':' + projectId);
    // own is the key to read, not the persona id.
    return own ? store()->getString(*own) : std::nullopt;
}

Task<void> LastUsedPersonaStore::write(const QString& userId, const QString& projectId, const QString& personaId)
{
    const QString k = key(userId, projectId);
    if (k.isEmpty())
        co_return;
    // Remembered before the save is awaited, so a read in between already returns the new pick.
    memory().insert(k, personaId);
    if (!store())
        store() = &appPreferences();
    // Saved off the loop: it is written at every change of the persona picker.
    if (store()->getString(k) != personaId)
        co_await store()->saveString(k, personaId);
}

} // namespace tallisk
