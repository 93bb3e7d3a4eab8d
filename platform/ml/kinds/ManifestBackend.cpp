/*
 * Reads, checks and writes model bundles, folders that hold a JSON manifest and raw weight files,
 * and turns them into runnable engines. Loading opens the manifest, looks up a factory by the
 * manifest's kind in a process-wide registry, and lets that factory pull parameters and weights
 * from the bundle. Structure and total size are checked before the factory runs, while the details
 * of a weight entry are checked when it is asked for. One mutex guards the registry. The writer
 * builds the same manifest format in memory and puts it on disk in a single final call.
 */
#include "platform/ml/kinds/ManifestBackend.h"

#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "platform/ml/MLBundleFile.h"
#include "platform/ml/MLBundleFormat.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/kinds/LinearKind.h"

namespace velto::platform::ml {

namespace fs = std::filesystem;
using Json = rt::Json;

namespace {

constexpr std::size_t kMaxRank = 32;
constexpr std::int64_t kMaxWeightBytes = std::int64_t{1} << 34;

struct Registry {
    std::mutex mutex;
    std::map<std::string, ModelKindFactory> factories;
};

Registry& registry() {
    // Built on first use, and the language runs this initializer once even with several threads,
    // so "linear" is added without the lock. It is never deleted, so a ScopedModelKind destroyed
    // during program exit can still use it.
    static Registry* r = [] {
        auto* reg = new Registry;
        reg->factories["linear"] = [](const ModelBundle& b) { return makeLinearKind(b); };
        return reg;
    }();
    return *r;
}

// Accepts 0 up to 2^32 per dimension, and -1 as well when allowFlexible is set. The checks rely on
// fail() throwing: no code after a failed check runs.
MLMultiArray::Shape parseShape(const Json& j, bool allowFlexible, const std::string& what,
                               const ModelBundle& b) {
    if (!j.is_array()) b.fail(what + ": \"shape\" must be an array");
    if (j.size() > kMaxRank) b.fail(what + ": too many dimensions");
    MLMultiArray::Shape shape;
    for (const auto& d : j) {
        if (!d.is_number_integer()) b.fail(what + ": dimensions must be integers");
        const auto v = d.get<std::int64_t>();
        if (v < (allowFlexible ? -1 : 0) || v > (std::int64_t{1} << 32))
            b.fail(what + ": invalid dimension");
        shape.push_back(v);
    }
    return shape;
}

MLFeatureType parseFeatureType(const std::string& s) {
    if (s == "multiArray") return MLFeatureType::multiArray;
    if (s == "int64") return MLFeatureType::int64;
    if (s == "double") return MLFeatureType::float64;
    if (s == "string") return MLFeatureType::string;
    return MLFeatureType::invalid;
}

std::map<std::string, MLFeatureDescription> parseFeatures(const Json& manifest, const char* key,
                                                          bool allowFlexible, bool arraysOnly,
                                                          const ModelBundle& b) {
    std::map<std::string, MLFeatureDescription> out;
    auto it = manifest.find(key);
    if (it == manifest.end() || it->is_null()) return out;
    if (!it->is_array()) b.fail(std::string("\"") + key + "\" must be an array");
    for (const auto& f : *it) {
        if (!f.is_object()) b.fail(std::string("entries of \"") + key + "\" must be objects");
        auto name = f.find("name");
        if (name == f.end() || !name->is_string() || name->get<std::string>().empty())
            b.fail(std::string("an entry of \"") + key + "\" has no name");
        MLFeatureDescription d;
        d.name = name->get<std::string>();
        const std::string what = std::string(key) + " \"" + d.name + "\"";
        auto type = f.find("type");
        // Without a type the feature is a multi-array; a type that is not a string is treated like
        // an unknown name.
        d.type = type == f.end() ? MLFeatureType::multiArray
                                 : (type->is_string() ? parseFeatureType(type->get<std::string>())
                                                      : MLFeatureType::invalid);
        if (d.type == MLFeatureType::invalid) b.fail(what + ": unknown type");
        if (arraysOnly && d.type != MLFeatureType::multiArray)
            b.fail(what + ": must be a multi-array");
        if (auto opt = f.find("optional"); opt != f.end()) {
            if (!opt->is_boolean()) b.fail(what + ": \"optional\" must be a boolean");
            d.isOptional = opt->get<bool>();
        }
        // Only arrays get a constraint, so dataType and shape of a scalar feature are ignored.
        if (d.type == MLFeatureType::multiArray) {
            auto dt = f.find("dataType");
            std::optional<MLMultiArrayDataType> type;
            if (dt != f.end() && dt->is_string()) type = dataTypeFromName(dt->get<std::string>());
            if (!type) b.fail(what + ": unknown or missing data type");
            auto shape = f.find("shape");
            if (shape == f.end()) b.fail(what + ": missing shape");
            d.multiArrayConstraint =
                MLMultiArrayConstraint{parseShape(*shape, allowFlexible, what, b), *type};
        }
        // Without this check the later entry would silently replace the earlier one in the map.
        if (out.contains(d.name)) b.fail(what + ": declared twice");
        out[d.name] = std::move(d);
    }
    return out;
}

std::int64_t addSaturating(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // On overflow the sum becomes INT64_MAX, so a huge total still looks huge; a wrapped negative
    // one would pass the budget check in open().
    return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

// The bytes of the weights the manifest declares; malformed entries are left to weight().
std::int64_t declaredWeightBytes(const Json& manifest) {
    std::int64_t total = 0;
    auto weights = manifest.find("weights");
    if (weights == manifest.end() || !weights->is_object()) return 0;
    for (const auto& [name, w] : weights->items()) {
        if (!w.is_object()) continue;
        auto dt = w.find("dataType");
        auto shape = w.find("shape");
        if (dt == w.end() || !dt->is_string() || shape == w.end() || !shape->is_array()) continue;
        auto type = dataTypeFromName(dt->get<std::string>());
        if (!type) continue;
        MLMultiArray::Shape dims;
        for (const auto& d : *shape)
            if (d.is_number_integer()) dims.push_back(d.get<std::int64_t>());
        total = addSaturating(total, MLModelBackend::arrayBytes(dims, *type));
    }
    return total;
}

// Checks only the text of the path. "weights/a.bin" passes; "/a.bin" and "../a.bin" fail, and so
// does "x/../a.bin" although it stays inside. Symbolic links are invisible here and are handled in
// weight().
bool isConfinedRelative(const std::string& file) {
    // A path ends at its first NUL for the operating system, so a name with one inside could be
    // checked as one file and opened as another.
    if (file.empty() || file.find('\0') != std::string::npos) return false;
    fs::path p(file);
    if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
    for (const auto& part : p)
        if (part == "..") return false;
    return true;
}

}  // namespace

bool ModelBundle::isManifest(const fs::path& file) {
    // Enough for the opening brace and the first member, which the writer makes "format".
    constexpr std::size_t sniffBytes = 4096;
    // Looked at first: only a regular file is opened.
    if (rt::lookAtFile(file).type != rt::FileLook::Type::regular) return false;
    std::string head(sniffBytes, '\0');
    try {
        // Shrinks the buffer to the bytes actually read, so the searches below do not run over
        // padding after a short file.
        head.resize(rt::OpenRegularFile(file).readAt(head.data(), head.size(), 0));
    } catch (const fs::filesystem_error&) {
        return false;
    }
    const auto first = head.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || head[first] != '{') return false;
    // Looks for the quoted format name anywhere in the sniffed bytes. This is a cheap guess: a
    // bundle recognized here can still be rejected by open(), which parses the whole manifest.
    return head.find(std::string("\"") + formatName + "\"") != std::string::npos;
}

// Always throws. Callers depend on that and dereference an iterator right after the check that
// calls this.
void ModelBundle::fail(const std::string& message) const {
    throw MLModelError(MLModelError::Kind::invalidBundle,
                       "Invalid model bundle " + bundleName(folder_) + ": " + message);
}

ModelBundle ModelBundle::open(const fs::path& folder) {
    ModelBundle b;
    b.folder_ = folder;
    std::error_code ec;
    // The error_code overload returns false instead of throwing, so a path that cannot be examined
    // is reported as bundleNotFound too.
    if (!fs::is_directory(folder, ec))
        throw MLModelError(MLModelError::Kind::bundleNotFound,
                           "Model bundle not found: " + bundleName(folder));
    std::string text;
    try {
        text = MLBundleFile(folder, manifestFileName).read(maxManifestBytes);
    } catch (const MLBundleFile::Error& e) {
        b.fail(e.what());
    }
    try {
        b.manifest_ = Json::parse(text);
    } catch (const Json::exception&) {
        b.fail("the manifest is not valid JSON");
    }
    const auto& m = b.manifest_;
    if (!m.is_object()) b.fail("the manifest is not an object");
    auto format = m.find("format");
    if (format == m.end() || !format->is_string() || format->get<std::string>() != formatName)
        b.fail("unknown bundle format");
    auto version = m.find("formatVersion");
    if (version == m.end() || !version->is_number_integer()) b.fail("no bundle format version");
    // Another version is reported as unsupportedModel, not invalidBundle, so callers can tell a
    // format this build does not read from a damaged manifest.
    if (version->get<std::int64_t>() != formatVersion)
        throw MLModelError(MLModelError::Kind::unsupportedModel,
                           "Unsupported model format: version " + version->dump() +
                               " of the manifest in " + bundleName(folder) +
                               " (this build reads version " + std::to_string(formatVersion) + ")");
    auto kind = m.find("kind");
    if (kind == m.end() || !kind->is_string() || kind->get<std::string>().empty())
        b.fail("no model kind");
    b.kind_ = kind->get<std::string>();
    if (auto p = m.find("parameters"); p != m.end() && !p->is_null()) {
        if (!p->is_object()) b.fail("\"parameters\" must be an object");
        b.parameters_ = *p;
    } else {
        b.parameters_ = Json::object();
    }
    b.description_.inputDescriptionsByName = parseFeatures(m, "inputs", true, false, b);
    b.description_.outputDescriptionsByName = parseFeatures(m, "outputs", true, false, b);
    // States must be multi-arrays without -1 dimensions, unlike inputs and outputs, which allow
    // both flexible shapes and scalar types.
    b.description_.stateDescriptionsByName = parseFeatures(m, "states", false, true, b);
    if (auto md = m.find("metadata"); md != m.end() && !md->is_null()) {
        if (!md->is_object()) b.fail("\"metadata\" must be an object");
        for (const auto& [k, v] : md->items()) {
            if (!v.is_string()) b.fail("metadata values must be strings");
            b.description_.metadata[k] = v.get<std::string>();
        }
    }
    if (auto w = m.find("weights"); w != m.end() && !w->is_null() && !w->is_object())
        b.fail("\"weights\" must be an object");
    // Checked before a kind sees the bundle, so nothing sized by the manifest is allocated yet.
    const auto bytes =
        addSaturating(MLModelBackend::declaredBytes(b.description_), declaredWeightBytes(m));
    if (bytes > MLModelBackend::bundleByteBudget)
        b.fail("its states, outputs and weights need " + describeBytes(bytes) + ", more than the " +
               describeBytes(MLModelBackend::bundleByteBudget) + " a model may use");
    return b;
}

// The fallback applies only when the key is absent. A present value of the wrong type fails, and
// so does null, even if a fallback was given. The other two getters behave the same way.
std::string ModelBundle::stringParameter(const std::string& key,
                                         std::optional<std::string> fallback) const {
    auto it = parameters_.find(key);
    if (it == parameters_.end()) {
        if (fallback) return *fallback;
        fail("missing parameter \"" + key + "\"");
    }
    if (!it->is_string()) fail("parameter \"" + key + "\" must be a string");
    return it->get<std::string>();
}

std::int64_t ModelBundle::integerParameter(const std::string& key,
                                           std::optional<std::int64_t> fallback) const {
    auto it = parameters_.find(key);
    if (it == parameters_.end()) {
        if (fallback) return *fallback;
        fail("missing parameter \"" + key + "\"");
    }
    // 3 is accepted but 3.0 is not, since JSON parsing keeps it as a floating-point number;
    // numberParameter() takes both.
    if (!it->is_number_integer()) fail("parameter \"" + key + "\" must be an integer");
    return it->get<std::int64_t>();
}

double ModelBundle::numberParameter(const std::string& key, std::optional<double> fallback) const {
    auto it = parameters_.find(key);
    if (it == parameters_.end()) {
        if (fallback) return *fallback;
        fail("missing parameter \"" + key + "\"");
    }
    if (!it->is_number()) fail("parameter \"" + key + "\" must be a number");
    return it->get<double>();
}

bool ModelBundle::hasWeight(const std::string& name) const {
    auto w = manifest_.find("weights");
    return w != manifest_.end() && w->is_object() && w->contains(name);
}

// Reads one weight from disk into a new owned array; each call opens and reads the file again. The
// order matters: entry fields first, then the size limits, then the location of the file, and the
// allocation only after the file is known to hold enough bytes.
std::shared_ptr<MLMultiArray> ModelBundle::weight(const std::string& name) const {
    if (!hasWeight(name)) fail("missing weight \"" + name + "\"");
    const auto& w = manifest_.at("weights").at(name);
    const std::string what = "weight \"" + name + "\"";
    if (!w.is_object()) fail(what + " must be an object");
    auto file = w.find("file");
    if (file == w.end() || !file->is_string() || !isConfinedRelative(file->get<std::string>()))
        fail(what + ": the file must be a relative path inside the bundle");
    std::int64_t offset = 0;
    if (auto o = w.find("offset"); o != w.end()) {
        if (!o->is_number_integer() || o->get<std::int64_t>() < 0) fail(what + ": invalid offset");
        offset = o->get<std::int64_t>();
    }
    std::optional<MLMultiArrayDataType> type;
    if (auto dt = w.find("dataType"); dt != w.end() && dt->is_string())
        type = dataTypeFromName(dt->get<std::string>());
    if (!type) fail(what + ": unknown or missing data type");
    auto shapeIt = w.find("shape");
    if (shapeIt == w.end()) fail(what + ": missing shape");
    auto shape = parseShape(*shapeIt, false, what, *this);
    std::int64_t count = 1;
    for (auto d : shape) {
        // Division keeps the product from overflowing. For [2^20, 2^15], 2^34 / 2^15 is 2^19, less
        // than the count of 2^20, so it fails.
        if (d != 0 && count > kMaxWeightBytes / d) fail(what + ": too large");
        count *= d;
    }
    // The count is at most 2^34 here and an element at most 8 bytes, so this cannot overflow; the
    // limit is then applied again, now in bytes.
    const std::int64_t bytes = count * static_cast<std::int64_t>(elementSize(*type));
    if (bytes > kMaxWeightBytes) fail(what + ": too large");

    std::error_code ec;
    const fs::path path = folder_ / file->get<std::string>();
    // Resolves symbolic links, which the textual check cannot see. If the bundle is /m/a and a
    // link inside leads to /m/b/w.bin, the relative path is ../b/w.bin and the weight is refused.
    const auto root = fs::weakly_canonical(folder_, ec);
    const auto resolved = fs::weakly_canonical(path, ec);
    if (ec) fail(what + ": cannot resolve its file");
    auto rel = resolved.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") fail(what + ": the file lies outside the bundle");
    MLBundleFile weights(folder_, file->get<std::string>());
    weights.path = resolved;  // opened where it was found inside the bundle
    std::optional<rt::OpenRegularFile> opened;
    try {
        opened.emplace(weights.open());
    } catch (const MLBundleFile::Error& e) {
        fail(what + ": " + e.what());
    }
    const auto size = static_cast<std::int64_t>(opened->size());
    // Comparing with size - offset avoids the sum offset + bytes, which could overflow for a huge
    // offset. With size 100, offset 40 and 64 bytes needed, 64 > 60 fails.
    if (offset > size || bytes > size - offset)
        fail(what + " reaches past the end of " + file->get<std::string>());

    auto array = MLMultiArray::make(shape, *type);
    const auto want = static_cast<std::size_t>(bytes);
    // Bytes go in unconverted, so the file must hold row-major elements in the machine's own byte
    // order. The result is compared because the file can shrink after its size was taken.
    if (opened->readAt(array->dataPointer(), want, static_cast<std::uintmax_t>(offset)) != want)
        fail(what + ": short read");
    return array;
}

// A name already present is replaced, "linear" included.
void ModelKindRegistry::registerKind(const std::string& name, ModelKindFactory factory) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.factories[name] = std::move(factory);
}

void ModelKindRegistry::unregisterKind(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Unknown names are ignored. Engines already loaded keep their kind object, because each one
    // owns it.
    r.factories.erase(name);
}

std::optional<ModelKindFactory> ModelKindRegistry::factory(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.factories.find(name);
    if (it == r.factories.end()) return std::nullopt;
    // Returns a copy, so the caller runs the factory after the lock is released; a factory that
    // uses the registry itself would otherwise deadlock on this mutex.
    return it->second;
}

std::vector<std::string> ModelKindRegistry::names() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> out;
    for (const auto& [name, f] : r.factories) out.push_back(name);
    return out;
}

ScopedModelKind::ScopedModelKind(std::string name, ModelKindFactory factory)
    : name_(std::move(name)) {
    // Passes name_ because name has been moved from; the destructor needs name_ again to
    // unregister.
    ModelKindRegistry::registerKind(name_, std::move(factory));
}

ScopedModelKind::~ScopedModelKind() {
    ModelKindRegistry::unregisterKind(name_);
}

namespace {
// Adapts a ModelKind to the engine interface and owns it. It keeps no bundle, and the one in
// load() is local, so a kind must copy what it needs while its factory runs.
class KindEngine final : public MLModelEngine {
public:
    explicit KindEngine(std::unique_ptr<ModelKind> kind) : kind_(std::move(kind)) {}
    void predict(MLPredictionContext& context) override { kind_->predict(context); }

private:
    std::unique_ptr<ModelKind> kind_;
};
}  // namespace

bool ManifestBackend::recognizes(const fs::path& bundle) const {
    return detectBundleFormat(bundle) == MLBundleFormat::manifest;
}

// open() throws for a bad bundle, an unregistered kind is reported as unsupportedModel, and a
// factory that returns null as invalidBundle. The configuration is ignored.
MLModelBackend::Loaded ManifestBackend::load(const fs::path& bundle,
                                             const MLModelConfiguration&) const {
    auto b = ModelBundle::open(bundle);
    auto factory = ModelKindRegistry::factory(b.kind());
    if (!factory)
        throw MLModelError(MLModelError::Kind::unsupportedModel,
                           "Unknown model kind \"" + b.kind() + "\" in " + bundleName(bundle));
    auto kind = (*factory)(b);
    if (!kind) b.fail("the model kind \"" + b.kind() + "\" refused the bundle");
    return Loaded{b.description(), std::make_unique<KindEngine>(std::move(kind))};
}

// States, metadata and weights are absent until first used; the JSON library then turns the null
// value into an array or object. The reader treats a missing section as empty.
ModelBundleWriter::ModelBundleWriter(std::string kind) {
    manifest_ =
        Json{{"format", ModelBundle::formatName}, {"formatVersion", ModelBundle::formatVersion},
             {"kind", std::move(kind)},           {"parameters", Json::object()},
             {"inputs", Json::array()},           {"outputs", Json::array()}};
}

ModelBundleWriter& ModelBundleWriter::parameter(const std::string& key, Json value) {
    manifest_["parameters"][key] = std::move(value);
    return *this;
}

// Entries are appended without a check on the name; a duplicate is rejected when open() reads the
// bundle. A dimension of -1 is read back as flexible.
ModelBundleWriter& ModelBundleWriter::input(const std::string& name, MLMultiArrayDataType type,
                                            MLMultiArray::Shape shape) {
    manifest_["inputs"].push_back(Json{{"name", name},
                                       {"type", "multiArray"},
                                       {"dataType", dataTypeName(type)},
                                       {"shape", shape}});
    return *this;
}

// Writes no dataType or shape, which parseFeatures() demands only of multi-arrays.
ModelBundleWriter& ModelBundleWriter::scalarInput(const std::string& name, MLFeatureType type) {
    manifest_["inputs"].push_back(Json{{"name", name}, {"type", featureTypeName(type)}});
    return *this;
}

ModelBundleWriter& ModelBundleWriter::output(const std::string& name, MLMultiArrayDataType type,
                                             MLMultiArray::Shape shape) {
    manifest_["outputs"].push_back(Json{{"name", name},
                                        {"type", "multiArray"},
                                        {"dataType", dataTypeName(type)},
                                        {"shape", shape}});
    return *this;
}

ModelBundleWriter& ModelBundleWriter::state(const std::string& name, MLMultiArrayDataType type,
                                            MLMultiArray::Shape shape) {
    manifest_["states"].push_back(Json{{"name", name},
                                       {"type", "multiArray"},
                                       {"dataType", dataTypeName(type)},
                                       {"shape", shape}});
    return *this;
}

ModelBundleWriter& ModelBundleWriter::metadata(const std::string& key, std::string value) {
    manifest_["metadata"][key] = std::move(value);
    return *this;
}

ModelBundleWriter& ModelBundleWriter::weight(const std::string& name,
                                             const std::vector<float>& values,
                                             MLMultiArray::Shape shape) {
    // All weights share one blob and the offset is its length so far: after a first weight of 6
    // floats the next starts at byte 24. The product of the shape must equal values.size(),
    // because weight() sizes its read from the shape alone.
    const auto offset = weights_.size();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(values.data());
    weights_.insert(weights_.end(), bytes, bytes + values.size() * sizeof(float));
    manifest_["weights"][name] = Json{
        {"file", "weights.bin"}, {"offset", offset}, {"dataType", "float32"}, {"shape", shape}};
    return *this;
}

// Existing files of the same names are overwritten, and the writer is left unchanged, so it can
// write several folders.
void ModelBundleWriter::write(const fs::path& folder) const {
    fs::create_directories(folder);
    {
        std::ofstream out(folder / ModelBundle::manifestFileName,
                          std::ios::binary | std::ios::trunc);
        out << manifest_.dump(2);
        if (!out)
            throw MLModelError(MLModelError::Kind::invalidArgument,
                               "Cannot write " + folder.string());
    }
    if (!weights_.empty()) {
        std::ofstream out(folder / "weights.bin", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(weights_.data()),
                  static_cast<std::streamsize>(weights_.size()));
        if (!out)
            throw MLModelError(MLModelError::Kind::invalidArgument,
                               "Cannot write " + folder.string());
    }
}

}  // namespace velto::platform::ml
