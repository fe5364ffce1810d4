#pragma once

#include "utils/async/task.h"
#include "utils/shown_failure.h"

#include <QtCore/QString>

#include <exception>
#include <optional>

namespace tallisk {

// Runs work and gives the text of the error it failed with, for the composer's toasts.
inline Task<std::optional<QString>> failureTextOf(Task<void> work)
{
    std::optional<QString> failure;
    try {
        co_await std::move(work);
    } catch (const std::exception&) {
        failure = shownFailureText(std::current_exception());
    }
    co_return failure;
}

} // namespace tallisk
