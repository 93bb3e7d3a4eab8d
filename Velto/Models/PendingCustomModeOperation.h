/*
 * Declares the stored form of a queued custom mode change and plugs it into the shared
 * pending-operation base. The base does its work through three names found here: Keys for the
 * bookkeeping fields, itemKey for the changed item and payloadKeys for the fields that merging,
 * replacing and clearing act on. Callers hand over a Payload with the replacement pairs as a list,
 * and the record keeps them as JSON text.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Velto/Models/ModeVocabularyEntry.h"
#include "Velto/Models/PendingOperationRecord.h"

namespace velto {

// A change to a custom mode that the server has not accepted yet (table
// ZPENDINGCUSTOMMODEOPERATION). An absent optional means the operation does not carry it.
class PendingCustomModeOperation final : public PendingOperationRecord<PendingCustomModeOperation> {
public:
    template <class T>
    using Attr = platform::persistence::Attribute<T>;
    // The base reaches id, operationType, expectedVersion, timestamp, retryCount, lastRetryAt and
    // accountId by these exact names, so renaming one stops the base's code from compiling.
    struct Keys {
        static constexpr Attr<rt::Uuid> id{0, "id"};
        static constexpr Attr<std::string> operationType{1, "operationType"};
        static constexpr Attr<rt::Uuid> modeId{2, "modeId"};
        // From here to sortOrder each type is optional, because clearPayload writes an absent
        // value to every payload key and mergePayload tests each one for presence.
        static constexpr Attr<std::optional<std::string>> name{3, "name"};
        static constexpr Attr<std::optional<std::string>> instructions{4, "instructions"};
        static constexpr Attr<std::optional<std::string>> iconName{5, "iconName"};
        static constexpr Attr<std::optional<std::string>> language{6, "language"};
        static constexpr Attr<std::optional<std::string>> translateTo{7, "translateTo"};
        static constexpr Attr<std::optional<std::string>> vocabularyJSON{8, "vocabularyJSON"};
        static constexpr Attr<std::optional<bool>> isEnabled{9, "isEnabled"};
        static constexpr Attr<std::optional<std::int64_t>> sortOrder{10, "sortOrder"};
        static constexpr Attr<std::optional<std::int64_t>> expectedVersion{11, "expectedVersion"};
        static constexpr Attr<rt::Date> timestamp{12, "timestamp"};
        static constexpr Attr<std::int64_t> retryCount{13, "retryCount"};
        static constexpr Attr<std::optional<rt::Date>> lastRetryAt{14, "lastRetryAt"};
        static constexpr Attr<std::optional<std::string>> accountId{15, "accountId"};
    };
    // Refers to the modeId key itself, so the base's itemId() and modeId() read the same field.
    static constexpr const Attr<rt::Uuid>& itemKey = Keys::modeId;
    // A carried field missing from this tuple would be skipped by merges, replacements and
    // clearing: after a merge the older operation would keep its outdated value. Bookkeeping keys
    // stay out, as the base sets those separately.
    static constexpr auto payloadKeys =
        std::tuple{Keys::name,        Keys::instructions,   Keys::iconName,  Keys::language,
                   Keys::translateTo, Keys::vocabularyJSON, Keys::isEnabled, Keys::sortOrder};
    static const platform::persistence::EntityDescription& entityDescription();

    // Mirrors payloadKeys field by field, except that vocabulary is a list here and text in the
    // record. A default-constructed value carries nothing, which is what delete_ passes.
    struct Payload {
        std::optional<std::string> name;
        std::optional<std::string> instructions;
        std::optional<std::string> iconName;
        std::optional<std::string> language;
        std::optional<std::string> translateTo;
        std::optional<std::vector<ModeVocabularyEntry>> vocabulary;
        std::optional<bool> isEnabled;
        std::optional<std::int64_t> sortOrder;
        friend bool operator==(const Payload&, const Payload&) = default;
    };

    PendingCustomModeOperation();
    // Gives each operation a fresh id, apart from modeId, and a retry count of zero.
    // expectedVersion is the version the change was made on, or nothing.
    static std::shared_ptr<PendingCustomModeOperation> make(
        OperationType type, rt::Uuid modeId, const Payload& payload,
        std::optional<std::int64_t> expectedVersion, rt::Date now);
    static std::shared_ptr<PendingCustomModeOperation> delete_(rt::Uuid modeId, rt::Date now);

    rt::Uuid modeId() const { return get(Keys::modeId); }
    std::optional<std::string> name() const { return get(Keys::name); }
    std::optional<std::string> instructions() const { return get(Keys::instructions); }
    std::optional<std::string> iconName() const { return get(Keys::iconName); }
    std::optional<std::string> language() const { return get(Keys::language); }
    std::optional<std::string> translateTo() const { return get(Keys::translateTo); }
    std::optional<std::string> vocabularyJSON() const { return get(Keys::vocabularyJSON); }
    std::optional<bool> isEnabled() const { return get(Keys::isEnabled); }
    std::optional<std::int64_t> sortOrder() const { return get(Keys::sortOrder); }

    // The carried list; nothing when absent or unreadable.
    std::optional<std::vector<ModeVocabularyEntry>> vocabulary() const;
};

}  // namespace velto
