#pragma once

#include "localbackend/http/http_request_parser.h"

namespace tallisk::http {

QByteArray reasonPhrase(int status);

// Whether the head announces what becomes of the connection after the reply.
enum class ConnectionHeader { Unsaid, KeepAlive, Close };

// Status line and the given headers, then the framing the headers leave out: Content-Length
// (or, for a negative contentLength, chunked transfer) and the Connection header.
QByteArray responseHead(int status, const HeaderList& headers, qsizetype contentLength, ConnectionHeader connection);

} // namespace tallisk::http
