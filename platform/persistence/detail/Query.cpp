/*
 * Turns predicates and sort descriptors into SQL text with bound values, and also applies the same
 * rules to values in memory. The two sides have to agree on every row, so a change to an
 * operator's SQL needs the same change in evaluatePredicate, and a change to the ordering needs it
 * in compareForSort. The append functions add to the caller's text and binds together; the values
 * must be pushed in the order in which their question marks appear. ORDER BY and the condition
 * that resumes after a row build their columns through one helper, so both use the same collation.
 */
#include "platform/persistence/detail/Query.h"

#include <algorithm>

#include "platform/persistence/PersistenceError.h"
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
            // Values of different alternatives have no order here and come out as 0.
            if (!y) return 0;
            if constexpr (std::is_same_v<V, std::monostate>) {
                return 0;
            } else if constexpr (std::is_same_v<V, std::string>) {
                // std::string compares its chars as unsigned bytes, which is the order of SQLite's
                // BINARY collation also for text outside ASCII.
                int r = x.compare(*y);
                return r < 0 ? -1 : r > 0 ? 1 : 0;
            } else {
                // Only operator< is used. For blobs it is lexicographic, and a prefix comes first:
                // {1} sorts before {1, 0}.
                return x < *y ? -1 : *y < x ? 1 : 0;
            }
        },
        a);
}

// Counts the bytes that aren't UTF-8 continuation bytes (binary 10xxxxxx): "é" is C3 A9 and counts
// once.
std::size_t codePoints(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool isAbsent(const Value& v) {
    return std::holds_alternative<std::monostate>(v);
}

}  // namespace

std::optional<std::string> textSearchPhrase(std::string_view needle) {
    // The trigram index finds every needle of three characters or more; it holds the folds,
    // so a phrase of the folded needle matches exactly the rows whose folds contain it.
    auto folded = searchFold(needle);
    // The length is taken after folding, since that is what the index holds: "ßa" has two
    // characters but folds to "ssa" and can use the index. A null result tells the caller to
    // search without it.
    if (codePoints(folded) < 3) return std::nullopt;
    std::string phrase = "\"";
    // Inside the quotes the full-text query syntax treats operators as plain text, and a quote is
    // written twice: the needle A"b becomes the phrase "a""b".
    for (char c : folded) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
    return phrase + "\"";
}

namespace {

std::vector<std::size_t> searchableOf(const EntityDescription& entity) {
    auto attributes = entity.searchableAttributes();
    // Throwing here also keeps the SQL below from ending up as an empty pair of parentheses.
    if (attributes.empty())
        throw PersistenceError(PersistenceError::Kind::unknownAttribute,
                               "'" + entity.name() + "' has no searchable attributes");
    return attributes;
}

void appendTextSearchSql(const Predicate::Node& node, const EntityDescription& entity,
                         std::string& sql, std::vector<Value>& binds) {
    auto attributes = searchableOf(entity);
    const auto& needle = std::get<std::string>(node.value);
    if (auto phrase = textSearchPhrase(needle)) {
        auto fts = quoted(entity.textSearchTableName());
        // Naming the table itself on the left of MATCH searches all its indexed columns, so one
        // bind serves every searchable attribute.
        sql += "Z_PK IN (SELECT rowid FROM " + fts + " WHERE " + fts + " MATCH ?)";
        binds.push_back(Value(std::move(*phrase)));
        return;
    }
    sql += "(";
    // Short needles, the empty one included, are tested column by column. Each call has its own
    // question mark, so the needle is bound once per attribute.
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        auto& a = entity.attribute(attributes[i]);
        auto column = quoted(a.columnName);
        // Reads the blob's bytes as text, as evaluatePredicate does with its view over the data.
        if (a.type == AttributeType::data) column = "CAST(" + column + " AS TEXT)";
        sql += (i ? " OR " : "") + ("velto_contains(" + column + ", ?, 1)");
        binds.push_back(node.value);
    }
    sql += ")";
}

}  // namespace

// Quotes inside the identifier aren't escaped, so it must not contain any; the schema requires
// names to be identifiers.
std::string quoted(const std::string& identifier) {
    return "\"" + identifier + "\"";
}

// Walks the tree depth first, left child before right, which keeps the binds in step with the
// question marks. Parentheses preserve the tree's grouping. For example, "count less than 5" and
// "note is nil" joined by Op::all give (("ZCOUNT" IS NOT NULL AND "ZCOUNT" < ?) AND "ZNOTE" IS
// NULL) with 5 as the only bind.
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
        case Op::textSearch:
            appendTextSearchSql(node, entity, sql, binds);
            return;
        default:
            break;
    }
    // Comes after the first switch because the nodes handled there don't name a single attribute.
    // A key that doesn't belong to this entity throws here, before its column gets into the SQL.
    auto column = quoted(entity.checkedAttribute(node.index, node.name, node.type).columnName);
    // Every leaf yields 0 or 1, never NULL, so NOT behaves as it does in memory.
    auto ordered = [&](const char* op) {
        // Without the NULL test the comparison would be NULL for an absent value and so would its
        // negation, and the row would match neither.
        sql += "(" + column + " IS NOT NULL AND " + column + " " + op + " ?)";
        binds.push_back(node.value);
    };
    switch (node.op) {
        case Op::equal:
            // IS treats two NULLs as equal where = would yield NULL, so comparing with an absent
            // value works as the variant's == does in memory.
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
            // The needle comes first, then the match mode. The mode is bound and not written into
            // the text, so both modes produce the same statement.
            binds.push_back(node.value);
            binds.emplace_back(std::in_place_type<std::int64_t>,
                               node.match == TextMatch::caseInsensitive ? 1 : 0);
            break;
        case Op::oneOf: {
            if (node.values.empty()) {
                // Nothing is a member of an empty list; the constant keeps the leaf at 0, and a
                // negation around it matches every row.
                sql += "0";
                break;
            }
            // The list is padded to a power of two with its last value, so lists of many
            // lengths share a few cached statements.
            std::size_t slots = 1;
            while (slots < node.values.size()) slots *= 2;
            sql += "(" + column + " IS NOT NULL AND " + column + " IN (?";
            for (std::size_t i = 1; i < slots; ++i) sql += ", ?";
            sql += "))";
            // Five values take eight slots, and the last three repeat the fifth value; a repeated
            // member doesn't change what IN matches.
            for (std::size_t i = 0; i < slots; ++i)
                binds.push_back(node.values[std::min(i, node.values.size() - 1)]);
            break;
        }
        default:
            break;
    }
}

// Expects the values in the entity's attribute order, as node.index is used directly as the
// position; at() throws if the list is too short.
bool evaluatePredicate(const Predicate::Node& node, const EntityDescription& entity,
                       const std::vector<Value>& values) {
    switch (node.op) {
        case Op::all:
            return evaluatePredicate(*node.children[0], entity, values) &&
                   evaluatePredicate(*node.children[1], entity, values);
        case Op::any:
            return evaluatePredicate(*node.children[0], entity, values) ||
                   evaluatePredicate(*node.children[1], entity, values);
        case Op::negate:
            return !evaluatePredicate(*node.children[0], entity, values);
        case Op::textSearch: {
            const auto& needle = std::get<std::string>(node.value);
            // Needles of any length are compared directly, with no index involved. Absent values
            // match neither branch and are passed over.
            for (auto i : searchableOf(entity)) {
                const Value& v = values.at(i);
                if (auto* text = std::get_if<std::string>(&v)) {
                    if (textContains(*text, needle, TextMatch::caseInsensitive)) return true;
                } else if (auto* data = std::get_if<Data>(&v)) {
                    std::string_view bytes(reinterpret_cast<const char*>(data->data()),
                                           data->size());
                    if (textContains(bytes, needle, TextMatch::caseInsensitive)) return true;
                }
            }
            return false;
        }
        default:
            break;
    }
    const Value& v = values.at(node.index);
    switch (node.op) {
        case Op::equal:
            // Variant equality needs the same alternative on both sides, so absent equals absent
            // and differs from every present value.
            return v == node.value;
        case Op::notEqual:
            return !(v == node.value);
        case Op::less:
            return !isAbsent(v) && compareValues(v, node.value) < 0;
        case Op::lessOrEqual:
            // The absence test is essential: compareValues returns 0 for values of different
            // alternatives, so an absent value would otherwise count as "at most 5" while the SQL
            // form rejects it.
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
        case Op::oneOf:
            // An absent value is never a member, in line with the IS NOT NULL in the SQL form.
            return !isAbsent(v) &&
                   std::find(node.values.begin(), node.values.end(), v) != node.values.end();
        default:
            return false;
    }
}

namespace {
// The column as the ORDER BY clause compares it.
std::string sortedColumn(const SortDescriptor& s, const EntityDescription& entity) {
    auto column = quoted(entity.checkedAttribute(s.index, s.name, s.type).columnName);
    // The collation is spelled out for text so that it doesn't depend on how the column was
    // declared. LOCALIZED_STANDARD isn't built into SQLite; the connection that runs the statement
    // has to have it registered.
    if (s.type == AttributeType::text)
        column += s.comparator == TextComparator::localizedStandard ? " COLLATE LOCALIZED_STANDARD"
                                                                    : " COLLATE BINARY";
    return column;
}
}  // namespace

void appendOrderBy(const std::vector<SortDescriptor>& sortBy, const EntityDescription& entity,
                   std::string& sql) {
    sql += " ORDER BY ";
    for (auto& s : sortBy)
        sql += sortedColumn(s, entity) + (s.order == SortOrder::reverse ? " DESC, " : " ASC, ");
    // The primary key makes the order total, so rows with equal sort keys can't change places
    // between pages. It ascends even when the keys are reversed, and appendAfterRowCondition
    // relies on that with its Z_PK > ?. With no sort keys it is the whole order.
    sql += "Z_PK ASC";
}

// Expects one present value per sort key, since = and > against a bound NULL are never true. One
// ascending integer key "ZA" with value 5 and primary key 7 gives "ZA" >= ? AND (("ZA" > ?) OR
// ("ZA" = ? AND Z_PK > ?)), with the binds 5, 5, 5, 7.
void appendAfterRowCondition(const std::vector<SortDescriptor>& sortBy,
                             const EntityDescription& entity, const std::vector<Value>& values,
                             std::int64_t primaryKey, std::string& sql, std::vector<Value>& binds) {
    std::vector<std::string> columns;
    for (auto& s : sortBy) columns.push_back(sortedColumn(s, entity));
    if (!sortBy.empty()) {
        // This bound on the first key stands outside the OR, where SQLite can use it to start an
        // index scan near the row. It also drops rows whose first key is NULL, so with a reversed
        // first key that column must hold no NULL.
        sql += columns[0] + (sortBy[0].order == SortOrder::reverse ? " <= ?" : " >= ?") + " AND ";
        binds.push_back(values[0]);
    }
    // Later in the order: past the row on the first key that differs, or equal on all keys and
    // a greater primary key. NULL sorts first, so in reverse order it comes after any value.
    sql += "(";
    // Runs one step past the last key: step i requires the first i keys to be equal and the next
    // to differ, and the final step compares primary keys. Two sort keys therefore give three
    // alternatives.
    for (std::size_t i = 0; i <= sortBy.size(); ++i) {
        sql += i == 0 ? "(" : " OR (";
        for (std::size_t j = 0; j < i; ++j) {
            sql += columns[j] + " = ? AND ";
            binds.push_back(values[j]);
        }
        if (i == sortBy.size()) {
            sql += "Z_PK > ?)";
            binds.push_back(Value(std::in_place_type<std::int64_t>, primaryKey));
        } else if (sortBy[i].order == SortOrder::reverse) {
            sql += columns[i] + " < ? OR " + columns[i] + " IS NULL)";
            binds.push_back(values[i]);
        } else {
            sql += columns[i] + " > ?)";
            binds.push_back(values[i]);
        }
    }
    sql += ")";
}

// Gives the ascending order only; reversing it and breaking ties by primary key are left to the
// caller.
int compareForSort(const Value& a, const Value& b, AttributeType type, TextComparator comparator) {
    bool absentA = isAbsent(a), absentB = isAbsent(b);
    // Absent sorts below every value, as NULL does in SQLite: absent against 3 gives -1, and two
    // absent values tie.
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
