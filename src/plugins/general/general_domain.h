/*
 * Declares the general domain and its notes and contacts features, each giving fixed ids, titles,
 * icons and routes, plus a summary or red dot worked out from the state container on request.
 */
#pragma once

#include "plugins/domain_models.h"
#include "utils/i18n/i18n.h"

namespace tallisk {

class GeneralDomain : public Domain {
public:
    QString id() const override { return QStringLiteral("general"); }
    // Stays the English source text, because QStringLiteral needs a literal at compile time. The
    // feature titles below go through I() on each call instead.
    QString name() const override { return QStringLiteral(I18N_NOOP("General")); }
    QStringList featureIds() const override;
    QSet<CapabilityType> capabilities() const override { return {CapabilityType::episodes}; }
};

class GeneralEpisodesFeature : public Feature {
public:
    // The notes page adds and removes this same string in enabledFeatureIds, so both places must
    // change together.
    QString id() const override { return QStringLiteral("general_episodes"); }
    QString title() const override { return I(QStringLiteral("Notes")); }
    QString icon() const override { return QStringLiteral("sticky_note_outlined"); }
    QString initialRoute() const override { return QStringLiteral("/general/episodes"); }
    // "Loading" until the notes are listed, then "3 notes".
    QString briefSummary(StateContainer& container) const override;
    void watchSummary(StateContainer& container, QObject* context, std::function<void()> onChange) const override;
};

class FriendContactsFeature : public Feature {
public:
    QString id() const override { return QStringLiteral("friend_contacts"); }
    QString title() const override { return I(QStringLiteral("Contacts")); }
    QString icon() const override { return QStringLiteral("contacts_outlined"); }
    QString initialRoute() const override { return QStringLiteral("/friends"); }
    // Lit while friend requests wait unseen.
    bool showRedDot(StateContainer& container) const override;
    // This text depends on no state, so watchSummary has only the red dot's request count to
    // follow.
    QString briefSummary(StateContainer&) const override { return I(QStringLiteral("Friends and requests")); }
    void watchSummary(StateContainer& container, QObject* context, std::function<void()> onChange) const override;
};

} // namespace tallisk
