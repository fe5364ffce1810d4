/*
 * Gives syntax trees their storage and their text form. A tree hands out raw memory from a growing
 * list of blocks, in which its nodes are placed, and frees it all at once when it is destroyed.
 * Printing walks the nodes from a given one downwards and keeps only the kinds found in a fixed
 * table.
 */
#include "utils/bash/bash_ast.h"

#include <algorithm>
#include <iterator>

namespace tallisk {

namespace {

// Matched exactly by a linear search, so the order carries no meaning. A kind missing here counts
// as a leaf's own text and disappears from the S-expression.
constexpr std::string_view kNamedKinds[] = {
    "ERROR", "ansi_c_string", "arithmetic_expansion", "array", "binary_expression",
    "brace_expression", "c_style_for_statement", "case_item", "case_statement", "command",
    "command_name", "command_substitution", "comment", "compound_statement", "concatenation",
    "declaration_command", "do_group", "elif_clause", "else_clause", "expansion",
    "extglob_pattern", "file_descriptor", "file_redirect", "for_statement", "function_definition",
    "heredoc_body", "heredoc_content", "heredoc_end", "heredoc_redirect", "heredoc_start",
    "herestring_redirect", "if_statement", "list", "negated_command", "number",
    "parenthesized_expression", "pipeline", "postfix_expression", "process_substitution",
    "program", "raw_string", "redirected_statement", "regex", "simple_expansion",
    "special_variable_name", "string", "string_content", "subscript", "subshell",
    "ternary_expression", "test_command", "test_operator", "unary_expression", "unset_command",
    "variable_assignment", "variable_assignments", "variable_name", "while_statement", "word"};

constexpr std::size_t kBlockSize = 16 * 1024;

// Recurses once per level, so stack use grows with the depth of the tree. An unnamed child is
// skipped together with everything below it.
void appendSExpression(const TsNode& node, std::string& out)
{
    out += '(';
    out += node.type;
    out += ' ';
    out += std::to_string(node.startByte);
    out += '-';
    out += std::to_string(node.endByte);
    for (const TsNode* child : node.children) {
        if (isNamedKind(child->type)) {
            out += ' ';
            appendSExpression(*child, out);
        }
    }
    out += ')';
}

} // namespace

bool isNamedKind(std::string_view kind)
{
    return std::find(std::begin(kNamedKinds), std::end(kNamedKinds), kind) != std::end(kNamedKinds);
}

std::string describe(const TsNode& node)
{
    return "TsNode(" + std::string(node.type) + ", " + std::to_string(node.startByte) + ".."
        + std::to_string(node.endByte) + ")";
}

std::string toSExpression(const TsNode& node)
{
    std::string out;
    appendSExpression(node, out);
    return out;
}

BashTree::BashTree(std::string source) : source_(std::move(source)) {}

BashTree::~BashTree() = default;

// The memory is uninitialised and no destructors run for what is placed in it, so objects here
// must not own resources.
void* BashTree::allocate(std::size_t bytes)
{
    // Rounds up to the strictest standard alignment, which keeps the cursor aligned for the next
    // call: with an alignment of 16, 5 becomes 16 and 17 becomes 32.
    bytes = (bytes + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    // The rest of the current block is given up. Older blocks stay in the list, so pointers into
    // them remain valid, and a request above 16 KB gets a block of its own size.
    if (bytes > left_) {
        const std::size_t size = std::max(bytes, kBlockSize);
        blocks_.emplace_back(new std::byte[size]);
        cursor_ = blocks_.back().get();
        left_ = size;
    }
    void* result = cursor_;
    cursor_ += bytes;
    left_ -= bytes;
    return result;
}

} // namespace tallisk
