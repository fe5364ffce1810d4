#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QStringList>

#include <atomic>
#include <functional>
#include <vector>

namespace tallisk {

// Every parse of markup that comes from outside, each as the call the application makes on a
// worker, so that a test can feed every one of them the same hostile nesting and a new one is
// fed it unasked. sources are the files (under src/) whose parse calls the entry stands for.
struct MarkupParser {
    const char* name;
    QStringList sources;
    // Parses text as the application does; throws on what it refuses. A parser that takes the
    // user's Cancel throws CancelledError once *cancelled is set.
    std::function<void(const QByteArray& text, const std::atomic<bool>* cancelled)> parse;
    bool stops = false; // it reads the cancel flag
};
const std::vector<MarkupParser>& markupParsers();

} // namespace tallisk
