#pragma once

#include "utils/async/task.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <functional>

namespace tallisk {

class BackendClient;

struct UploadedPhoto {
    QString storagePath;
    QString publicUrl;
    bool operator==(const UploadedPhoto&) const = default;
};

// Puts photo files into the public bucket "tree-photos" and removes them again.
class StorageService {
public:
    using Sleep = std::function<Task<void>(int ms)>;

    explicit StorageService(BackendClient* client, Sleep sleep = {});

    // Up to three attempts, each under a new name; only transport failures are retried.
    Task<UploadedPhoto> uploadBytes(QByteArray jpeg, QString folder);
    Task<void> remove(QString storagePath);

    static bool isRetryable(const std::exception& error);
    static constexpr const char* kBucket = "tree-photos";

private:
    BackendClient* client_;
    Sleep sleep_;
};

} // namespace tallisk
