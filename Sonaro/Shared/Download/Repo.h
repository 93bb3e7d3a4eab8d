#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace sonaro {

// The model repositories of the package on the model hub. `Repo::vad` etc. name the cases; a
// Repo converts to its case, so it works in switch statements and compares by case.
class Repo {
public:
    enum Case : std::uint8_t {
        vad,
        parakeet,
        parakeetV2,
        parakeetCtc110m,
        parakeetCtc06b,
        parakeetEou160,
        parakeetEou320,
        diarizer,
        kokoro,
        sortformer,
        pocketTts,
        qwen3Asr,
        qwen3AsrInt8,
    };
    static constexpr std::size_t caseCount = 13;

    constexpr Repo(Case value) : case_(value) {}       // NOLINT(google-explicit-constructor)
    constexpr operator Case() const { return case_; }  // NOLINT(google-explicit-constructor)

    // The repository id: "Quorvi/" followed by name().
    std::string_view rawValue() const;
    // The repository name with its variant sub-folder ("parakeet-realtime-eou-120m-coreml/160ms").
    std::string_view name() const;
    // The repository as the hub knows it, without the variant sub-folder.
    std::string_view remotePath() const;
    // The folder inside the hub repository that holds this variant's files.
    std::optional<std::string_view> subPath() const;
    // The local folder under the models directory; may contain a "/" (a nested folder).
    std::string_view folderName() const;

    // Exact, case-sensitive match with one of the repository ids.
    static std::optional<Repo> fromRawValue(std::string_view rawValue);
    static const std::array<Repo, caseCount>& allCases();

private:
    Case case_;
};

}  // namespace sonaro

template <>
struct std::hash<sonaro::Repo> {
    std::size_t operator()(const sonaro::Repo& repo) const noexcept {
        return std::hash<std::string_view>{}(repo.rawValue());
    }
};
