/*
 * Validates model declarations as they are constructed and derives their table and column names.
 * An EntityDescription checks its own attributes; a Schema then checks finished descriptions
 * against one another. Errors are thrown from the constructors, so no invalid description comes
 * into use. Later accesses by key are compared with the declaration through checkedAttribute.
 */
#include "platform/persistence/Schema.h"

#include <set>

#include "platform/persistence/PersistenceError.h"

namespace velto::platform::persistence {
namespace {

// Names become SQL identifiers, so only plain ASCII identifiers are accepted.
bool isIdentifier(std::string_view name) {
    if (name.empty() || name.size() > 100) return false;
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The first character must be a letter. Otherwise an attribute named "_pk" would be given the
    // column Z_PK, the name of the primary key.
    if (!alpha(name.front())) return false;
    for (char c : name)
        if (!alpha(c) && !digit(c) && c != '_') return false;
    return true;
}

PersistenceError invalid(std::string text) {
    return PersistenceError(PersistenceError::Kind::invalidSchema, std::move(text));
}

}  // namespace

// Prefixes Z and raises ASCII letters without consulting the locale; digits and underscores stay
// as they are. "createdAt" becomes "ZCREATEDAT".
std::string storeIdentifier(std::string_view name) {
    std::string out = "Z";
    for (char c : name)
        out.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
    return out;
}

// A declared default wins, even for an optional attribute. Without one, an optional attribute
// starts absent and a required one gets the empty value of its type, so it never starts out
// absent.
Value AttributeDescription::initialValue() const {
    if (!std::holds_alternative<std::monostate>(defaultValue)) return defaultValue;
    if (isOptional) return Value{};
    return detail::emptyValue(type);
}

EntityDescription::EntityDescription(std::string name, std::vector<AttributeDescription> attributes,
                                     Factory factory)
    : name_(std::move(name)), attributes_(std::move(attributes)), factory_(std::move(factory)) {
    // Messages use `name_`, as the constructor's parameter has already been moved from.
    if (!isIdentifier(name_)) throw invalid("'" + name_ + "' is not a valid model name");
    if (!factory_) throw invalid("model '" + name_ + "' has no factory");
    tableName_ = storeIdentifier(name_);
    std::set<std::string> columns;
    for (std::size_t i = 0; i < attributes_.size(); ++i) {
        auto& a = attributes_[i];
        if (!isIdentifier(a.name))
            throw invalid("'" + a.name + "' is not a valid attribute name of '" + name_ + "'");
        // Values are stored by position and reached by the key's index, so the two must agree. A
        // key declared with index 2 but listed second (position 1) is rejected here.
        if (a.declaredIndex != i)
            throw invalid("attribute '" + a.name + "' of '" + name_ + "' is declared with index " +
                          std::to_string(a.declaredIndex) + " but listed at position " +
                          std::to_string(i));
        // An empty variant means that no default was given, so there is no type to check.
        if (!std::holds_alternative<std::monostate>(a.defaultValue) &&
            !detail::holdsType(a.defaultValue, a.type))
            throw invalid("the default of '" + a.name + "' of '" + name_ + "' has the wrong type");
        if (a.isSearchable && a.type != AttributeType::text && a.type != AttributeType::data)
            throw invalid("attribute '" + a.name + "' of '" + name_ +
                          "' is searchable but holds neither text nor data");
        a.columnName = storeIdentifier(a.name);
        // Names that differ only in case collide here: "userId" and "userid" both become ZUSERID.
        // The check is on the derived column, not on the declared name.
        if (!columns.insert(a.columnName).second)
            throw invalid("attributes of '" + name_ + "' share the column " + a.columnName);
    }
}

// Gives positions in ascending declaration order; the list is empty when nothing is searchable.
std::vector<std::size_t> EntityDescription::searchableAttributes() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < attributes_.size(); ++i)
        if (attributes_[i].isSearchable) out.push_back(i);
    return out;
}

// The match is case-sensitive and uses the declared name, not the column name.
std::optional<std::size_t> EntityDescription::indexOf(std::string_view attributeName) const {
    for (std::size_t i = 0; i < attributes_.size(); ++i)
        if (attributes_[i].name == attributeName) return i;
    return std::nullopt;
}

// Yields one value per attribute in declaration order, so a key's index also finds its value in
// the list.
std::vector<Value> EntityDescription::initialValues() const {
    std::vector<Value> values;
    values.reserve(attributes_.size());
    for (auto& a : attributes_) values.push_back(a.initialValue());
    return values;
}

// Guards against a key of another model. Index, name and type must all match, so a key that merely
// has a valid index is still refused. Callers may index their value lists once this returns.
const AttributeDescription& EntityDescription::checkedAttribute(std::size_t index,
                                                                std::string_view name,
                                                                AttributeType type) const {
    if (index < attributes_.size()) {
        auto& a = attributes_[index];
        if (a.name == name && a.type == type) return a;
    }
    throw PersistenceError(PersistenceError::Kind::unknownAttribute,
                           "'" + std::string(name) + "' (" + std::string(attributeTypeName(type)) +
                               ") is not attribute " + std::to_string(index) + " of '" + name_ +
                               "'");
}

// Keeps the pointers it is given, so the descriptions must outlive the schema. An empty list of
// models is accepted, an empty version is not.
Schema::Schema(std::string version, std::vector<const EntityDescription*> entities)
    : version_(std::move(version)), entities_(std::move(entities)) {
    if (version_.empty()) throw invalid("the schema has no version");
    std::set<std::string> tables;
    for (auto* e : entities_) {
        // Must come before the table check, which dereferences the pointer.
        if (!e) throw invalid("the schema lists a missing model");
        // Also catches the same description listed twice, and models named "Note" and "NOTE",
        // which share ZNOTE.
        if (!tables.insert(e->tableName()).second)
            throw invalid("two models of the schema share the table " + e->tableName());
    }
}

// Returns null when no model has this exact name.
const EntityDescription* Schema::entity(std::string_view name) const {
    for (auto* e : entities_)
        if (e->name() == name) return e;
    return nullptr;
}

// Compares addresses, not names: a separate description with the same name and attributes is not
// part of the schema.
bool Schema::contains(const EntityDescription& entity) const {
    for (auto* e : entities_)
        if (e == &entity) return true;
    return false;
}

}  // namespace velto::platform::persistence
