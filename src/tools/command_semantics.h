#pragma once

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// Whether a command's exit code counts as an error, with a short text for the model.
struct CommandInterpretation {
    bool isError = false;
    std::optional<QString> returnCodeInterpretation;

    static CommandInterpretation success() { return {}; }
    static CommandInterpretation info(QString text) { return {false, std::move(text)}; }
    static CommandInterpretation error(QString text) { return {true, std::move(text)}; }
    bool operator==(const CommandInterpretation&) const = default;
};

// grep finding nothing, diff finding differences, test being false are ordinary outcomes;
// only the base command of the last segment counts. The output texts do not change it.
CommandInterpretation interpretCommandResult(const QString& command, int exitCode, const QString& stdoutText = {},
                                             const QString& stderrText = {});

} // namespace tallisk
