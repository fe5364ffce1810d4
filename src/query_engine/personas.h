#pragma once

#include "utils/async/task.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class PreferenceStore;
struct PromptContext;
struct PromptSection;

// A compiled-in role of the agent: its fixed prompt sections, its dynamic sections and the
// domains whose tools it gets. Immutable and stateless; each kind is one constant instance.
class Persona {
public:
    virtual ~Persona() = default;

    virtual QString id() const = 0;
    // The English source text, translated each time it is read.
    QString displayName() const;
    virtual QString displayNameSource() const = 0;
    // A Material icon name; "_outlined" picks the outlined style.
    virtual QString icon() const = 0;
    virtual QStringList domainIds() const = 0;
    // "general" first, then domainIds in order, each once.
    QStringList effectiveDomainIds() const;
    virtual QStringList staticSections() const = 0;
    virtual QList<PromptSection> dynamicSections(const PromptContext& context) const;
    virtual bool showsDevEnvironment() const { return false; }
    virtual bool alwaysEnabled() const { return false; }
};

using PersonaPtr = std::shared_ptr<const Persona>;

PersonaPtr generalPersona();
PersonaPtr devPersona();
PersonaPtr officePersona();
PersonaPtr cookingPersona();
PersonaPtr pomologyPersona();

// The process-wide personas by id, in registration order.
class PersonaRegistry {
public:
    // An id already present keeps its place and takes the new persona.
    static void registerPersona(PersonaPtr persona);
    static PersonaPtr get(const QString& id);
    static QList<PersonaPtr> all();
    // Start-up order: general, pomology, cooking, dev, office.
    static void registerBuiltIns();

private:
    static QList<PersonaPtr>& personas();
};

// The user's last persona per user and project, answered synchronously from memory first.
class LastUsedPersonaStore {
public:
    // The account's key; empty for an id that names no account.
    static QString key(const QString& userId, const QString& projectId);
    // Clears the memory and takes the preference store (the process one when null).
    static Task<void> ensureInitialized(PreferenceStore* store = nullptr);
    static std::optional<QString> read(const QString& userId, const QString& projectId);
    static Task<void> write(const QString& userId, const QString& projectId, const QString& personaId);

private:
    static QHash<QString, QString>& memory();
    static PreferenceStore*& store();
};

} // namespace tallisk
