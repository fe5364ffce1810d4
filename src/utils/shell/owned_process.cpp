/*
 * Passes a child process from one owner to the next and ends the ownership in reset(), which the
 * destructor, move assignment and the shared deleter all go through. Taking a process empties the
 * pointer it came from, so a moved-from owner has nothing left to let go.
 */
#include "utils/shell/owned_process.h"

#include "utils/shell/process_tree.h"

#include <QtCore/QProcess>

#include <utility>

namespace tallisk {

OwnedProcess OwnedProcess::create()
{
    return OwnedProcess(new QProcess);
}

std::shared_ptr<QProcess> OwnedProcess::createShared()
{
    return std::shared_ptr<QProcess>(create().release(), [](QProcess* p) { OwnedProcess(p).reset(); });
}

OwnedProcess::OwnedProcess(OwnedProcess&& other) noexcept : process_(std::exchange(other.process_, nullptr)) {}

OwnedProcess& OwnedProcess::operator=(OwnedProcess&& other) noexcept
{
    // Without this test, self-assignment would let the tree go.
    if (this != &other) {
        reset();
        process_ = std::exchange(other.process_, nullptr);
    }
    return *this;
}

OwnedProcess::~OwnedProcess()
{
    reset();
}

void OwnedProcess::reset()
{
    QProcess* p = std::exchange(process_, nullptr);
    if (!p)
        return;
    // Whoever listened goes away with the owner: an awaiter of a destroyed frame must not resume.
    QObject::disconnect(p, nullptr, nullptr, nullptr);
    letProcessTreeGo(p);
}

QProcess* OwnedProcess::release()
{
    return std::exchange(process_, nullptr);
}

} // namespace tallisk
