#pragma once

#include <QtCore/QString>

#include <exception>

namespace tallisk {

// The sentence a user reads for a failure, in the screen's language: the application's own words
// for its kind, then the peer's or the system's words as the detail. A failure whose text is
// already one of the application's own (a catalog text) reads translated and alone; one of no
// known kind reads as its text. UI thread only.
QString shownFailureText(const std::exception_ptr& error);

} // namespace tallisk
