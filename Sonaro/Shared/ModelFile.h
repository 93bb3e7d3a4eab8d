#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/ml/MLBundleFile.h"
#include "runtime/Error.h"
#include "runtime/RegularFile.h"

namespace sonaro {

// A file of a downloaded model's folder that is read outside the model layer (a vocabulary, a
// voice, an embedding table). Model folders come from outside (a download, a copy put there by
// hand): the file is looked at before it is opened, so a FIFO is never opened (the open would
// wait for a writer, and the load with it) and a device never read (a link to /dev/zero never
// ends), and it is read whole only up to a bound suited to it.
class ModelFile {
public:
    // What is wrong with the file, in a sentence naming it as the models folder has it:
    // "The model file kokoro/vocab_index.json is not a regular file. Remove the model and
    // download it again."
    class Error : public velto::rt::GenericError {
    public:
        using GenericError::GenericError;
    };

    // The file at `relative` inside the model folder `folder`.
    ModelFile(const std::filesystem::path& folder, const std::filesystem::path& relative);

    const std::filesystem::path& path() const { return file_.path; }
    // The folder's name and the path inside it: "kokoro/vocab_index.json".
    const std::string& name() const { return file_.name; }

    // The whole file when it is a regular file of at most `maxBytes`; throws Error when it is
    // missing, of another kind, larger or cannot be read.
    std::string read(std::uintmax_t maxBytes) const;
    // The file open to read in part; throws Error when it is missing, of another kind or cannot
    // be opened.
    velto::rt::OpenRegularFile open() const;
    // The sentence for a problem of the file, `clause` following its name ("cannot be read").
    Error error(std::string_view clause) const;

    // Bound of a vocabulary or a small JSON file: far above the real ones (kilobytes to a few
    // MiB).
    static constexpr std::uintmax_t vocabularyMaxBytes = std::uintmax_t{16} << 20;

private:
    velto::platform::ml::MLBundleFile file_;
};

}  // namespace sonaro
