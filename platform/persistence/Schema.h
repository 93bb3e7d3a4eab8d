#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/persistence/Value.h"

namespace velto::platform::persistence {

class PersistentModel;

// A typed key naming one attribute of a model: its position in the entity's attribute list and
// its property name. Declared once per model as a constant, e.g.
//     static constexpr Attribute<std::string> text{1, "text"};
// The name must be a string literal; it becomes the column "Z" + upper case name.
template <AttributeValue T>
class Attribute {
public:
    using ValueType = T;
    using BaseType = typename AttributeTraits<T>::Base;
    static constexpr AttributeType type = AttributeTraits<T>::type;
    static constexpr bool isOptional = AttributeTraits<T>::isOptional;

    constexpr Attribute(std::size_t index, std::string_view name) : index_(index), name_(name) {}

    constexpr std::size_t index() const { return index_; }
    constexpr std::string_view name() const { return name_; }

private:
    std::size_t index_;
    std::string_view name_;
};

// One attribute as the schema declares it.
struct AttributeDescription {
    std::string name;
    AttributeType type = AttributeType::text;
    bool isOptional = false;
    // The declared default; std::monostate when there is none.
    Value defaultValue;
    // The index the attribute's key was declared with (checked against its position).
    std::size_t declaredIndex = 0;
    // "Z" + the name in upper case; filled in by EntityDescription.
    std::string columnName;
    // The store keeps an index on the column, for the queries that filter or sort by it.
    bool isIndexed = false;
    // The store keeps a full-text index of the column's case fold for Predicate::textSearch
    // (text attributes, and data attributes read as UTF-8 text).
    bool isSearchable = false;

    template <AttributeValue T>
    static AttributeDescription of(const Attribute<T>& key) {
        AttributeDescription d;
        d.name = std::string(key.name());
        d.type = Attribute<T>::type;
        d.isOptional = Attribute<T>::isOptional;
        d.declaredIndex = key.index();
        return d;
    }
    template <AttributeValue T>
    static AttributeDescription of(const Attribute<T>& key,
                                   const std::type_identity_t<T>& defaultValue) {
        auto d = of(key);
        d.defaultValue = detail::toValue<T>(defaultValue);
        return d;
    }

    // This attribute, indexed: A::of(Keys::timestamp).indexed().
    AttributeDescription indexed() const {
        auto d = *this;
        d.isIndexed = true;
        return d;
    }

    // This attribute, full-text searchable: A::of(Keys::text).searchable().
    AttributeDescription searchable() const {
        auto d = *this;
        d.isSearchable = true;
        return d;
    }

    // The value a new object holds before anything is set: the default, else the type's
    // empty value (absent for optionals).
    Value initialValue() const;
};

// One persistent model type: its name, attributes and how to make an empty object of it.
// The store keeps its objects in the table "Z" + upper case name.
class EntityDescription {
public:
    using Factory = std::function<std::shared_ptr<PersistentModel>()>;

    // Throws PersistenceError (invalidSchema) when a name is not an identifier, two attributes
    // map to one column, or a key's index is not its position.
    EntityDescription(std::string name, std::vector<AttributeDescription> attributes,
                      Factory factory);

    // Describes model class M, which must be default-constructible.
    template <class M>
    static EntityDescription of(std::string name, std::vector<AttributeDescription> attributes) {
        return EntityDescription(std::move(name), std::move(attributes), [] {
            return std::shared_ptr<PersistentModel>(std::make_shared<M>());
        });
    }

    const std::string& name() const { return name_; }
    const std::string& tableName() const { return tableName_; }
    const std::vector<AttributeDescription>& attributes() const { return attributes_; }
    const AttributeDescription& attribute(std::size_t index) const { return attributes_.at(index); }
    std::optional<std::size_t> indexOf(std::string_view attributeName) const;
    std::vector<Value> initialValues() const;
    std::shared_ptr<PersistentModel> make() const { return factory_(); }
    // The searchable attributes, in declaration order, and the full-text table that indexes
    // them (the table name + "_TEXTSEARCH").
    std::vector<std::size_t> searchableAttributes() const;
    std::string textSearchTableName() const { return tableName_ + "_TEXTSEARCH"; }

    // The attribute at `index`, after checking that it is the one a key names; throws
    // PersistenceError (unknownAttribute) otherwise.
    const AttributeDescription& checkedAttribute(std::size_t index, std::string_view name,
                                                 AttributeType type) const;

private:
    std::string name_;
    std::string tableName_;
    std::vector<AttributeDescription> attributes_;
    Factory factory_;
};

// The model types of one store and the schema's version text ("1.0.0"). Entity descriptions
// are referenced, not copied: they live as statics of their model classes.
class Schema {
public:
    Schema(std::string version, std::vector<const EntityDescription*> entities);

    // A schema of model classes that each provide `static const EntityDescription&
    // entityDescription()`.
    template <class... M>
    static Schema of(std::string version) {
        return Schema(std::move(version), {&M::entityDescription()...});
    }

    const std::string& version() const { return version_; }
    const std::vector<const EntityDescription*>& entities() const { return entities_; }
    const EntityDescription* entity(std::string_view name) const;
    bool contains(const EntityDescription& entity) const;

private:
    std::string version_;
    std::vector<const EntityDescription*> entities_;
};

// "Z" + upper case name: the table or column the store uses for a model or attribute name.
std::string storeIdentifier(std::string_view name);

}  // namespace velto::platform::persistence
