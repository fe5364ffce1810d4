#pragma once

#include "utils/json.h"

#include <QtCore/QByteArrayView>
#include <QtCore/QString>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tallisk {

// A read-only view of one JSON text as a flat list of nodes pointing into the text: one pass,
// no allocation per value, strings decoded only when asked for. Made for the many small
// objects of an event stream; the text must outlive the view. Rejects malformed JSON and
// nesting deeper than kMaxJsonDepth and objects wider than kMaxPeerObjectMembers, which
// toJson would build in quadratic time.
class PayloadJson {
public:
    enum class Type : std::uint8_t { null, boolean, number, string, array, object };

    bool parse(QByteArrayView text);
    // Whether the last parse failed on an object wider than kMaxPeerObjectMembers.
    bool tooWide() const { return wide_; }

    // Node 0 is the root. -1 stands for "absent" everywhere.
    Type type(int node) const { return nodes_[node].type; }
    bool isObject(int node) const { return node >= 0 && nodes_[node].type == Type::object; }
    bool isArray(int node) const { return node >= 0 && nodes_[node].type == Type::array; }
    bool isString(int node) const { return node >= 0 && nodes_[node].type == Type::string; }
    bool isNumber(int node) const { return node >= 0 && nodes_[node].type == Type::number; }
    // The value of the first member named key of an object node, or -1.
    int member(int object, std::string_view key) const;
    bool has(int object, std::string_view key) const { return member(object, key) >= 0; }
    // Elements of an array node, in order.
    std::vector<int> elements(int array) const;
    int first(int array) const;

    QString string(int node) const;
    std::optional<QString> optString(int object, std::string_view key) const;
    double number(int node) const;
    // The node as the system's JSON type (whole numbers stay integers).
    Json toJson(int node) const;
    QByteArrayView raw(int node) const { return text_.sliced(nodes_[node].begin, nodes_[node].end - nodes_[node].begin); }

private:
    struct Node {
        Type type;
        bool escaped = false; // a string with escapes
        bool truth = false;
        int begin = 0;        // span in the text (strings without their quotes)
        int end = 0;
        int after = 0;        // the node index after this node's subtree
    };

    bool value(int depth);
    bool stringNode();
    void skipSpace();
    std::string_view view(int node) const { return std::string_view(text_.data() + nodes_[node].begin, size_t(nodes_[node].end - nodes_[node].begin)); }

    QByteArrayView text_;
    int pos_ = 0;
    bool wide_ = false;
    std::vector<Node> nodes_;
};

} // namespace tallisk
