/*
 * Holds the fixed catalogue of on-device models and looks entries up by name. The other functions
 * return pointers or references into the one static list, so the results stay valid while the
 * process runs and need no freeing.
 */
#include "Velto/Services/Transcription/ParakeetModel.h"

#include "VeltoCore/Models/TranscriptionModelID.h"

namespace velto {

const std::vector<ParakeetModel>& ParakeetModel::availableModels() {
    // Built on the first call, which the language makes thread-safe. The order matters:
    // defaultModel falls back to the first entry. The random ids take part in equality and
    // hashing, so copies of an entry match within one run, but only the name is fit to be stored
    // between runs.
    static const std::vector<ParakeetModel> models{
        {
            .id = rt::Uuid::random(),
            .name = "parakeet-tdt-1.1b-v3",
            .displayName = "Parakeet V3 (Multilingual)",
            .description = "NVIDIA's Parakeet V3 multilingual model. Supports 25+ languages with "
                           "high accuracy. WER: ~6.2%, RTF: 110\xC3\x97.",
            .provider = core::ModelProvider::parakeet,
            .size = "1.1 GB",
            .speed = 0.91,
            .accuracy = 0.93,
            .ramUsage = 1.5,
            .supportedLanguages = {{"en", "English"},    {"es", "Spanish"},    {"fr", "French"},
                                   {"de", "German"},     {"it", "Italian"},    {"pt", "Portuguese"},
                                   {"ja", "Japanese"},   {"ko", "Korean"},     {"zh", "Chinese"},
                                   {"ar", "Arabic"},     {"ru", "Russian"},    {"hi", "Hindi"},
                                   {"nl", "Dutch"},      {"pl", "Polish"},     {"tr", "Turkish"},
                                   {"vi", "Vietnamese"}, {"id", "Indonesian"}, {"th", "Thai"},
                                   {"uk", "Ukrainian"},  {"cs", "Czech"},      {"sv", "Swedish"},
                                   {"da", "Danish"},     {"fi", "Finnish"},    {"no", "Norwegian"}},
            .supportsStreamingInput = false,
            .supportsStreamingOutput = false,
        },
        {
            .id = rt::Uuid::random(),
            .name = "parakeet-tdt-0.6b-v2",
            .displayName = "Parakeet V2 (English)",
            .description = "NVIDIA's Parakeet V2 model with FastConformer-TDT architecture. "
                           "Optimized for Apple Silicon with CoreML. WER: 6.05%, RTF: 190\xC3\x97.",
            .provider = core::ModelProvider::parakeet,
            .size = "474 MB",
            .speed = 0.99,
            .accuracy = 0.94,
            .ramUsage = 0.8,
            .supportedLanguages = {{"en", "English"}},
            .supportsStreamingInput = true,
            .supportsStreamingOutput = true,
        },
    };
    return models;
}

// The comparison is exact and case-sensitive, and a full id with its "local/" prefix does not
// match. The loop binds by reference, so the address returned is that of the list's own element.
// An unknown name gives null, which callers must check.
const ParakeetModel* ParakeetModel::named(const std::string& name) {
    for (const auto& m : availableModels())
        if (m.name == name) return &m;
    return nullptr;
}

const ParakeetModel& ParakeetModel::defaultModel() {
    // The fallback keeps the returned reference valid even if the default name and the catalogue
    // drift apart; it relies on the list not being empty.
    if (auto* m = named(std::string(core::TranscriptionModelID::defaultLocalModelName))) return *m;
    return availableModels().front();
}

}  // namespace velto
