#pragma once

#include <QtCore/QString>

#include <memory>

class QTemporaryDir;

namespace tallisk::test {

// Points every standard folder below a fresh temporary root for its lifetime; the previous
// redirect comes back on destruction, so fixtures nest.
class TempAppRoot {
public:
    TempAppRoot();
    ~TempAppRoot();
    TempAppRoot(const TempAppRoot&) = delete;
    TempAppRoot& operator=(const TempAppRoot&) = delete;

    QString path() const;

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString previous_;
};

} // namespace tallisk::test
