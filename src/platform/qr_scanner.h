#pragma once

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace tallisk {

// The device camera reading QR codes. start and stop may be called in any order; a camera
// that cannot be used says so through failed.
class QrCodeScanner : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void start() = 0;
    virtual void stop() = 0;
    // The camera's picture, filling its area; null when there is none.
    virtual QWidget* preview() = 0;

Q_SIGNALS:
    // One batch of codes seen in a frame; a code may carry no text.
    void detected(const QList<std::optional<QString>>& codes);
    void failed(const QString& reason);
    void started();
};

using QrCodeScannerFactory = std::function<std::unique_ptr<QrCodeScanner>()>;

// The scanner a page makes. Without a camera facility in this build every scanner reports
// the camera unusable.
std::unique_ptr<QrCodeScanner> createQrCodeScanner();
void setQrCodeScannerFactory(QrCodeScannerFactory factory);

} // namespace tallisk
