#pragma once

#include "utils/error.h"
#include "utils/shown_text.h"

#include <QtCore/QString>

#include <exception>

namespace tallisk {

// The sentence a user reads for a failure, in the screen's language: the application's own words
// for its kind, then the peer's or the system's words as the detail. A failure whose text is
// already one of the application's own (a catalog text) reads translated and alone; one of no
// known kind reads as its text. UI thread only.
QString shownFailureText(const std::exception_ptr& error);

// A failure whose sentence for the user is the application's own: a catalog template and the
// values that fill it, thrown from any thread and translated only where it is shown. Its what()
// is the English, for the logs.
class ShownError : public Error {
public:
    ShownError(ErrorKind kind, ShownText text, QString code = {});
    const ShownText& text() const noexcept { return text_; }

private:
    ShownText text_;
};

} // namespace tallisk
