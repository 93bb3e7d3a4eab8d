#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "runtime/RegularFile.h"

namespace velto::platform::ml {

// A bundle's own file. Bundles come from outside (a download, a folder the user points at):
// each file is looked at before it is opened, so a FIFO is never opened (the open would wait for
// a writer, and the model's load with it), and it is opened only as a regular file, checked
// again on what was opened, so a device (a link to /dev/zero, which never ends) is never read.
struct MLBundleFile {
    // A problem with the file: its text is a clause naming the file as the bundle has it
    // ("Encoder.mlmodelc/metadata.json is not a regular file").
    struct Error : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    MLBundleFile(const std::filesystem::path& bundle, const std::filesystem::path& relative);

    std::filesystem::path path;
    // The bundle folder's name and the path inside it: "Encoder.mlmodelc/metadata.json".
    std::string name;

    rt::FileLook look() const { return rt::lookAtFile(path); }
    // The whole file when it is a regular file of at most `maxBytes`; throws Error when it is
    // missing, of another kind, larger, or cannot be read.
    std::string read(std::uintmax_t maxBytes) const;
    // The file open to read in part or map; throws Error when it is missing, of another kind or
    // cannot be opened.
    rt::OpenRegularFile open() const;
    // The clause for a look that found no regular file (empty for a regular one).
    std::string problem(const rt::FileLook& found) const;
};

// The bundle folder's own name, as the folder of models holding it has it ("Encoder.mlmodelc"):
// what is said about a bundle names it so, never by its whole path (the user's profile).
std::string bundleName(const std::filesystem::path& bundle);

// A byte count in what is said about a bundle: bytes below a MiB, else whole MiB.
std::string describeBytes(std::int64_t bytes);

}  // namespace velto::platform::ml
