#pragma once

#include "services/auth/admission_client.h"

#include <QtCore/QPointer>

namespace tallisk {

class BackendAuth;

// The admission's view of the backend client's authentication.
class BackendAdmissionClient : public AdmissionClient {
    Q_OBJECT
public:
    explicit BackendAdmissionClient(BackendAuth* auth, QObject* parent = nullptr);

    std::optional<QString> currentUserId() const override;
    Task<void> signOut() override;

private:
    QPointer<BackendAuth> auth_;
};

} // namespace tallisk
