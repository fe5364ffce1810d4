#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallisk {

// One node of the bash syntax tree. Kinds follow the tree-sitter bash grammar; a leaf for an
// operator, keyword or punctuation has its own text as kind. Offsets are UTF-8 byte offsets into
// the parsed source. Nodes live in the arena of their BashTree; the views stay valid as long as it.
struct TsNode {
    std::string_view type;
    std::string_view text;
    std::size_t startByte = 0;
    std::size_t endByte = 0;
    std::span<TsNode* const> children;
};

// Whether a kind is a named node kind (as opposed to a leaf whose kind is its own text).
bool isNamedKind(std::string_view kind);

// "TsNode(word, 5..9)".
std::string describe(const TsNode& node);

// The named nodes of a tree in S-expression form with byte spans:
// (program 0-7 (command 0-7 (command_name 0-4 (word 0-4)) (word 5-7)))
std::string toSExpression(const TsNode& node);

// Owns a parsed tree: a copy of the source and the arena that holds every node.
class BashTree {
public:
    explicit BashTree(std::string source);
    ~BashTree();
    BashTree(const BashTree&) = delete;
    BashTree& operator=(const BashTree&) = delete;

    const TsNode& root() const { return *root_; }
    std::string_view source() const { return source_; }

    // Building side, used by the parser.
    void* allocate(std::size_t bytes);
    void setRoot(TsNode* root) { root_ = root; }

private:
    std::string source_;
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::byte* cursor_ = nullptr;
    std::size_t left_ = 0;
    TsNode* root_ = nullptr;
};

// Whether t is one of set: the token tests of the parser and of the checks over its tree. Inline,
// so that the parser's fuzz target, which builds without Qt, links the parser alone.
inline bool isOneOf(std::string_view t, std::initializer_list<std::string_view> set)
{
    for (std::string_view s : set)
        if (t == s)
            return true;
    return false;
}

} // namespace tallisk
