#pragma once

#include "memdir/dream_evidence.h"
#include "memdir/memory_local_data_source.h"

#include <QtCore/QSet>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

// The gate the file tools ask before they write, edit or delete a memory note. A refusal is a
// text for the model; none allows. Keeps no state of its own.
class MemoryWriteGuard {
public:
    using WriteGate = std::function<std::optional<QString>(const QString& path, const std::optional<QString>& currentText,
                                                           const QString& newText)>;
    using DeleteGate = std::function<std::optional<QString>(const QString& path, const std::optional<QString>& currentText)>;

    // With evidence the guard also lets a consolidation run act for the machines it names.
    explicit MemoryWriteGuard(DeviceSource device, std::shared_ptr<const DreamEvidence> evidence = nullptr);

    std::optional<QString> checkWrite(const QString& path, const std::optional<QString>& currentText,
                                      const QString& newText) const;
    std::optional<QString> checkDelete(const QString& path, const std::optional<QString>& currentText) const;
    // Bound copies of the guard, for the Write, Edit and Delete tools.
    WriteGate gateWrite() const;
    DeleteGate gateDelete() const;

    // The description of the first machine-specific thing the text mentions.
    static std::optional<QString> findMachineSpecificContent(const QString& text);
    static QSet<QString> detectOsHints(const QString& text);

private:
    bool mayActOn(const AppliesTo& scope) const;
    QString acceptedForms() const;
    QString otherMachineText(const AppliesTo& stored) const;
    QString foreignScopeText(const AppliesTo& scope) const;

    DeviceSource device_;
    std::shared_ptr<const DreamEvidence> evidence_;
};

} // namespace tallisk
