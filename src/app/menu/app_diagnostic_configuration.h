#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tallisk {

class StateContainer;
struct DiagnosticExportContext;

// What the running app holds of its configuration, for a diagnostic export: the selection,
// the last observed state of the watched providers and the configuration sources the snapshot
// may read. Reads only providers that exist already and never starts or loads one. May throw;
// the export then falls back to the identity capture.
DiagnosticExportContext captureDiagnosticConfigurationFromContainer(StateContainer& container);

// Identity and selection only, with "configuration:unavailable" first among the host
// omissions. Never throws.
DiagnosticExportContext captureDiagnosticIdentityFromContainer(StateContainer& container) noexcept;

// Text about to leave the application (the clipboard, a prompt for the model) without the
// secret values the application holds (observed configuration, plugin secrets) and without the
// credential shapes of the diagnostic export.
QString redactSecretsForSharing(const QString& text);

// The secret values the running application holds, for a redaction to know.
QStringList knownApplicationSecrets();

} // namespace tallisk
