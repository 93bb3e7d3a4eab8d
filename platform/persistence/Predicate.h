#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/persistence/Schema.h"
#include "platform/persistence/TextComparison.h"

namespace velto::platform::persistence {

// A condition on a model's attributes, evaluated by the store in SQL (with every value bound as
// a parameter) and, for objects with unsaved changes, in memory with the same meaning.
// Comparisons with an absent value are false, except equal/notEqual, which treat absent as a
// value of its own (equal(key, std::nullopt) matches absent attributes).
class Predicate {
public:
    enum class Op {
        equal,
        notEqual,
        less,
        lessOrEqual,
        greater,
        greaterOrEqual,
        isNil,
        isNotNil,
        contains,
        oneOf,
        textSearch,
        all,
        any,
        negate
    };

    template <AttributeValue T>
    static Predicate equal(const Attribute<T>& key, const std::type_identity_t<T>& value) {
        return compare(key, Op::equal, detail::toValue<T>(value));
    }
    template <AttributeValue T>
    static Predicate notEqual(const Attribute<T>& key, const std::type_identity_t<T>& value) {
        return compare(key, Op::notEqual, detail::toValue<T>(value));
    }
    template <AttributeValue T>
    static Predicate less(const Attribute<T>& key, const typename Attribute<T>::BaseType& value) {
        return compare(key, Op::less, detail::toValue<typename Attribute<T>::BaseType>(value));
    }
    template <AttributeValue T>
    static Predicate lessOrEqual(const Attribute<T>& key,
                                 const typename Attribute<T>::BaseType& value) {
        return compare(key, Op::lessOrEqual,
                       detail::toValue<typename Attribute<T>::BaseType>(value));
    }
    template <AttributeValue T>
    static Predicate greater(const Attribute<T>& key,
                             const typename Attribute<T>::BaseType& value) {
        return compare(key, Op::greater, detail::toValue<typename Attribute<T>::BaseType>(value));
    }
    template <AttributeValue T>
    static Predicate greaterOrEqual(const Attribute<T>& key,
                                    const typename Attribute<T>::BaseType& value) {
        return compare(key, Op::greaterOrEqual,
                       detail::toValue<typename Attribute<T>::BaseType>(value));
    }
    template <AttributeValue T>
    static Predicate isNil(const Attribute<std::optional<T>>& key) {
        return compare(key, Op::isNil, Value{});
    }
    template <AttributeValue T>
    static Predicate isNotNil(const Attribute<std::optional<T>>& key) {
        return compare(key, Op::isNotNil, Value{});
    }
    // The text attribute contains `needle` (absent text contains nothing).
    template <TextAttributeValue T>
    static Predicate contains(const Attribute<T>& key, std::string needle,
                              TextMatch match = TextMatch::caseInsensitive) {
        auto p = compare(key, Op::contains, Value(std::move(needle)));
        p.setMatch(match);
        return p;
    }

    // The attribute has one of `values` (an absent attribute has none). Meant for lists of
    // hundreds, not tens of thousands: every value is a parameter of the statement.
    template <AttributeValue T>
    static Predicate oneOf(const Attribute<T>& key,
                           const std::vector<typename Attribute<T>::BaseType>& values) {
        auto p = compare(key, Op::oneOf, Value{});
        p.setValues(values);
        return p;
    }

    // Some searchable attribute of the model (AttributeDescription::searchable) contains
    // `needle` in its case fold, as contains(key, needle) compares; data attributes are read as
    // UTF-8 text. A needle of three or more characters is looked up in the store's full-text
    // index instead of reading every row.
    static Predicate textSearch(std::string needle) {
        return leaf(0, {}, AttributeType::text, Op::textSearch, Value(std::move(needle)));
    }

    friend Predicate operator&&(const Predicate& a, const Predicate& b) {
        return combine(Op::all, a, b);
    }
    friend Predicate operator||(const Predicate& a, const Predicate& b) {
        return combine(Op::any, a, b);
    }
    friend Predicate operator!(const Predicate& a);

    // The expression tree, read by the store.
    struct Node {
        Op op;
        std::size_t index = 0;  // attribute leaves
        std::string name;
        AttributeType type = AttributeType::text;
        Value value;
        std::vector<Value> values;  // oneOf
        TextMatch match = TextMatch::caseInsensitive;
        std::vector<std::shared_ptr<const Node>> children;  // all / any / negate
    };
    const Node& node() const { return *node_; }

private:
    explicit Predicate(std::shared_ptr<Node> node) : node_(std::move(node)) {}
    template <AttributeValue T>
    static Predicate compare(const Attribute<T>& key, Op op, Value value) {
        return leaf(key.index(), key.name(), Attribute<T>::type, op, std::move(value));
    }
    static Predicate leaf(std::size_t index, std::string_view name, AttributeType type, Op op,
                          Value value);
    static Predicate combine(Op op, const Predicate& a, const Predicate& b);
    void setMatch(TextMatch match);
    template <class B>
    void setValues(const std::vector<B>& values) {
        std::vector<Value> converted;
        converted.reserve(values.size());
        for (auto& v : values) converted.push_back(detail::toValue<B>(v));
        setValues(std::move(converted));
    }
    void setValues(std::vector<Value> values);

    std::shared_ptr<const Node> node_;
};

}  // namespace velto::platform::persistence
