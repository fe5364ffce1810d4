#pragma once

#include "utils/json.h"

#include <QtCore/QByteArrayView>

#include <optional>
#include <string>

namespace tallisk {

// The deepest nesting of arrays and objects that the application reads from outside (files,
// the sync, peers, servers): the backend's own figure. Copying, comparing and writing a value
// recurse once per level, so parseJson and tryParseJson (utils/json.h) refuse deeper input
// before a value is built; every reader of outside JSON goes through them or checks here.
inline constexpr int kMaxJsonDepth = 512;

// Whether arrays and objects in the text nest deeper than depth (strings are skipped).
bool jsonNestsDeeperThan(QByteArrayView text, int depth);

// Whether building the text's tree would cost more than limit, counting each array or object
// as containerWeight and every further member or element as one (strings are skipped).
bool jsonCostsMoreThan(QByteArrayView text, qint64 limit, qint64 containerWeight);

// The most members one object read from a peer (a model endpoint, a caller of the model proxy,
// an MCP server, an authorization server) may hold. Real replies carry a handful of keys per
// object, tool inputs and schemas a few hundred at most; what a peer sends wider is refused
// before the rest of it is built, so no reader of it walks a hundred thousand keys.
inline constexpr int kMaxPeerObjectMembers = 4096;

// Whether an object in the text has more than members members (strings are skipped). Text
// nested deeper than kMaxJsonDepth is left to the depth check.
bool jsonObjectWiderThan(QByteArrayView text, int members);

// tryParseJson for what peers send: also null when an object is wider than kMaxPeerObjectMembers,
// found as it is built.
std::optional<Json> tryParsePeerJson(const QByteArray& bytes);

// Whether an array anywhere in the value holds more than items elements.
bool jsonHasListLongerThan(const Json& value, qsizetype items);

// Sets each member of from on the object into, replacing a present key in place and appending a
// new one, in time linear in both (assigning key by key walks into for each).
void mergeJsonObject(Json& into, const Json& from);
// Appends a member without looking for the key: the caller knows it is new.
void appendNewJsonMember(Json& object, std::string key, Json value);

} // namespace tallisk
