#pragma once

// A signed-in chat ("u1", one conversation) with what the main page's screens need besides:
// an empty model catalog, so the composer asks no backend, and a router whose pages are blank,
// so tests read where the page sends the user. Header-only.

#include "app/router/app_router.h"
#include "app/router/app_routes.h"
#include "app/state/model_providers.h"
#include "app/state/settings_providers.h"
#include "test_paths.h"
#include "tests/support/chat_session_fixture.h"

#include "app/chat_session/chat_session_providers.h"

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QWidget>

namespace tallisk::test {

class MainPageFixture : public ChatSessionFixture {
protected:
    QTemporaryDir files;

    void SetUp() override
    {
        ChatSessionFixture::SetUp();
        container->overrideWith(defaultSmallFastModelIdProvider, [](StateContainer&) {
            return AsyncNotifier<std::optional<QString>>(AsyncValue<std::optional<QString>>::data(std::nullopt));
        });
        container->overrideWith(availableModelsProvider,
                                [](StateContainer&) { return AsyncNotifier<QList<AiModel>>(AsyncValue<QList<AiModel>>::data({})); });
        container->overrideWith(appRouterProvider, [](StateContainer&) {
            PageBuilder blank = [](const RouteState&) -> QWidget* { return new QWidget; };
            return std::make_shared<AppRouter>(QList<RouteDef>{RouteDef{.pattern = QStringLiteral("/"), .build = blank},
                                                               RouteDef{.pattern = QStringLiteral("/c/:conversationId"), .build = blank},
                                                               RouteDef{.pattern = QStringLiteral("/settings"), .build = blank},
                                                               RouteDef{.pattern = QStringLiteral("/general/:page"), .build = blank},
                                                               RouteDef{.pattern = QStringLiteral("/friends/search"), .build = blank}},
                                               AppRouter::Redirect([](const QString&) { return std::optional<QString>(); }));
        });
        // No backend to load the settings from: the coding panel reads them as not loaded yet.
        container->overrideWith(userSettingsControllerProvider, [](StateContainer&) { return std::shared_ptr<UserSettingsController>(); });
    }

    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString path = files.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }
    static QByteArray pngBytes(QColor color, QSize size = {8, 8})
    {
        QImage image(size, QImage::Format_RGB32);
        image.fill(color);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
    }
    // What the current conversation will send with the next message.
    QList<ChatImageRef> refs() { return container->read(pendingRefsProvider(id))->value(); }
    QList<ChatFileRef> pendingFiles() { return container->read(pendingFilesProvider(id))->value(); }

    QString routerLocation() { return container->read(appRouterProvider)->location(); }

    // Keeps what a user sees under build/screenshots/<area>/<platform>/.
    static void screenshot(QWidget* w, const QString& area, const QString& name)
    {
        const QString dir = (tallisk::test::binaryDir() + QStringLiteral("/screenshots/")) + area + QLatin1Char('/') + QGuiApplication::platformName();
        QDir().mkpath(dir);
        // Pending layouts first, so the picture shows what the user would.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        w->grab().save(dir + QLatin1Char('/') + name);
    }
};

} // namespace tallisk::test
