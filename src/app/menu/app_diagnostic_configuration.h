#pragma once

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

} // namespace tallisk
