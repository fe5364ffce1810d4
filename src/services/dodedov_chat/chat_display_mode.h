#pragma once

namespace tallisk {

// How much of a conversation the chat shows: everything grouped, only the assistant's text,
// or every entry (transcript-only ones too) without grouping.
enum class ChatDisplayMode { normal, quiet, verbose };

} // namespace tallisk
