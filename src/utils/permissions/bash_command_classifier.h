#pragma once

// A quick text-level safe-list for Bash commands, and the search/read/list kind of a command
// that tool rows use to collapse. Both work on the raw text and treat anything unusual as
// unrecognised.

#include <QtCore/QString>

#include <string>
#include <string_view>
#include <vector>

namespace tallisk {

enum class BashClassifierVerdict { allow, ask };
QString bashClassifierVerdictText(BashClassifierVerdict verdict); // "BashClassifierVerdict.allow"

struct BashCommandKind {
    bool isSearch = false;
    bool isRead = false;
    bool isList = false;
    bool operator==(const BashCommandKind&) const = default;
};

BashClassifierVerdict classifyBashCommand(std::string_view command);
bool isGhReadOnlyCommand(std::string_view command);
bool ghIsDangerous(std::string_view command);
bool containsDangerousToken(std::string_view command);
BashCommandKind categorizeBashCommand(std::string_view command);
std::vector<std::string> splitBashCommandParts(std::string_view command);
std::string extractCmdHead(std::string_view segment);

} // namespace tallisk
