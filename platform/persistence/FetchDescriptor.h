#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/persistence/Predicate.h"
#include "platform/persistence/Schema.h"

namespace velto::platform::persistence {

enum class SortOrder { forward, reverse };

// How text attributes compare when sorting: byte order, or the localized standard comparison
// (see localizedStandardCompare), which is the default for text.
enum class TextComparator { lexical, localizedStandard };

// One sort key. Absent values come first in forward order. Objects equal in every key stay in
// insertion order (their primary keys), whatever the direction.
struct SortDescriptor {
    template <AttributeValue T>
    SortDescriptor(const Attribute<T>& key, SortOrder order = SortOrder::forward)
        : index(key.index()), name(key.name()), type(Attribute<T>::type), order(order) {}
    template <TextAttributeValue T>
    SortDescriptor(const Attribute<T>& key, TextComparator comparator,
                   SortOrder order = SortOrder::forward)
        : index(key.index()),
          name(key.name()),
          type(Attribute<T>::type),
          order(order),
          comparator(comparator) {}

    std::size_t index;
    std::string name;
    AttributeType type;
    SortOrder order;
    TextComparator comparator = TextComparator::localizedStandard;
};

// What to fetch of model M: a predicate (none: every object), sort keys, and the page
// (fetchOffset objects skipped, at most fetchLimit returned).
template <class M>
struct FetchDescriptor {
    std::optional<Predicate> predicate;
    std::vector<SortDescriptor> sortBy;
    std::optional<std::size_t> fetchLimit;
    std::size_t fetchOffset = 0;
};

}  // namespace velto::platform::persistence
