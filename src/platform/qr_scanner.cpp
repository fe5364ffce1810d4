/*
 * Makes scanners through one replaceable process-wide factory, and falls back to a scanner without
 * a camera while that factory is empty.
 */
#include "platform/qr_scanner.h"

#include <QtCore/QTimer>

namespace tallisk {

namespace {

class NoCameraScanner : public QrCodeScanner {
public:
    void start() override
    {
        // Queued, not emitted inside start, so a caller that connects to failed right after start
        // still hears it.
        QTimer::singleShot(0, this, [this] { Q_EMIT failed(QStringLiteral("no camera")); });
    }
    void stop() override {}
    QWidget* preview() override { return nullptr; }
};

QrCodeScannerFactory& factorySlot()
{
    static QrCodeScannerFactory f;
    return f;
}

} // namespace

std::unique_ptr<QrCodeScanner> createQrCodeScanner()
{
    if (factorySlot())
        return factorySlot()();
    return std::make_unique<NoCameraScanner>();
}

void setQrCodeScannerFactory(QrCodeScannerFactory factory)
{
    factorySlot() = std::move(factory);
}

} // namespace tallisk
