/*
 * Turns the blobs of a mapped weight file into floats or integers. Opening a file validates its
 * header and maps it; a record lookup then turns an offset into a view of the mapping, and the
 * decoders expand such a view, or a copy read through the descriptor, after checking the element
 * count. The furthest byte that callers go on using through the mapping is held in one atomic,
 * which a later check compares with the file's current size. The scalar conversions between float
 * formats work on bits alone.
 */
#include "platform/ml/mil/MilWeights.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "platform/ml/mil/MilTensor.h"

namespace velto::platform::ml::mil {

namespace {

// Only the first 8 bytes of the header and the first 32 of a record are decoded, but the bounds
// checks demand all 64.
constexpr std::uint64_t headerBytes = 64;
constexpr std::uint64_t recordBytes = 64;
constexpr std::uint32_t sentinel = 0xDEADBEEF;

template <class T>
T readLE(const std::uint8_t* p) {
    T v;
    // Copying lets p have any alignment, which reading through a T* would not.
    std::memcpy(&v, p, sizeof v);
    return v;  // the platforms this layer runs on are little-endian
}

}  // namespace

namespace {

// A normal half only needs its exponent moved from bias 15 to bias 127, hence the 112. For 0x3C00
// the exponent is 15, 15 + 112 = 127, and the result is 1.0.
float halfToFloatSlow(std::uint16_t h) {
    const std::uint32_t sign = (h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1F;
    const std::uint32_t mantissa = h & 0x3FF;
    if (exponent == 0) {
        // A subnormal half has no implicit leading one and counts steps of 2^-24, so mantissa 1
        // gives 2^-24 and mantissa 0 a zero that keeps its sign.
        const float v = std::ldexp(static_cast<float>(mantissa), -24);
        return sign ? -v : v;
    }
    // A zero mantissa stays infinity; a NaN keeps its payload in the top mantissa bits.
    if (exponent == 31) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

}  // namespace

// Weight files hold hundreds of millions of halves: a table beats the arithmetic.
float halfToFloat(std::uint16_t h) {
    // Built once, on the first call, even when several threads arrive together. A 16-bit index
    // cannot leave the 65536 entries.
    static const std::vector<float> table = [] {
        std::vector<float> t(65536);
        for (std::uint32_t k = 0; k < 65536; ++k)
            t[k] = halfToFloatSlow(static_cast<std::uint16_t>(k));
        return t;
    }();
    return table[h];
}

std::uint16_t floatToHalf(float value) {
    const std::uint32_t f = std::bit_cast<std::uint32_t>(value);
    const std::uint16_t sign = static_cast<std::uint16_t>((f >> 16) & 0x8000u);
    const std::uint32_t abs = f & 0x7FFFFFFFu;
    if (abs >= 0x7F800000u)  // inf or nan
        return sign | 0x7C00 | (abs > 0x7F800000u ? 0x200 : 0);
    // 0x477FF000 is 65520, halfway between the largest half, 65504, and the next step, 65536. The
    // tie goes to even, which here is infinity.
    if (abs >= 0x477FF000u) return sign | 0x7C00;  // rounds past the largest half
    if (abs < 0x38800000u) {                       // below the smallest normal half
        const float magnitude = std::bit_cast<float>(abs);
        // Scaling by 2^24 gives a count of subnormal steps, and nearbyint breaks ties to even in
        // the default rounding mode. A count of 1024 yields 0x400, which is already the encoding
        // of the smallest normal half.
        return sign | static_cast<std::uint16_t>(std::nearbyint(magnitude * 16777216.0f));
    }
    // Adding this carries into the kept bits when the 13 dropped bits are above half, and at
    // exactly half only if the lowest kept bit is 1. A carry out of the mantissa correctly raises
    // the exponent.
    const std::uint32_t rounded = abs + 0xFFFu + ((abs >> 13) & 1u);
    // Subtracting 112 << 23 moves the bias back to 15: 1.0f is 0x3F800000, which leaves 0x07800000
    // and shifts down to 0x3C00.
    return sign | static_cast<std::uint16_t>((rounded - 0x38000000u) >> 13);
}

// A bf16 is the upper 16 bits of an fp32, so zeros below complete it exactly.
float bf16ToFloat(std::uint16_t bits) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
}

// The exponent bias is 7, and exponent 15 still holds ordinary numbers: 0x7E is 1.75 * 2^8 = 448,
// the largest finite value. Only 0x7F and 0xFF are NaN.
float fp8e4m3fnToFloat(std::uint8_t bits) {
    const bool negative = bits & 0x80;
    const int exponent = (bits >> 3) & 0xF;
    const int mantissa = bits & 0x7;
    float v;
    if (exponent == 0xF && mantissa == 0x7)
        v = NAN;  // no infinities in this kind
    else if (exponent == 0)
        v = std::ldexp(static_cast<float>(mantissa), -9);
    else
        v = std::ldexp(1.0f + mantissa / 8.0f, exponent - 7);
    return negative ? -v : v;
}

// Sign and five-bit exponent sit as in the top byte of an fp16, so the low mantissa bits are
// filled with zeros: 0x3C becomes 0x3C00, which is 1.0.
float fp8e5m2ToFloat(std::uint8_t bits) {
    return halfToFloat(static_cast<std::uint16_t>(bits) << 8);
}

// Two bytes of a 3-bit kind with 1 padding bit hold (16 - 1) / 3 = 5 elements. Padding larger than
// the data counts as empty, which also keeps the unsigned subtraction from wrapping.
std::int64_t BlobView::elementCount() const {
    const int bits = dtypeBits(dtype);
    if (bits <= 0) return 0;
    const std::uint64_t totalBits = bytes.size() * 8;
    if (paddingBits > totalBits) return 0;
    return static_cast<std::int64_t>((totalBits - paddingBits) / static_cast<unsigned>(bits));
}

// The position in the table is the stored code less one, so reordering or inserting entries would
// change how existing files are read.
std::optional<DType> blobDataType(std::uint32_t code) {
    static constexpr DType table[] = {
        DType::fp16,   DType::fp32,  DType::uint8,  DType::int8,      DType::bf16,   DType::int16,
        DType::uint16, DType::int4,  DType::uint1,  DType::uint2,     DType::uint4,  DType::uint3,
        DType::uint6,  DType::int32, DType::uint32, DType::fp8e4m3fn, DType::fp8e5m2};
    if (code < 1 || code > std::size(table)) return std::nullopt;
    return table[code - 1];
}

std::shared_ptr<WeightFile> WeightFile::open(const MLBundleFile& bundleFile) {
    std::shared_ptr<WeightFile> file(new WeightFile(bundleFile.open()));
    file->name_ = bundleFile.name;
    std::uint8_t header[8];
    if (file->size_ < headerBytes || !file->readAt(0, sizeof header, header))
        throw std::runtime_error("the weight file is truncated (" + std::to_string(file->size_) +
                                 " bytes, no header)");
    file->count_ = readLE<std::uint32_t>(header);
    const auto version = readLE<std::uint32_t>(header + 4);
    if (version != 2)
        throw std::runtime_error("the weight file has storage version " + std::to_string(version) +
                                 ", expected 2");
    void* map = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, file->file_.descriptor(), 0);
    if (map == MAP_FAILED) throw std::runtime_error("cannot map the weight file");
    // Set only once the mapping has succeeded, so the destructor has nothing to unmap when a check
    // above throws.
    file->data_ = static_cast<const std::uint8_t*>(map);
    return file;
}

WeightFile::~WeightFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

BlobView WeightFile::blob(std::uint64_t offset) const {
    const auto at = " at offset " + std::to_string(offset);
    std::uint8_t record[recordBytes];
    // Comparing offset with size_ first keeps size_ - offset from wrapping. In a file of 200 bytes
    // the last offset that passes is 136.
    if (offset < headerBytes || offset > size_ || size_ - offset < recordBytes)
        throw std::runtime_error("no blob record" + at + " in a weight file of " +
                                 std::to_string(size_) + " bytes");
    if (!readAt(offset, recordBytes, record))
        throw std::runtime_error("no blob record" + at + ": the weight file " + name_ +
                                 " was shortened since it was opened");
    if (readLE<std::uint32_t>(record) != sentinel)
        throw std::runtime_error("no blob record" + at + " (bad sentinel)");
    const auto code = readLE<std::uint32_t>(record + 4);
    const auto dtype = blobDataType(code);
    if (!dtype) throw std::runtime_error("unknown blob data type " + std::to_string(code) + at);
    const auto bytes = readLE<std::uint64_t>(record + 8);
    const auto dataOffset = readLE<std::uint64_t>(record + 16);
    const auto padding = readLE<std::uint64_t>(record + 24);
    // Written as a subtraction because dataOffset + bytes, both taken from the file, could
    // overflow.
    if (dataOffset > size_ || bytes > size_ - dataOffset)
        throw std::runtime_error("the blob" + at + " reaches past the end of the weight file (" +
                                 std::to_string(bytes) + " bytes at " + std::to_string(dataOffset) +
                                 ", file of " + std::to_string(size_) + ")");
    if (padding >= 8 && padding > bytes * 8)
        throw std::runtime_error("the blob" + at + " has more padding than bits");
    BlobView view;
    view.dtype = *dtype;
    // The view does not own its bytes: it is valid only while this WeightFile lives.
    view.bytes = {data_ + dataOffset, static_cast<std::size_t>(bytes)};
    view.paddingBits = padding;
    return view;
}

BlobView WeightFile::read(const BlobView& blob, std::vector<std::uint8_t>& into) const {
    into.resize(blob.bytes.size());
    // The file offset is recovered from the pointer, so the blob must be a view that blob() of
    // this same object returned, not one that read() returned.
    const auto offset = static_cast<std::uint64_t>(blob.bytes.data() - data_);
    if (!readAt(offset, into.size(), into.data()))
        throw std::runtime_error("the weight file " + name_ +
                                 " was shortened since it was opened: it no longer holds the " +
                                 std::to_string(into.size()) + " bytes at " +
                                 std::to_string(offset));
    // Element type and padding carry over. The new view holds only until the caller's vector is
    // resized or destroyed.
    BlobView view = blob;
    view.bytes = {into.data(), into.size()};
    return view;
}

void WeightFile::keepMapped(const BlobView& blob) const {
    const auto end = static_cast<std::uint64_t>(blob.bytes.data() + blob.bytes.size() - data_);
    auto known = mappedEnd_.load();
    // An atomic maximum: a failed exchange reloads known, so the loop ends as soon as this end is
    // stored or another thread has stored one at least as large.
    while (known < end && !mappedEnd_.compare_exchange_weak(known, end)) {
    }
}

void WeightFile::checkMapped() const {
    const auto end = mappedEnd_.load();
    // Zero means that nothing was kept mapped, so the file need not be looked at.
    if (end == 0) return;
    struct stat st {};
    // A file that shrank but still reaches the furthest kept byte passes.
    if (::fstat(file_.descriptor(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < end)
        throw std::runtime_error(
            "the weight file " + name_ + " was shortened to " + std::to_string(st.st_size) +
            " bytes since the model was loaded; its weights need " + std::to_string(end));
}

// Sub-byte sizes round up to whole bytes: five elements of a 3-bit kind take 15 bits and need 2
// bytes.
void checkBlobCount(const BlobView& blob, std::int64_t count) {
    const int bits = dtypeBits(blob.dtype);
    // Whole-byte kinds hold exactly their bytes; sub-byte kinds their bits less padding, within
    // the last byte.
    const bool fits = bits >= 8
                          ? static_cast<std::uint64_t>(count) * (bits / 8) == blob.bytes.size()
                          : (static_cast<std::uint64_t>(count) * bits + 7) / 8 == blob.bytes.size();
    if (count < 0 || !fits)
        throw std::runtime_error("the blob holds " + std::to_string(blob.bytes.size()) +
                                 " bytes of " + std::string(dtypeName(blob.dtype)) + ", not " +
                                 std::to_string(count) + " elements");
}

namespace {

void checkCount(const BlobView& blob, std::int64_t count) {
    checkBlobCount(blob, count);
}

std::uint32_t subByte(const std::uint8_t* bytes, std::int64_t index, int bits) {
    const std::uint64_t bit = static_cast<std::uint64_t>(index) * bits;
    std::uint32_t v = bytes[bit / 8];
    // The second byte is read only when the element crosses into it, so the last element does not
    // read past the blob. With 3 bits, index 2 starts at bit 6 and takes two bits from the first
    // byte and one from the next.
    if ((bit % 8) + bits > 8) v |= static_cast<std::uint32_t>(bytes[bit / 8 + 1]) << 8;
    return (v >> (bit % 8)) & ((1u << bits) - 1);
}

}  // namespace

std::vector<float> decodeFloats(const BlobView& blob, std::int64_t count) {
    checkCount(blob, count);
    std::vector<float> out(static_cast<std::size_t>(count));
    const std::uint8_t* p = blob.bytes.data();
    switch (blob.dtype) {
        case DType::fp32:
            std::memcpy(out.data(), p, out.size() * 4);
            return out;
        case DType::fp16:
            halvesToFloats(p, out.data(), count);
            return out;
        case DType::bf16:
            for (std::int64_t i = 0; i < count; ++i)
                out[i] = bf16ToFloat(readLE<std::uint16_t>(p + 2 * i));
            return out;
        case DType::fp8e4m3fn:
            for (std::int64_t i = 0; i < count; ++i) out[i] = fp8e4m3fnToFloat(p[i]);
            return out;
        case DType::fp8e5m2:
            for (std::int64_t i = 0; i < count; ++i) out[i] = fp8e5m2ToFloat(p[i]);
            return out;
        default: {
            // Integer kinds go through int64, and a kind that is neither float nor integer is
            // refused there. Magnitudes above 2^24 may be rounded by the cast to float.
            const auto ints = decodeIntegers(blob, count);
            for (std::int64_t i = 0; i < count; ++i) out[i] = static_cast<float>(ints[i]);
            return out;
        }
    }
}

// Each element is widened to int64, which holds the whole uint32 range. The kind is examined per
// element, so an empty blob returns an empty vector whatever its kind.
std::vector<std::int64_t> decodeIntegers(const BlobView& blob, std::int64_t count) {
    checkCount(blob, count);
    std::vector<std::int64_t> out(static_cast<std::size_t>(count));
    const std::uint8_t* p = blob.bytes.data();
    const int bits = dtypeBits(blob.dtype);
    for (std::int64_t i = 0; i < count; ++i) {
        switch (blob.dtype) {
            case DType::uint8:
                out[i] = p[i];
                break;
            case DType::int8:
                out[i] = static_cast<std::int8_t>(p[i]);
                break;
            case DType::int16:
                out[i] = readLE<std::int16_t>(p + 2 * i);
                break;
            case DType::uint16:
                out[i] = readLE<std::uint16_t>(p + 2 * i);
                break;
            case DType::int32:
                out[i] = readLE<std::int32_t>(p + 4 * i);
                break;
            case DType::uint32:
                out[i] = readLE<std::uint32_t>(p + 4 * i);
                break;
            case DType::int4: {
                const auto v = subByte(p, i, 4);
                // Values 8 to 15 stand for -8 to -1: 0xF is 15 - 16 = -1.
                out[i] = v >= 8 ? static_cast<std::int64_t>(v) - 16 : v;
                break;
            }
            case DType::uint1:
            case DType::uint2:
            case DType::uint3:
            case DType::uint4:
            case DType::uint6:
                out[i] = subByte(p, i, bits);
                break;
            default:
                throw std::runtime_error("a blob of " + std::string(dtypeName(blob.dtype)) +
                                         " cannot be read as integers");
        }
    }
    return out;
}

}  // namespace velto::platform::ml::mil
