#pragma once

#include "keybindings/context_keys.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <optional>
#include <variant>

namespace tallisk {

// A "when" condition over the context keys; an immutable tree shared by value.
class AppContextExpr {
public:
    enum class Kind { Always, Never, Key, Equals, Not, AllOf, AnyOf };
    // The value of an equality test: boolean, number or text.
    using Value = std::variant<bool, double, QString>;

    static AppContextExpr always();
    static AppContextExpr never();
    static AppContextExpr key(const QString& name);
    static AppContextExpr equals(const QString& name, Value value);
    static AppContextExpr negate(const AppContextExpr& operand);
    // Drop always (allOf) or never (anyOf) operands; collapse zero or one operand.
    static AppContextExpr allOf(const QList<AppContextExpr>& operands);
    static AppContextExpr anyOf(const QList<AppContextExpr>& operands);

    Kind kind() const;
    const QString& keyName() const;
    const Value& value() const;
    const QList<AppContextExpr>& operands() const;

    bool evaluate(const AppContextKeys& keys) const;
    // Every state where this holds satisfies other, as far as the literal structure shows.
    bool implies(const AppContextExpr& other) const;
    QString toString() const;

    bool operator==(const AppContextExpr& other) const;

private:
    struct Node;
    explicit AppContextExpr(std::shared_ptr<const Node> node);
    std::shared_ptr<const Node> node;
};

size_t qHash(const AppContextExpr& expr, size_t seed = 0);

struct AppWhenParseResult {
    std::optional<AppContextExpr> expr;
    std::optional<QString> error;
};

AppWhenParseResult parseAppWhenExpression(const QString& text);

} // namespace tallisk
