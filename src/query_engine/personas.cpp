#include "query_engine/personas.h"

#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "query_engine/persona_sections.h"
#include "query_engine/system_prompt.h"
#include "utils/i18n.h"

namespace tallisk {

namespace ps = persona_sections;

QString Persona::displayName() const { return I(displayNameSource()); }

QStringList Persona::effectiveDomainIds() const
{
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

class GeneralPersona final : public Persona {
public:
    QString id() const override { return QStringLiteral("general"); }
    QString displayNameSource() const override { return QStringLiteral("General"); }
    QString icon() const override { return QStringLiteral("smart_toy_outlined"); }
    QStringList domainIds() const override { return {QStringLiteral("general")}; }
    QStringList staticSections() const override
    {
        return QStringList{ps::introduction(id()), ps::system(), ps::doingTasksGeneral()} + sharedTail();
    }
    bool alwaysEnabled() const override { return true; }
};

class DevPersona final : public Persona {
public:
    QString id() const override { return QStringLiteral("dev"); }
    QString displayNameSource() const override { return QStringLiteral("Developer Expert"); }
    QString icon() const override { return QStringLiteral("code"); }
    QStringList domainIds() const override { return {QStringLiteral("general"), QStringLiteral("workbench")}; }
    QStringList staticSections() const override
    {
        return QStringList{ps::introduction(id()), ps::system(), ps::doingTasksEngineering()} + sharedTail();
    }
    QList<PromptSection> dynamicSections(const PromptContext& context) const override
    {
        return standardDynamicSections(context, true);
    }
    bool showsDevEnvironment() const override { return true; }
};

class OfficePersona final : public Persona {
public:
    QString id() const override { return QStringLiteral("office"); }
    QString displayNameSource() const override { return QStringLiteral("Office Expert"); }
    QString icon() const override { return QStringLiteral("work_outline"); }
    QStringList domainIds() const override { return {QStringLiteral("general"), QStringLiteral("workbench")}; }
    QStringList staticSections() const override
    {
        return QStringList{ps::introduction(id()), ps::system(), ps::doingTasksOffice()} + sharedTail();
    }
    QList<PromptSection> dynamicSections(const PromptContext& context) const override
    {
        return standardDynamicSections(context, true);
    }
    bool showsDevEnvironment() const override { return true; }
};

class CookingPersona final : public Persona {
public:
    QString id() const override { return QStringLiteral("cooking"); }
    QString displayNameSource() const override { return QStringLiteral("Cooking Expert"); }
    QString icon() const override { return QStringLiteral("restaurant_outlined"); }
    QStringList domainIds() const override { return {QStringLiteral("cooking")}; }
    QStringList staticSections() const override
    {
        return QStringList{ps::introduction(id()), ps::system(), ps::doingTasksCooking()} + sharedTail();
    }
};

class PomologyPersona final : public Persona {
public:
    QString id() const override { return QStringLiteral("pomology"); }
    QString displayNameSource() const override { return QStringLiteral("Fruit Tree Expert"); }
    QString icon() const override { return QStringLiteral("yard_outlined"); }
    QStringList domainIds() const override { return {QStringLiteral("orchard")}; }
    QStringList staticSections() const override
    {
        return {ps::introduction(id()), ps::system(), ps::doingTasksOrchard(), ps::orchardMemoryExclusions(),
                ps::executingActionsWithCare(), ps::usingYourTools(), ps::toneAndStyle(),
                ps::communicatingWithTheUser(), ps::orchardSkills(), ps::stateStaleness()};
    }
};

} // namespace

PersonaPtr generalPersona()
{
    static const PersonaPtr p = std::make_shared<GeneralPersona>();
    return p;
}
PersonaPtr devPersona()
{
    static const PersonaPtr p = std::make_shared<DevPersona>();
    return p;
}
PersonaPtr officePersona()
{
    static const PersonaPtr p = std::make_shared<OfficePersona>();
    return p;
}
PersonaPtr cookingPersona()
{
    static const PersonaPtr p = std::make_shared<CookingPersona>();
    return p;
}
PersonaPtr pomologyPersona()
{
    static const PersonaPtr p = std::make_shared<PomologyPersona>();
    return p;
}

QList<PersonaPtr>& PersonaRegistry::personas()
{
    static QList<PersonaPtr> list;
    return list;
}

void PersonaRegistry::registerPersona(PersonaPtr persona)
{
    for (PersonaPtr& existing : personas())
        if (existing->id() == persona->id()) {
            existing = std::move(persona);
            return;
        }
    personas().append(std::move(persona));
}

PersonaPtr PersonaRegistry::get(const QString& id)
{
    for (const PersonaPtr& p : personas())
        if (p->id() == id)
            return p;
    return nullptr;
}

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

PreferenceStore*& LastUsedPersonaStore::store()
{
    static PreferenceStore* handle = nullptr;
    return handle;
}

QString LastUsedPersonaStore::key(const QString& userId, const QString& projectId)
{
    return QStringLiteral("last_used_chat_persona_id:") + userId + u':' + projectId;
}

Task<void> LastUsedPersonaStore::ensureInitialized(PreferenceStore* prefs)
{
    memory().clear();
    store() = prefs ? prefs : &appPreferences();
    co_return;
}

std::optional<QString> LastUsedPersonaStore::read(const QString& userId, const QString& projectId)
{
    const QString k = key(userId, projectId);
    if (const auto it = memory().constFind(k); it != memory().constEnd())
        return *it;
    if (!store())
        return std::nullopt;
    return store()->getString(k);
}

Task<void> LastUsedPersonaStore::write(const QString& userId, const QString& projectId, const QString& personaId)
{
    const QString k = key(userId, projectId);
    memory().insert(k, personaId);
    if (!store())
        store() = &appPreferences();
    if (store()->getString(k) != personaId)
        store()->setString(k, personaId);
    co_return;
}

} // namespace tallisk
