#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

// A slash command as the command list knows it: a local command that runs in the application
// or a prompt command that becomes a message to the model. What each one does belongs to the
// command bar; the list only needs its names.
struct Command {
    virtual ~Command() = default;

    enum class Kind { local, prompt };
    Kind kind = Kind::local;
    QString name;
    QStringList aliases;
    // The name shown to the user when it differs from name; none or an empty answer: name.
    std::function<std::optional<QString>()> userFacingName{};
};

// Command lists hold the concrete kinds (local or prompt command) behind one pointer type.
using CommandPtr = std::shared_ptr<const Command>;

// The user-facing name when the command has one, else its name.
QString getCommandName(const Command& command);

} // namespace tallisk
