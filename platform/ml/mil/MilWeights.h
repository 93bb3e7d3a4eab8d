#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLBundleFile.h"
#include "platform/ml/mil/MilProgram.h"
#include "runtime/RegularFile.h"

namespace velto::platform::ml::mil {

float halfToFloat(std::uint16_t bits);
std::uint16_t floatToHalf(float value);  // round to nearest even
float bf16ToFloat(std::uint16_t bits);
float fp8e4m3fnToFloat(std::uint8_t bits);
float fp8e5m2ToFloat(std::uint8_t bits);
// A float rounded to the nearest fp16 value.
inline float roundToHalf(float value) {
    return halfToFloat(floatToHalf(value));
}

// One blob of a weight file: its element type and bytes, inside the mapping.
struct BlobView {
    DType dtype = DType::fp32;
    std::span<const std::uint8_t> bytes;
    std::uint64_t paddingBits = 0;

    // Elements the blob holds (sub-byte kinds: from its bits less the padding).
    std::int64_t elementCount() const;
};

// A weight file ("weights/weight.bin", blob storage version 2). Every record and every data
// range is checked against the file before it is read. Records and blobs decoded into memory
// are read through the open descriptor, so a file shortened after it was opened is an error
// there; fp16 blobs kept as halves are read where they lie in a read-only mapping, and
// checkMapped() tells whether the file still covers them before a prediction reads them.
class WeightFile {
public:
    // Throws std::runtime_error naming the problem (MLBundleFile::Error when the file is missing,
    // not a regular file or cannot be opened; it is never opened when it is a FIFO).
    static std::shared_ptr<WeightFile> open(const MLBundleFile& file);
    ~WeightFile();
    WeightFile(const WeightFile&) = delete;
    WeightFile& operator=(const WeightFile&) = delete;

    std::uint64_t size() const { return size_; }
    std::uint32_t blobCount() const { return count_; }
    // The blob whose metadata record starts at `offset`; its bytes lie in the mapping, unread.
    BlobView blob(std::uint64_t offset) const;
    // The blob's bytes read into memory of its own (the view returned points there).
    BlobView read(const BlobView& blob, std::vector<std::uint8_t>& into) const;
    // Marks the blob's bytes as read from the mapping from now on.
    void keepMapped(const BlobView& blob) const;
    // Throws std::runtime_error when the file no longer holds every byte kept mapped (it was
    // shortened since it was opened): reading them would fault.
    void checkMapped() const;

private:
    explicit WeightFile(rt::OpenRegularFile file) : file_(std::move(file)), size_(file_.size()) {}
    // Reads `size` bytes at `offset` into `out`; false when the file ends before.
    bool readAt(std::uint64_t offset, std::size_t size, std::uint8_t* out) const {
        return file_.readAt(out, size, offset) == size;
    }

    rt::OpenRegularFile file_;
    std::string name_;
    const std::uint8_t* data_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint32_t count_ = 0;
    mutable std::atomic<std::uint64_t> mappedEnd_{0};
};

// Blob element types as program element types (1 fp16 ... 17 fp8 e5m2); none for others.
std::optional<DType> blobDataType(std::uint32_t code);

// The elements of a blob decoded into floats or integers (sub-byte kinds unpacked from the low
// bits; int4 sign-extended). `count` elements are read; the blob must hold exactly that many.
std::vector<float> decodeFloats(const BlobView& blob, std::int64_t count);
// Throws unless the blob holds exactly `count` elements (what the decoders check first).
void checkBlobCount(const BlobView& blob, std::int64_t count);
std::vector<std::int64_t> decodeIntegers(const BlobView& blob, std::int64_t count);

}  // namespace velto::platform::ml::mil
