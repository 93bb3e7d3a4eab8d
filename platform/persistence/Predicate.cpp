/*
 * Builds the expression tree behind a predicate out of shared nodes. Combining predicates makes a
 * new parent that points at the existing nodes, so copies and subexpressions share structure and a
 * node must not change once it is in use.
 */
#include "platform/persistence/Predicate.h"

namespace velto::platform::persistence {

Predicate Predicate::leaf(std::size_t index, std::string_view name, AttributeType type, Op op,
                          Value value) {
    auto n = std::make_shared<Node>();
    n->op = op;
    n->index = index;
    n->name = std::string(name);
    n->type = type;
    n->value = std::move(value);
    return Predicate(std::move(n));
}

// Operands stay nested, not flattened: a && b && c becomes all(all(a, b), c).
Predicate Predicate::combine(Op op, const Predicate& a, const Predicate& b) {
    auto n = std::make_shared<Node>();
    n->op = op;
    n->children = {a.node_, b.node_};
    return Predicate(std::move(n));
}

Predicate operator!(const Predicate& a) {
    auto n = std::make_shared<Predicate::Node>();
    n->op = Predicate::Op::negate;
    n->children = {a.node_};
    return Predicate(std::move(n));
}

void Predicate::setMatch(TextMatch match) {
    // Changes a copy and swaps it in, since other predicates may share the old node. The copy
    // still shares its children.
    auto n = std::make_shared<Node>(*node_);
    n->match = match;
    node_ = std::move(n);
}

void Predicate::setValues(std::vector<Value> values) {
    auto n = std::make_shared<Node>(*node_);
    n->values = std::move(values);
    node_ = std::move(n);
}

}  // namespace velto::platform::persistence
