/*
 * Loads a bundle's "model.mil" into a Program and wraps one of its functions in an engine that
 * runs predictions. Loading parses the program, picks the function, describes its inputs, states
 * and outputs, adds the metadata, checks the byte budget and builds the executor last, so an
 * earlier failure costs no executor. A prediction copies input arrays into tensors, runs the
 * executor and copies results back into arrays, while state arrays are read and written through
 * callbacks. Output arrays are recycled between predictions through a map with its own mutex.
 * File, parse and program errors are turned into MLModelError.
 */
#include "platform/ml/mil/MilBackend.h"

#include <mutex>

#include "platform/ml/MLBundleFile.h"
#include "platform/ml/MLBundleFormat.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/mil/MilExecutor.h"
#include "platform/ml/mil/MilParser.h"
#include "platform/ml/mil/MilWeights.h"
#include "runtime/Json.h"

namespace velto::platform::ml {

namespace fs = std::filesystem;
using namespace mil;

namespace {

using Kind = MLModelError::Kind;

// Puts the bundle's name in front of the reason. Being noreturn, it lets callers go straight on to
// use the value they have just tested.
[[noreturn]] void fail(Kind kind, const fs::path& bundle, const std::string& message) {
    throw MLModelError(kind, "The model " + bundleName(bundle) + " cannot be loaded: " + message);
}

// bf16 widens to float32, which holds each bf16 value exactly, and types without a case of their
// own share int32. A string tensor gives nullopt, which describe reports as an unsupported model.
std::optional<MLMultiArrayDataType> arrayType(DType type) {
    switch (type) {
        case DType::fp16:
            return MLMultiArrayDataType::float16;
        case DType::fp32:
        case DType::bf16:
            return MLMultiArrayDataType::float32;
        case DType::fp64:
            return MLMultiArrayDataType::float64;
        case DType::string:
            return std::nullopt;
        default:
            return MLMultiArrayDataType::int32;
    }
}

// A state type wraps its tensor type as element 0, so it is unwrapped first and a state is
// described like a plain array. The constraint set here is what predict later dereferences to pick
// the data type of an output.
MLFeatureDescription describe(const fs::path& bundle, const std::string& name, const mil::Type& t) {
    const mil::Type& tensor = t.kind == mil::Type::Kind::state ? t.elements.at(0) : t;
    if (tensor.kind != mil::Type::Kind::tensor)
        fail(Kind::unsupportedModel, bundle, "\"" + name + "\" is of type " + t.describe());
    const auto type = arrayType(tensor.dtype);
    if (!type) fail(Kind::unsupportedModel, bundle, "\"" + name + "\" is a string tensor");
    MLFeatureDescription d;
    d.name = name;
    d.type = MLFeatureType::multiArray;
    d.multiArrayConstraint = MLMultiArrayConstraint{tensor.shape, *type};
    return d;
}

// The declared type of a variable of the function's body (its outputs).
const mil::Type* typeOf(const Function& f, const std::string& name) {
    // Inputs are searched first, so an output that merely passes an input through gets that
    // input's type. The result points into f and is valid only as long as f; null means nothing in
    // the body sets the name.
    for (const auto& input : f.inputs)
        if (input.name == name) return &input.type;
    for (const auto& op : f.body.operations)
        for (const auto& r : op.results)
            if (r.name == name) return &r.type;
    return nullptr;
}

// Integers travel through the tensor's int64 storage and floating values through its float
// storage. The array's own type, not dtype, decides which of the two is filled.
Tensor toTensor(const MLMultiArray& array, DType dtype) {
    if (array.dataType() == MLMultiArrayDataType::int32) {
        auto t = Tensor::ints(array.shape(), dtype);
        for (std::int64_t k = 0; k < t.count(); ++k)
            t.id()[k] = static_cast<std::int64_t>(array.value(k));
        return t;
    }
    // A floating array given for an integer dtype becomes an fp32 tensor, so 2.5 stays 2.5 instead
    // of being truncated.
    auto t = Tensor::floats(array.shape(), isFloat(dtype) ? dtype : DType::fp32);
    if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) {
        std::copy(array.data<float>(), array.data<float>() + t.count(), t.fd());
    } else if (array.dataType() == MLMultiArrayDataType::float16 && array.isContiguous()) {
        const auto* p = array.data<std::uint16_t>();
        for (std::int64_t k = 0; k < t.count(); ++k) t.fd()[k] = halfToFloat(p[k]);
    } else {
        // Handles float64 arrays and those whose elements are not contiguous, where a raw pointer
        // walk would read the wrong elements.
        const auto values = array.toFloatVector();
        std::copy(values.begin(), values.end(), t.fd());
    }
    return t;
}

// Shapes must match exactly, since the copies below take their length from the tensor alone and
// would otherwise overrun a smaller array. The throw surfaces from predict as predictionFailed.
void fromTensor(const Tensor& t, MLMultiArray& array) {
    if (array.shape() != t.shape)
        throw std::runtime_error("a value of shape " + describeShape(t.shape) +
                                 " for an array of " + array.shapeDescription());
    const auto n = t.count();
    if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float32 &&
        t.isFloating()) {
        std::copy(t.fd(), t.fd() + n, array.data<float>());
        return;
    }
    if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float16 &&
        t.isFloating()) {
        auto* p = array.data<std::uint16_t>();
        for (std::int64_t k = 0; k < n; ++k) p[k] = floatToHalf(t.fd()[k]);
        return;
    }
    // Slow path for integer tensors, other array types and non-contiguous arrays: setValue does
    // the conversion and finds each element's place.
    for (std::int64_t k = 0; k < n; ++k) array.setValue(k, t.at(k));
}

// One loaded function ready to run. Between predictions it keeps only the spare output arrays;
// inputs and state access are built afresh in each call.
class MilEngine final : public MLModelEngine {
public:
    MilEngine(std::shared_ptr<const Program> program, const Function& function,
              const fs::path& bundle, int threads)
        : program_(std::move(program)), executor_(function, bundle, threads) {}

    void predict(MLPredictionContext& context) override {
        const auto& function = executor_.function();
        std::map<std::string, Tensor> inputs;
        for (const auto& input : function.inputs) {
            // State inputs are not copied up front; the executor reaches them through the
            // callbacks below.
            if (input.type.kind == mil::Type::Kind::state) continue;
            inputs[input.name] = toTensor(*context.inputArray(input.name), input.type.dtype);
        }
        StateAccess states;
        // Without a state object both callbacks stay empty. They capture the context and function
        // by reference, so they may be used only while this call runs.
        if (context.state()) {
            states.read = [&](const std::string& name) {
                // The declared type of a state variable is the wrapper, hence elements.at(0) for
                // the tensor's dtype.
                const auto* type = typeOf(function, name);
                return toTensor(*context.stateArray(name),
                                type ? type->elements.at(0).dtype : DType::fp32);
            };
            states.write = [&](const std::string& name, const Tensor& value) {
                fromTensor(value, *context.stateArray(name));
            };
        }
        auto deliver = [&](const std::map<std::string, Tensor>& outputs) {
            // Walks the described outputs rather than the delivered ones, so values under other
            // names are ignored and a described output missing from this delivery is skipped.
            for (const auto& [name, d] : context.description().outputDescriptionsByName) {
                auto it = outputs.find(name);
                if (it == outputs.end()) continue;
                // Uses the shape the tensor really has, since a declared output shape may have
                // flexible dimensions. The spare is only an offer, and may be null.
                auto array = context.makeOutput(name, it->second.shape,
                                                d.multiArrayConstraint->dataType, spare(name));
                fromTensor(it->second, *array);
                keep(name, array);
            }
        };
        try {
            executor_.run(inputs, states, deliver);
        } catch (const MLModelError&) {
            // Passed on untouched so that its kind survives; the handler below would turn it into
            // predictionFailed.
            throw;
        } catch (const std::exception& e) {
            throw MLModelError(Kind::predictionFailed,
                               std::string("The prediction failed: ") + e.what());
        }
    }

private:
    // The last output array under `name` when no caller holds it any more (only this engine
    // does, so nobody can take a new reference while it is handed out).
    std::shared_ptr<MLMultiArray> spare(const std::string& name) {
        // A count of 1 means the map is the sole owner. If a caller still holds the array from an
        // earlier prediction, reusing it would overwrite results that caller is reading, so null
        // is returned instead.
        std::lock_guard lock(spareMutex_);
        auto it = spares_.find(name);
        if (it == spares_.end() || it->second.use_count() != 1) return nullptr;
        // Moving out empties the slot, so an overlapping prediction finds null here and cannot be
        // handed the same array.
        return std::move(it->second);
    }
    void keep(const std::string& name, const std::shared_ptr<MLMultiArray>& array) {
        std::lock_guard lock(spareMutex_);
        auto& slot = spares_[name];
        // Overlapping predictions may both return an array for one name. An idle one already in
        // the slot stays; an empty slot, or one whose array is still held elsewhere, takes the new
        // array.
        if (!slot || slot.use_count() != 1) slot = array;
    }

    // Owns the function that the executor was built from. Declared before executor_, so it is
    // destroyed after it.
    std::shared_ptr<const Program> program_;
    Executor executor_;
    std::mutex spareMutex_;
    std::map<std::string, std::shared_ptr<MLMultiArray>> spares_;
};

std::string readProgram(const fs::path& bundle) {
    try {
        return MLBundleFile(bundle, "model.mil").read(MilBackend::maxProgramBytes);
    } catch (const MLBundleFile::Error& e) {
        fail(Kind::invalidBundle, bundle, e.what());
    }
}

void readMetadata(const fs::path& bundle, MLModelDescription& description) {
    const MLBundleFile file(bundle, "metadata.json");
    // Metadata is optional: a missing file leaves the description as it is, while an unreadable or
    // malformed one fails the load.
    if (file.look().type == rt::FileLook::Type::missing) return;
    std::string text;
    try {
        text = file.read(MilBackend::maxMetadataBytes);
    } catch (const MLBundleFile::Error& e) {
        fail(Kind::invalidBundle, bundle, e.what());
    }
    rt::Json json;
    try {
        json = rt::json::parse(text);
    } catch (const std::exception&) {
        fail(Kind::invalidBundle, bundle, file.name + " is not valid JSON");
    }
    // The metadata may be wrapped in an array, in which case its first entry counts. An empty
    // array stays an array and is ignored by the next check.
    if (json.is_array() && !json.empty()) json = json[0];
    if (!json.is_object()) return;
    for (const char* key : {"author", "license", "shortDescription", "version"})
        if (auto it = json.find(key); it != json.end() && it->is_string())
            description.metadata[key] = it->get<std::string>();
    // Applied after the standard keys, so a user entry called "author" replaces the one set above.
    // Values that are not strings are dropped.
    if (auto it = json.find("userDefinedMetadata"); it != json.end() && it->is_object())
        for (const auto& [k, v] : it->items())
            if (v.is_string()) description.metadata[k] = v.get<std::string>();
}

}  // namespace

bool MilBackend::recognizes(const fs::path& bundle) const {
    return detectBundleFormat(bundle) == MLBundleFormat::mlProgram;
}

MLModelBackend::Loaded MilBackend::load(const fs::path& bundle,
                                        const MLModelConfiguration& configuration) const {
    // Shared because the engine keeps the program alive after load returns, while function below
    // is only a pointer into it.
    auto program = std::make_shared<Program>();
    try {
        *program = MilParser::parse(readProgram(bundle));
    } catch (const MilParseError& e) {
        fail(Kind::invalidBundle, bundle, std::string("model.mil, ") + e.what());
    }
    const Function* function = nullptr;
    // A function asked for by name must exist; only an empty name falls back to "main" and then to
    // the first function.
    if (!configuration.functionName.empty()) {
        function = program->function(configuration.functionName);
        if (!function)
            fail(Kind::invalidArgument, bundle,
                 "the program has no function \"" + configuration.functionName + "\"");
    } else {
        function = program->function("main");
        if (!function) function = &program->functions.front();
    }

    Loaded loaded;
    auto& description = loaded.description;
    for (const auto& input : function->inputs) {
        auto d = describe(bundle, input.name, input.type);
        if (input.type.kind == mil::Type::Kind::state) {
            // Negative dimensions mark a flexible shape. Inputs and outputs may have them, but a
            // state's array must have a known size.
            for (auto dim : d.multiArrayConstraint->shape)
                if (dim < 0)
                    fail(Kind::invalidBundle, bundle,
                         "state \"" + input.name + "\" has a flexible shape");
            description.stateDescriptionsByName[input.name] = std::move(d);
        } else {
            description.inputDescriptionsByName[input.name] = std::move(d);
        }
    }
    for (const auto& name : function->body.outputs) {
        const auto* type = typeOf(*function, name);
        if (!type) fail(Kind::invalidBundle, bundle, "the output \"" + name + "\" is never set");
        description.outputDescriptionsByName[name] = describe(bundle, name, *type);
    }
    readMetadata(bundle, description);
    // Checked before the engine is built, so an oversized declaration is refused without first
    // setting up an executor for it.
    if (declaredBytes(description) > bundleByteBudget)
        fail(Kind::invalidBundle, bundle,
             "its states and outputs need more than the 2048 MiB a model may use");
    try {
        loaded.engine =
            std::make_unique<MilEngine>(program, *function, bundle, configuration.cpuThreads);
    } catch (const ProgramError& e) {
        // Tells a program this backend cannot run from one that is broken, so callers can react
        // differently.
        if (e.kind == ProgramError::Kind::unsupported)
            fail(Kind::unsupportedModel, bundle, e.what());
        fail(Kind::invalidBundle, bundle, e.what());
    }
    return loaded;
}

}  // namespace velto::platform::ml
