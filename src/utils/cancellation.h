#pragma once

namespace tallisk {

// For a handler that falls back from a failure: rethrows the exception in flight when it is a
// stop (isCancellation: a CancelledError, or a network exchange cancelled because its signal
// fired), so a stopped call ends stopped instead of reading as a failure and going on.
void rethrowIfCancelled();

} // namespace tallisk
