// libFuzzer target: any bytes, whole or split in two at any point, must give the same requests
// and the same refusal, within the limits, without a crash, a hang or a sanitizer report.
#include "localbackend/http/http_request_parser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using tallisk::http::HttpLimits;
using tallisk::http::ParseResult;
using tallisk::http::takeRequest;

constexpr HttpLimits kLimits{1024, 2048, 256};

// Every request taken from the stream in turn, and the status that ended it (0: none).
struct Outcome {
    QList<QByteArray> requests;
    int refusal = 0;
    bool operator==(const Outcome&) const = default;
};

void drain(QByteArray& buffer, Outcome& out)
{
    while (out.refusal == 0) {
        const QByteArray before = buffer;
        ParseResult r = takeRequest(buffer, kLimits);
        if (r.state == ParseResult::State::Incomplete) {
            if (buffer != before)
                std::abort();
            return;
        }
        if (r.state == ParseResult::State::Refused) {
            const int s = r.refusal.status;
            if (s != 400 && s != 413 && s != 431)
                std::abort();
            out.refusal = s;
            return;
        }
        if (buffer.size() >= before.size() || r.request.body.size() > kLimits.maxBodyBytes || r.request.method.isEmpty())
            std::abort();
        out.requests.append(r.request.method + ' ' + r.request.target + '\n' + r.request.body);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    Outcome whole;
    QByteArray buffer = input;
    drain(buffer, whole);

    const qsizetype cut = size == 0 ? 0 : qsizetype(data[0]) * qsizetype(size) / 256;
    Outcome split;
    QByteArray pieces = input.left(cut);
    drain(pieces, split);
    if (split.refusal == 0) {
        pieces += input.mid(cut);
        drain(pieces, split);
    }
    if (!(split == whole))
        std::abort();
    return 0;
}
