/*
 * Defines the plain values that describe a web view: loading and error states, history, downloads,
 * cookies, permissions, popups and pointer input. Each enumerator has its number written out, so
 * reordering a list leaves the numbers alone, while editing a number changes what the other end of
 * the channel reads. The structs hold data only and compare member by member, so two reports can
 * be checked for a difference directly.
 */
#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The numbers are what crosses the web view channel.
enum class LoadingState { none = 0, loading = 1, navigationCompleted = 2 };

enum class WebErrorStatus {
    unknown = 0,
    certificateCommonNameIsIncorrect = 1,
    certificateExpired = 2,
    clientCertificateContainsErrors = 3,
    certificateRevoked = 4,
    certificateIsInvalid = 5,
    serverUnreachable = 6,
    timeout = 7,
    errorHttpInvalidServerResponse = 8,
    connectionAborted = 9,
    connectionReset = 10,
    disconnected = 11,
    cannotConnect = 12,
    hostNameNotResolved = 13,
    operationCanceled = 14,
    redirectFailed = 15,
    unexpectedError = 16,
    validAuthenticationCredentialsRequired = 17,
    validProxyAuthenticationRequired = 18,
};
// Numbers outside the table read as unknown.
WebErrorStatus webErrorStatusOf(qint64 number);
QString webErrorStatusName(WebErrorStatus status);

enum class WebviewDownloadEventKind { downloadStarted = 0, downloadCompleted = 1, downloadProgress = 2, downloadInterrupted = 3 };
enum class WebviewCookieSameSite { none = 0, lax = 1, strict = 2 };
enum class WebviewPermissionKind { unknown = 0, microphone = 1, camera = 2, geoLocation = 3, notifications = 4, otherSensors = 5, clipboardRead = 6 };
enum class WebviewPermissionDecision { none = 0, allow = 1, deny = 2 };
// Here allow is 0, while in WebviewPermissionDecision 0 is none and allow is 1, so a number from
// one must not be cast to the other.
enum class WebviewPopupWindowPolicy { allow = 0, deny = 1, sameWindow = 2 };
enum class PointerButton { none = 0, primary = 1, secondary = 2, tertiary = 3 };
// Not contiguous: 2 and 3 have no enumerator, so a range check from 1 to 5 would let unnamed
// numbers through.
enum class WebviewPointerEventKind { down = 1, up = 4, update = 5 };

struct HistoryChanged {
    bool canGoBack = false;
    bool canGoForward = false;
    bool operator==(const HistoryChanged&) const = default;
};

struct WebviewDownloadEvent {
    WebviewDownloadEventKind kind = WebviewDownloadEventKind::downloadStarted;
    QString url;
    QString resultFilePath;
    qint64 bytesReceived = 0;
    qint64 totalBytesToReceive = 0;
    bool operator==(const WebviewDownloadEvent&) const = default;
};

struct WebviewCookie {
    QString name;
    QString value;
    QString domain;
    QString path;
    std::optional<QDateTime> expires; // none: a session cookie
    bool isSecure = false;
    bool isHttpOnly = false;
    WebviewCookieSameSite sameSite = WebviewCookieSameSite::lax;
    // expires compares as a moment: the same instant written in two time zones is equal, and a
    // session cookie never equals one with an expiry.
    bool operator==(const WebviewCookie&) const = default;
};

} // namespace tallisk
