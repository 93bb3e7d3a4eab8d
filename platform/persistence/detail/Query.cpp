#include "platform/persistence/detail/Query.h"

#include "platform/persistence/TextComparison.h"

namespace velto::platform::persistence::detail {
namespace {

using Op = Predicate::Op;

// Orders two present values of one attribute the way SQLite compares their stored forms:
// text by bytes (BINARY), blobs by bytes, numbers and dates numerically.
int compareValues(const Value& a, const Value& b) {
    return std::visit(
        [&](const auto& x) -> int {
            using V = std::decay_t<decltype(x)>;
            const V* y = std::get_if<V>(&b);
            if (!y) return 0;
            if constexpr (std::is_same_v<V, std::monostate>) {
                return 0;
            } else if constexpr (std::is_same_v<V, std::string>) {
                int r = x.compare(*y);
                return r < 0 ? -1 : r > 0 ? 1 : 0;
            } else {
                return x < *y ? -1 : *y < x ? 1 : 0;
            }
        },
        a);
}

bool isAbsent(const Value& v) {
    return std::holds_alternative<std::monostate>(v);
}

}  // namespace

std::string quoted(const std::string& identifier) {
    return "\"" + identifier + "\"";
}

void appendPredicateSql(const Predicate::Node& node, const EntityDescription& entity,
                        std::string& sql, std::vector<Value>& binds) {
    switch (node.op) {
        case Op::all:
        case Op::any:
            sql += "(";
            appendPredicateSql(*node.children[0], entity, sql, binds);
            sql += node.op == Op::all ? " AND " : " OR ";
            appendPredicateSql(*node.children[1], entity, sql, binds);
            sql += ")";
            return;
        case Op::negate:
            sql += "(NOT ";
            appendPredicateSql(*node.children[0], entity, sql, binds);
            sql += ")";
            return;
        default:
            break;
    }
    auto column = quoted(entity.checkedAttribute(node.index, node.name, node.type).columnName);
    // Every leaf yields 0 or 1, never NULL, so NOT behaves as it does in memory.
    auto ordered = [&](const char* op) {
        sql += "(" + column + " IS NOT NULL AND " + column + " " + op + " ?)";
        binds.push_back(node.value);
    };
    switch (node.op) {
        case Op::equal:
            sql += column + " IS ?";
            binds.push_back(node.value);
            break;
        case Op::notEqual:
            sql += column + " IS NOT ?";
            binds.push_back(node.value);
            break;
        case Op::less:
            ordered("<");
            break;
        case Op::lessOrEqual:
            ordered("<=");
            break;
        case Op::greater:
            ordered(">");
            break;
        case Op::greaterOrEqual:
            ordered(">=");
            break;
        case Op::isNil:
            sql += column + " IS NULL";
            break;
        case Op::isNotNil:
            sql += column + " IS NOT NULL";
            break;
        case Op::contains:
            sql += "velto_contains(" + column + ", ?, ?)";
            binds.push_back(node.value);
            binds.emplace_back(std::in_place_type<std::int64_t>,
                               node.match == TextMatch::caseInsensitive ? 1 : 0);
            break;
        default:
            break;
    }
}

bool evaluatePredicate(const Predicate::Node& node, const std::vector<Value>& values) {
    switch (node.op) {
        case Op::all:
            return evaluatePredicate(*node.children[0], values) &&
                   evaluatePredicate(*node.children[1], values);
        case Op::any:
            return evaluatePredicate(*node.children[0], values) ||
                   evaluatePredicate(*node.children[1], values);
        case Op::negate:
            return !evaluatePredicate(*node.children[0], values);
        default:
            break;
    }
    const Value& v = values.at(node.index);
    switch (node.op) {
        case Op::equal:
            return v == node.value;
        case Op::notEqual:
            return !(v == node.value);
        case Op::less:
            return !isAbsent(v) && compareValues(v, node.value) < 0;
        case Op::lessOrEqual:
            return !isAbsent(v) && compareValues(v, node.value) <= 0;
        case Op::greater:
            return !isAbsent(v) && compareValues(v, node.value) > 0;
        case Op::greaterOrEqual:
            return !isAbsent(v) && compareValues(v, node.value) >= 0;
        case Op::isNil:
            return isAbsent(v);
        case Op::isNotNil:
            return !isAbsent(v);
        case Op::contains: {
            auto* text = std::get_if<std::string>(&v);
            auto* needle = std::get_if<std::string>(&node.value);
            return text && needle && textContains(*text, *needle, node.match);
        }
        default:
            return false;
    }
}

void appendOrderBy(const std::vector<SortDescriptor>& sortBy, const EntityDescription& entity,
                   std::string& sql) {
    sql += " ORDER BY ";
    for (auto& s : sortBy) {
        sql += quoted(entity.checkedAttribute(s.index, s.name, s.type).columnName);
        if (s.type == AttributeType::text)
            sql += s.comparator == TextComparator::localizedStandard ? " COLLATE LOCALIZED_STANDARD"
                                                                     : " COLLATE BINARY";
        sql += s.order == SortOrder::reverse ? " DESC, " : " ASC, ";
    }
    sql += "Z_PK ASC";
}

int compareForSort(const Value& a, const Value& b, AttributeType type, TextComparator comparator) {
    bool absentA = isAbsent(a), absentB = isAbsent(b);
    if (absentA || absentB) return absentA == absentB ? 0 : absentA ? -1 : 1;
    if (type == AttributeType::text && comparator == TextComparator::localizedStandard) {
        auto* x = std::get_if<std::string>(&a);
        auto* y = std::get_if<std::string>(&b);
        if (x && y) {
            auto r = localizedStandardCompare(*x, *y);
            return r < 0 ? -1 : r > 0 ? 1 : 0;
        }
    }
    return compareValues(a, b);
}

}  // namespace velto::platform::persistence::detail
