/*
 * Writes history entries to a JSON or plain text file through the file client and answers with
 * exportSucceeded or exportFailed. An export without ids reads the window's query from the store
 * inside the effect; one with ids picks from the loaded items while still in the reducer. Both
 * paths turn items into ExportRecord values and end in save, and a failure's message lands in
 * State::error through apply.
 */
#include <algorithm>

#include "Velto/Features/History/HistoryHandlers.h"
#include "Velto/History/HistoryExport.h"
#include "VeltoCore/Models/TranscriptionModelID.h"
#include "VeltoCore/Support/CalendarEnvironment.h"
#include "runtime/JsonFields.h"

namespace velto::history {

namespace {

// One exported entry: the fields the export files carry.
struct ExportRecord {
    rt::Uuid id;
    std::string text;
    rt::Date timestamp;
    std::string modelName;
    std::string modelId;
    std::string modelProvider;
    double duration = 0;
    std::optional<std::string> language;
    bool isFavorite = false;
    std::vector<std::string> tags;
    std::string dateText;      // the plain text's "Date: " line
    std::string durationText;  // the plain text's "Duration: " line
};

// The JSON carries what is listed here and nothing else: dateText and durationText are left out
// because they serve the plain text alone. A field added to ExportRecord needs an entry here to
// reach the JSON.
constexpr std::tuple exportRecordFields{
    rt::json::Field{"id", &ExportRecord::id},
    rt::json::Field{"text", &ExportRecord::text},
    rt::json::Field{"timestamp", &ExportRecord::timestamp},
    rt::json::Field{"modelName", &ExportRecord::modelName},
    rt::json::Field{"modelId", &ExportRecord::modelId},
    rt::json::Field{"modelProvider", &ExportRecord::modelProvider},
    rt::json::Field{"duration", &ExportRecord::duration},
    rt::json::Field{"language", &ExportRecord::language},
    rt::json::Field{"isFavorite", &ExportRecord::isFavorite},
    rt::json::Field{"tags", &ExportRecord::tags}};

// Items read per store call when every stored item of the query is exported.
constexpr std::int64_t kExportPageSize = 500;

ExportRecord record(const Item& item, const core::CalendarEnvironment& calendar) {
    // Designated initializers have to follow the declaration order of ExportRecord, so the two
    // must be reordered together.
    return ExportRecord{
        .id = item.id,
        .text = item.text,
        .timestamp = item.timestamp,
        .modelName = item.modelName,
        // An entry without a model id exports an empty one rather than the default model's.
        .modelId = item.modelId ? core::TranscriptionModelID::canonical(*item.modelId) : "",
        .modelProvider = item.modelProvider,
        .duration = item.duration,
        .language = item.language,
        .isFavorite = item.isFavorite,
        .tags = item.tags,
        .dateText = core::shortDateTimeString(item.timestamp, calendar),
        .durationText = item.formattedDuration(),
    };
}

std::string plainText(const std::vector<ExportRecord>& records) {
    std::string out;
    for (const auto& r : records) {
        // An entry without a model id still gets its "Model ID: " line, with nothing after it.
        out += "---\nDate: " + r.dateText + "\nModel: " + r.modelName + "\nModel ID: " +
               r.modelId + "\nProvider: " + r.modelProvider + "\nDuration: " + r.durationText +
               "\n\n" + r.text + "\n\n";
    }
    return out;
}

void save(const FileClient& file, const std::vector<ExportRecord>& records,
          HistoryExportFormat format) {
    // Errors from encoding or from the file client are not caught here; they pass to the try block
    // of the effect that called.
    if (format == HistoryExportFormat::json) {
        rt::Json array = rt::Json::array();
        for (const auto& r : records)
            array.push_back(rt::json::encodeFields(r, exportRecordFields, rt::DateStrategy::iso8601));
        file.saveFile(encodeExportDocument(array), "transcription-history.json",
                      {kJsonContentType});
    } else {
        file.saveText(plainText(records), "transcription-history.txt", {kPlainTextContentType});
    }
}

// Every stored item of the query, a page at a time, in the window's order.
std::vector<Item> everyStoredItem(const HistoryClient& history, const PageQuery& query) {
    std::vector<Item> all;
    for (std::int64_t page = 0;; ++page) {
        auto items = fetchPage(history, query, page, kExportPageSize);
        all.insert(all.end(), std::make_move_iterator(items.begin()),
                   std::make_move_iterator(items.end()));
        // A short page marks the end: 1200 items come as 500, 500 and 200, while exactly 1000 take
        // a third call that returns none. Moving the elements out leaves the size of items
        // unchanged, so it still tells how many were read.
        if (static_cast<std::int64_t>(items.size()) < kExportPageSize) return all;
    }
}

}  // namespace

E onExportItems(State& s, const Clients& c, const Feature::exportItems& a) {
    auto calendar = core::currentCalendarEnvironment();
    // Absent ids and an empty list differ: the first exports the whole query, the second matches
    // nothing and fails with "No items to export".
    if (!a.ids) {
        // No selection: what the window's query holds in the store, not only the pages loaded.
        return E::run([history = c.history, file = c.file, query = PageQuery::of(s), calendar,
                       format = a.format](Send send) {
            try {
                std::vector<ExportRecord> records;
                for (const auto& item : everyStoredItem(history, query))
                    records.push_back(record(item, calendar));
                if (records.empty()) {
                    send(Feature::exportFailed{"No items to export"});
                    return;
                }
                save(file, records, format);
                send(Feature::exportSucceeded{});
            } catch (...) {
                send(Feature::exportFailed{describe(std::current_exception())});
            }
        });
    }
    std::vector<ExportRecord> records;
    // Walking the loaded items rather than the ids keeps the list's order, writes an item once
    // even if its id is repeated, and skips ids that are not loaded. With A, B, C loaded and ids
    // C, A, A, X, the file holds A, then C.
    for (const auto& item : s.items)
        if (std::find(a.ids->begin(), a.ids->end(), item.id) != a.ids->end())
            records.push_back(record(item, calendar));
    if (records.empty()) return E::send(Feature::exportFailed{"No items to export"});
    // The records are complete by now, so the effect needs neither the state nor the store.
    return E::run([file = c.file, records = std::move(records), format = a.format](Send send) {
        try {
            save(file, records, format);
            send(Feature::exportSucceeded{});
        } catch (...) {
            send(Feature::exportFailed{describe(std::current_exception())});
        }
    });
}

E apply(State& s, const Feature::exportFailed& a) {
    s.error = a.message;
    return E::none();
}

}  // namespace velto::history
