// The response framing of the model clients' HTTP client, fed as a server sends it: whole, and a
// byte at a time (every split a network can make).
#include "services/api/llm_http_wire.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

struct Read {
    int status = 0;
    QByteArray body;
    // True only for a response that was read to its end without a failure.
    bool done = false;
    QString failure;
};

// Feeds wire in pieces of the given size and reports what the reader made of it. closeAfter plays
// the connection's end, which some framings need and others must do without.
Read readAll(const QByteArray& wire, qsizetype piece, bool closeAfter, bool noBody = false)
{
    LlmHttpWireReader r(noBody);
    Read out;
    // done() also turns true on a failure, so the loop stops there in both cases.
    for (qsizetype at = 0; at < wire.size() && !r.done(); at += piece) {
        const QByteArrayView part = QByteArrayView(wire).sliced(at, std::min(piece, wire.size() - at));
        // The room of 1 MiB is far more than any body here, so each piece has to be taken whole. A
        // smaller count would mean lost bytes, as the loop moves on by piece regardless.
        EXPECT_EQ(r.feed(part, out.body, 1 << 20), part.size());
    }
    if (closeAfter)
        r.endOfInput();
    out.status = r.status();
    out.done = r.done() && !r.failed();
    out.failure = r.failure();
    return out;
}

} // namespace

TEST(LlmHttpWire, FramesBodiesAndRefusesWhatBreaksTheFraming)
{
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const QByteArray chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        QByteArray wire;
        bool closeAfter;
        int status;         // 0: refused
        QByteArray body;
        bool noBody = false;
    };
    // The oversized cases are chosen to hit one limit each. 1000 headers of 8 bytes are 8000
    // bytes, well inside the 64 KiB head, so the header count is what stops them. 10000 trailers
    // make 80000 bytes and pass the 64 KiB allowed there; 4096 zeros pass the 1024 bytes of a
    // chunk-size line.
    const QList<Case> cases = {
        {"sized, bytes after the body dropped", ok + "Content-Length: 5\r\n\r\nhelloEXTRA", false, 200, "hello"},
        {"chunked with an extension and trailers", chunked + "5;name=v\r\nhello\r\n1\r\n!\r\n0\r\nX-Trailer: 1\r\n\r\n", false, 200, "hello!"},
        {"bare line feeds", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n", false, 200, "abc"},
        {"an interim answer before the real one", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nhi", false, 200, "hi"},
        {"chunked wins over a length", ok + "Content-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", false, 200, "hi"},
        {"repeated equal lengths", ok + "Content-Length: 2, 2\r\n\r\nhi", false, 200, "hi"},
        {"unframed, ended by the close", "HTTP/1.0 503 Busy\r\n\r\nlater", true, 503, "later"},
        {"no body for 204", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false, 204, ""},
        {"no body for HEAD", ok + "Content-Length: 9\r\n\r\n", false, 200, "", true},
        {"a status line without a reason", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false, 200, ""},
        // Refused: each one a way to make one response read as another, or to make the reader hold
        // what the server chooses.
        {"two different lengths", ok + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nhi!", false, 0, {}},
        {"a negative length", ok + "Content-Length: -1\r\n\r\n", false, 0, {}},
        {"a length past 64 bits", ok + "Content-Length: 99999999999999999999\r\n\r\n", false, 0, {}},
        {"a chunk size past 64 bits", chunked + "10000000000000000\r\n", false, 0, {}},
        {"a chunk size that is not hex", chunked + "zz\r\n", false, 0, {}},
        {"a chunk-size line without end", chunked + QByteArray(4096, '0'), false, 0, {}},
        {"a chunk longer than its size", chunked + "3\r\nhello\r\n0\r\n\r\n", false, 0, {}},
        {"a space before a header's colon", ok + "Content-Length : 2\r\n\r\nhi", false, 0, {}},
        {"a folded header line", ok + "X-A: 1\r\n continued\r\nContent-Length: 0\r\n\r\n", false, 0, {}},
        {"a head without end", ok + "X-A: " + QByteArray(100 * 1024, 'a'), false, 0, {}},
        {"endless headers", ok + QByteArray("X-A: 1\r\n").repeated(1000), false, 0, {}},
        {"endless trailers", chunked + "0\r\n" + QByteArray("X-A: 1\r\n").repeated(10000), false, 0, {}},
        {"not HTTP/1.x", "HTTP/2 200\r\n\r\n", false, 0, {}},
        {"a switch of protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, 0, {}},
        {"a sized body cut short", ok + "Content-Length: 10\r\n\r\nhello", true, 0, {}},
        {"a chunked body cut short", chunked + "5\r\nhello\r\n", true, 0, {}},
        {"a close before the head ended", ok + "Content-Le", true, 0, {}},
    };
    for (const Case& k : cases) {
        // One byte at a time tests that lines and counts survive between calls; 1 << 30 is larger
        // than any wire here and gives it all at once.
        for (qsizetype piece : {qsizetype(1), qsizetype(1) << 30}) {
            SCOPED_TRACE(std::string(k.name) + (piece == 1 ? ", a byte at a time" : ", whole"));
            const Read r = readAll(k.wire, piece, k.closeAfter, k.noBody);
            // A refused case checks only that a reason is set. Its body is not compared, since
            // bytes before the break may have been handed out already.
            if (k.status == 0) {
                EXPECT_FALSE(r.failure.isEmpty()) << "accepted";
                continue;
            }
            // Without closeAfter this also shows that the reader found the end by its own framing.
            EXPECT_TRUE(r.done) << r.failure.toStdString();
            EXPECT_EQ(r.status, k.status);
            EXPECT_EQ(r.body, k.body);
        }
    }
}

// A reader with no room takes nothing of the body, so the bytes stay with the connection.
TEST(LlmHttpWire, TakesBodyBytesOnlyAsFarAsThereIsRoom)
{
    const QByteArray head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // One chunk of size "a", which is 10 in hex, then the closing chunk of size zero.
    const QByteArray wire = head + "a\r\n0123456789\r\n0\r\n\r\n";
    LlmHttpWireReader r;
    QByteArray body;
    // Head and chunk-size line are read in full, then four of the ten bytes fill the room. The
    // returned count is where the next call has to start.
    qsizetype at = r.feed(wire, body, 4);
    EXPECT_TRUE(r.headDone());
    EXPECT_EQ(body, QByteArray("0123"));
    // body still holds its 4 bytes, so there is no room and the same position is offered again
    // later.
    EXPECT_EQ(r.feed(QByteArrayView(wire).sliced(at), body, 4), 0);
    // Emptying the buffer is what makes room. The next call goes on inside the chunk with the 6
    // bytes still due, then reads its line end, the last chunk and the blank line.
    body.clear();
    at += r.feed(QByteArrayView(wire).sliced(at), body, 100);
    EXPECT_EQ(at, wire.size());
    EXPECT_EQ(body, QByteArray("456789"));
    EXPECT_TRUE(r.done());
    EXPECT_FALSE(r.failed());
}
