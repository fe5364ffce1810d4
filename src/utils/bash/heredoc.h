#pragma once

// Text-level preparation of a command for the light tokenizer: heredoc bodies become placeholder
// words and line continuations are joined, so that only lines bash reads as commands remain.
// Pure; never fails: what it cannot recognise is left as it stands.

#include <string>
#include <string_view>

namespace tallisk {

struct HeredocExtraction {
    // The command with each heredoc body and its closing line replaced, or the command unchanged.
    std::string processedCommand;
};

// Each heredoc ("<<" or "<<-" with its delimiter word) keeps its operator and delimiter in the
// text and gets the placeholder " __HEREDOC_<index>_<stamp>" after the delimiter; its body lines
// and closing line are removed. The stamp is the time in microseconds and a per-process sequence
// number. Here-strings ("<<<") and "<<" inside quotes, comments and arithmetic are not heredocs.
HeredocExtraction extractHeredocs(std::string_view command);

// Joins backslash-newline continuations as bash does: an odd run of backslashes before a line
// feed loses its last backslash and the line feed; inside single quotes and comments nothing is
// joined.
std::string joinLineContinuations(std::string_view text);

// extractHeredocs, then joinLineContinuations.
std::string preprocessShellCommand(std::string_view command);

} // namespace tallisk
