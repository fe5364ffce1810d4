#pragma once

#include "services/search/search_engine.h"

namespace tallisk {

// The built-in search: walks the tree in-process (the search root's .gitignore honoured)
// and matches lines with ECMAScript regular expressions. Serves when ripgrep is missing.
class FileSearchService final : public SearchEngine {
public:
    explicit FileSearchService(int timeLimitMs = 20000) : timeLimitMs_(timeLimitMs) {}

    Task<GrepResult> grep(GrepRequest request) override;
    Task<GlobResult> glob(GlobRequest request) override;
    const char* name() const override { return "builtin"; }

    // The file-type table of the grep type argument (glob per type name).
    static QString typeGlob(const QString& type);

private:
    int timeLimitMs_;
};

} // namespace tallisk
