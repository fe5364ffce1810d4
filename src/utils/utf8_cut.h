#pragma once

#include <QtCore/QByteArrayView>

namespace tallisk {

// Where bytes cut at a byte limit may end so that no UTF-8 sequence is cut: before a lead byte
// whose sequence is not complete yet.
inline qsizetype utf8WholeEnd(QByteArrayView bytes)
{
    const qsizetype n = bytes.size();
    for (qsizetype back = 1; back <= 4 && back <= n; ++back) {
        const auto b = static_cast<unsigned char>(bytes[n - back]);
        if ((b & 0xC0) == 0x80)
            continue;
        const int length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
        return length > back ? n - back : n;
    }
    return n;
}

} // namespace tallisk
