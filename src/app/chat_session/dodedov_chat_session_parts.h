#pragma once

// What both parts of the chat session controller use.

#include <QtCore/QDateTime>

#include <memory>

namespace tallisk {

class DodedovChatRepository;
class StateContainer;

namespace chat_session_parts {

qint64 msSince(const QDateTime& t);
// None when nobody is signed in or transcripts do not sync.
std::shared_ptr<DodedovChatRepository> repositoryOf(StateContainer& c);

} // namespace chat_session_parts

} // namespace tallisk
