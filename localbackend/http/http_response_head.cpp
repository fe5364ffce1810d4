/*
 * Builds the bytes that open an HTTP/1.1 reply, from the status line to the blank line before the
 * body. Framing and connection headers the caller gave take precedence, since the list is searched
 * before each default is added. No state is kept between calls, and the caller must send a body
 * that matches the framing announced.
 */
#include "localbackend/http/http_response_head.h"

namespace tallisk::http {

namespace {

// Ignores case as HTTP does, so a caller's "content-length" also stops a second one from being
// added.
bool has(const HeaderList& headers, const QByteArray& name)
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // An unlisted code still gets a phrase: 418 gives "HTTP/1.1 418 Status".
    default: return "Status";
    }
}

namespace {

// A name or value that could end its line (a stored upload's cache setting, a client's content
// type echoed back) would let whoever wrote it add headers of their own: such a header is left out.
bool canEndItsLine(const QByteArray& text)
{
    return text.contains('\r') || text.contains('\n') || text.contains('\0');
}

} // namespace

QByteArray responseHead(int status, const HeaderList& headers, qsizetype contentLength, ConnectionHeader connection)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    // A colon inside a name would shift the split: name "X:Y" with value "1" would be read as X
    // with value "Y: 1".
    for (const auto& [name, value] : headers)
        if (!canEndItsLine(name) && !canEndItsLine(value) && !name.contains(':'))
            head += name + ": " + value + "\r\n";
    if (!has(headers, "Content-Length") && !has(headers, "Transfer-Encoding")) {
        // Zero is a known length and gives "Content-Length: 0"; a negative one obliges the caller
        // to send the body in chunks.
        if (contentLength < 0)
            head += "Transfer-Encoding: chunked\r\n";
        else
            head += "Content-Length: " + QByteArray::number(contentLength) + "\r\n";
    }
    // Unsaid adds nothing, which in HTTP/1.1 leaves the connection persistent by default.
    if (connection != ConnectionHeader::Unsaid && !has(headers, "Connection"))
        head += connection == ConnectionHeader::Close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    return head + "\r\n";
}

} // namespace tallisk::http
