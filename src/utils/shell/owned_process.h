#pragma once

#include <memory>

class QProcess;

namespace tallisk {

// The one owner of a child process. When it goes away, with its coroutine frame or its object,
// running or not, the process's own slots are cut and its tree is let go (letProcessTreeGo):
// Qt's destructor would kill only the keeper and leave everything below it running.
class OwnedProcess {
public:
    // Owns nothing yet.
    OwnedProcess() = default;
    // A new process object, not started.
    static OwnedProcess create();
    // Shared ownership: the last holder to go lets the tree go.
    static std::shared_ptr<QProcess> createShared();
    OwnedProcess(OwnedProcess&& other) noexcept;
    OwnedProcess& operator=(OwnedProcess&& other) noexcept;
    OwnedProcess(const OwnedProcess&) = delete;
    OwnedProcess& operator=(const OwnedProcess&) = delete;
    ~OwnedProcess();

    QProcess* get() const { return process_; }
    QProcess* operator->() const { return process_; }
    QProcess& operator*() const { return *process_; }
    explicit operator bool() const { return process_ != nullptr; }

    // Lets the tree go now and owns nothing more.
    void reset();
    // Hands the object to a caller that ends its tree itself (endProcessTree, letProcessTreeGo).
    [[nodiscard]] QProcess* release();

private:
    explicit OwnedProcess(QProcess* process) : process_(process) {}

    QProcess* process_ = nullptr;
};

} // namespace tallisk
