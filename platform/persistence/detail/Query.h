#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/persistence/FetchDescriptor.h"
#include "platform/persistence/Predicate.h"
#include "platform/persistence/Schema.h"

namespace velto::platform::persistence::detail {

// Appends the predicate as an SQL condition over the entity's columns; every value goes into
// `binds` in parameter order. Throws PersistenceError (unknownAttribute) for a foreign key.
void appendPredicateSql(const Predicate::Node& node, const EntityDescription& entity,
                        std::string& sql, std::vector<Value>& binds);

// The same condition on an object's values (the store's NULL rules included).
bool evaluatePredicate(const Predicate::Node& node, const EntityDescription& entity,
                       const std::vector<Value>& values);

// Appends " ORDER BY <keys>, Z_PK" for the sort descriptors (validated against the entity).
void appendOrderBy(const std::vector<SortDescriptor>& sortBy, const EntityDescription& entity,
                   std::string& sql);

// Appends the condition "after the row with these sort values and primary key" in the order of
// appendOrderBy (every value present). It begins with a bound on the first key alone, so the
// store can start at that key in its index; in reverse order that bound leaves out the rows
// whose first key is NULL, which come last: the caller makes sure there are none.
void appendAfterRowCondition(const std::vector<SortDescriptor>& sortBy,
                             const EntityDescription& entity, const std::vector<Value>& values,
                             std::int64_t primaryKey, std::string& sql, std::vector<Value>& binds);

// Orders two values of one attribute as the ORDER BY clause does (absent first).
int compareForSort(const Value& a, const Value& b, AttributeType type, TextComparator comparator);

// The full-text query for Predicate::textSearch: the needle's fold as one quoted phrase;
// nothing when the needle is too short for the trigram index.
std::optional<std::string> textSearchPhrase(std::string_view needle);

// Double-quoted SQL identifier; names are checked identifiers, so no escaping is needed.
std::string quoted(const std::string& identifier);

}  // namespace velto::platform::persistence::detail
