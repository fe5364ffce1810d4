#pragma once

// The 50 patterns and 100,000 paths of the path pattern benchmark, shared with the test that
// checks the matcher against the ignore-file peer on the same set.
#include <QtCore/QStringList>

namespace tallisk::bench {

inline QStringList pathPatternSetPatterns()
{
    QStringList p;
    const char* shapes[] = {"*.%1", "src/%1/**", "!src/%1/keep/**", "**/test%1/*.c", "/build%1", "out%1/",
                            "docs/**/%1.md", "[!a]%1*.txt", "lib?%1", "a/**/b%1"};
    for (int i = 0; p.size() < 50; ++i)
        p << QString::fromLatin1(shapes[i % 10]).arg(i);
    return p;
}

inline QStringList pathPatternSetPaths()
{
    QStringList out;
    out.reserve(100000);
    for (int i = 0; i < 100000; ++i)
        out << QStringLiteral("src/mod%1/sub%2/file%3.%4").arg(i % 37).arg(i % 11).arg(i).arg(i % 50);
    return out;
}

} // namespace tallisk::bench
