/*
 * Picks a backend for a bundle folder, wraps the engine it returns in a model and runs checked
 * predictions on it. load() walks a process-wide backend list and lets the first backend that
 * recognises the bundle load it. Both prediction() overloads end in run(), which checks the
 * arguments, hands an MLPredictionContext to the engine under the model's mutex, then checks the
 * outputs and copies them into backings the engine did not use. A stateful model needs a state
 * from its own makeState() first, whose buffers carry over from one prediction to the next.
 */
#include "platform/ml/MLModel.h"

#include <algorithm>
#include <system_error>

#include "platform/ml/MLBundleFile.h"
#include "platform/ml/MLBundleFormat.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/kinds/ManifestBackend.h"
#include "platform/ml/mil/MilBackend.h"

namespace velto::platform::ml {

namespace {

using Kind = MLModelError::Kind;

// The mutex guards the vector once the list is built; registerBackend() and registeredBackends()
// hold it while they touch the vector.
struct BackendList {
    std::mutex mutex;
    std::vector<std::shared_ptr<MLModelBackend>> backends;
};

// Built on first use, which the language makes thread-safe, and never deleted, so code running
// during static destruction can still reach it. ManifestBackend stands before MilBackend and is
// asked first.
BackendList& backendList() {
    static BackendList* list = [] {
        auto* l = new BackendList;
        l->backends.push_back(std::make_shared<ManifestBackend>());
        l->backends.push_back(std::make_shared<MilBackend>());
        return l;
    }();
    return *list;
}

bool constraintMatches(const MLMultiArrayConstraint& c, const MLMultiArray::Shape& shape) {
    return c.accepts(shape);
}

}  // namespace

// The ranks must match, then each dimension that is not negative must be equal. A constraint of
// {-1, 80} accepts {1, 80} and {300, 80} but refuses {300, 81} and {80}.
bool MLMultiArrayConstraint::accepts(const MLMultiArray::Shape& candidate) const {
    if (candidate.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] >= 0 && shape[i] != candidate[i]) return false;
    return true;
}

// Starts from the element size and multiplies in one dimension at a time: float32 of {2, 3} goes
// 4, 8, 24.
std::int64_t MLModelBackend::arrayBytes(const MLMultiArray::Shape& shape,
                                        MLMultiArrayDataType type) {
    auto bytes = static_cast<std::int64_t>(elementSize(type));
    for (auto d : shape) {
        if (d < 0) return 0;
        // Checked at each step, since a wrapped product could come out small or negative and pass
        // a comparison with a byte budget.
        if (__builtin_mul_overflow(bytes, d, &bytes)) return INT64_MAX;
    }
    return bytes;
}

// Features without a constraint are skipped and flexible shapes add 0: a float32 state of {1, 4}
// and an output of {-1, 8} give 16. Inputs and weights are not counted.
std::int64_t MLModelBackend::declaredBytes(const MLModelDescription& description) {
    std::int64_t total = 0;
    for (const auto* features :
         {&description.stateDescriptionsByName, &description.outputDescriptionsByName})
        for (const auto& [name, d] : *features)
            if (d.multiArrayConstraint &&
                __builtin_add_overflow(
                    total,
                    arrayBytes(d.multiArrayConstraint->shape, d.multiArrayConstraint->dataType),
                    &total))
                return INT64_MAX;
    return total;
}

// Goes to the front, so a backend added later is asked before the built-in ones and can take over
// a format they recognise. It must not be null, as load() calls through it unchecked.
void MLModelBackend::registerBackend(std::shared_ptr<MLModelBackend> backend) {
    auto& list = backendList();
    std::lock_guard lock(list.mutex);
    list.backends.insert(list.backends.begin(), std::move(backend));
}

// Returns a copy made under the lock, so load() walks it without holding the mutex and a
// registration meanwhile does not disturb the walk.
std::vector<std::shared_ptr<MLModelBackend>> MLModelBackend::registeredBackends() {
    auto& list = backendList();
    std::lock_guard lock(list.mutex);
    return list.backends;
}

// Keeps references to the description, input and options, so these must outlive the context; run()
// builds one on its stack for a single engine call.
MLPredictionContext::MLPredictionContext(const MLModelDescription& description,
                                         const MLFeatureProvider& input, MLState* state,
                                         const MLPredictionOptions& options)
    : description_(description), input_(input), state_(state), options_(options) {}

// Throws for an absent optional input too, although run() lets it through; an engine that can do
// without it has to ask input() and test for null.
std::shared_ptr<MLFeatureValue> MLPredictionContext::inputValue(const std::string& name) const {
    auto v = input_.featureValue(name);
    if (!v) throw MLModelError(Kind::featureMissing, "Missing input feature \"" + name + "\"");
    return v;
}

// A value made from a null array has type invalid and is refused here, so the returned pointer is
// not null.
std::shared_ptr<MLMultiArray> MLPredictionContext::inputArray(const std::string& name) const {
    auto v = inputValue(name);
    if (v->type() != MLFeatureType::multiArray)
        throw MLModelError(Kind::featureTypeMismatch,
                           "Input feature \"" + name + "\" is not a multi-array");
    return v->multiArrayValue();
}

// Hands out the state's own buffer: what the engine writes there is what the next prediction with
// that state reads.
std::shared_ptr<MLMultiArray> MLPredictionContext::stateArray(const std::string& name) const {
    if (!state_) throw MLModelError(Kind::invalidArgument, "This prediction has no state");
    return state_->multiArray(name);
}

// A backing that does not fit is passed over without an error here; run() deals with it after the
// engine is done. A spare must also be contiguous, which is not asked of a backing.
std::shared_ptr<MLMultiArray> MLPredictionContext::makeOutput(const std::string& name,
                                                              MLMultiArray::Shape shape,
                                                              MLMultiArrayDataType type,
                                                              std::shared_ptr<MLMultiArray> spare) {
    std::shared_ptr<MLMultiArray> array;
    if (auto it = options_.outputBackings.find(name); it != options_.outputBackings.end() &&
                                                      it->second && it->second->shape() == shape &&
                                                      it->second->dataType() == type)
        array = it->second;
    else if (spare && spare->shape() == shape && spare->dataType() == type && spare->isContiguous())
        array = std::move(spare);
    else
        array = MLMultiArray::make(std::move(shape), type);
    // Recorded before the engine has filled it: the value shares the array, so later writes show
    // in the output.
    outputs_[name] = MLFeatureValue::make(array);
    return array;
}

void MLPredictionContext::setOutput(const std::string& name,
                                    std::shared_ptr<MLFeatureValue> value) {
    outputs_[name] = std::move(value);
}

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& bundle,
                                       const MLModelConfiguration& configuration) {
    std::error_code ec;
    // A path that cannot be examined counts as missing, rather than raising a filesystem error.
    if (!std::filesystem::exists(bundle, ec))
        throw MLModelError(Kind::bundleNotFound, "Model bundle not found: " + bundleName(bundle));
    if (!std::filesystem::is_directory(bundle, ec))
        throw MLModelError(Kind::invalidBundle,
                           "Model bundle is not a directory: " + bundleName(bundle));
    // The first backend to recognise the bundle settles the matter: if its load() throws, the
    // error goes to the caller and no other backend is tried.
    for (const auto& backend : MLModelBackend::registeredBackends()) {
        if (!backend->recognizes(bundle)) continue;
        auto loaded = backend->load(bundle, configuration);
        return std::make_shared<MLModel>(Private{}, bundle, std::move(loaded.description),
                                         std::move(loaded.engine), configuration);
    }
    // A file that tells the format, of another kind than a regular file (never opened), is a
    // damaged copy rather than another format.
    for (const char* marker : {ModelBundle::manifestFileName, "model.mil"}) {
        const MLBundleFile file(bundle, marker);
        if (const auto found = file.look(); found.type == rt::FileLook::Type::other)
            throw MLModelError(
                Kind::invalidBundle,
                "The model " + bundleName(bundle) + " cannot be loaded: " + file.problem(found));
    }
    // Not a damaged copy: a sound bundle of a format this build has no backend for.
    const auto format = detectBundleFormat(bundle);
    if (format == MLBundleFormat::unknown)
        throw MLModelError(
            Kind::unsupportedModel,
            "Unsupported model format: no model backend can read the bundle " + bundleName(bundle));
    throw MLModelError(Kind::unsupportedModel,
                       "Unsupported model format: the bundle " + bundleName(bundle) + " is " +
                           (format == MLBundleFormat::mlProgram ? "an " : "a ") +
                           std::string(bundleFormatName(format)) +
                           ", which no model backend of this build runs");
}

// The description is taken as given, and bundlePath() stays empty because no folder stands behind
// the model.
std::shared_ptr<MLModel> MLModel::make(MLModelDescription description,
                                       std::unique_ptr<MLModelEngine> engine,
                                       MLModelConfiguration configuration) {
    if (!engine) throw MLModelError(Kind::invalidArgument, "A model needs an engine");
    return std::make_shared<MLModel>(Private{}, std::filesystem::path{}, std::move(description),
                                     std::move(engine), configuration);
}

// Public so that std::make_shared can call it; the Private tag steers callers to load() and
// make().
MLModel::MLModel(Private, std::filesystem::path bundle, MLModelDescription description,
                 std::unique_ptr<MLModelEngine> engine, MLModelConfiguration configuration)
    : bundle_(std::move(bundle)),
      description_(std::move(description)),
      engine_(std::move(engine)),
      configuration_(configuration) {}

// State shapes must be fixed because the buffers are allocated here, before any input could settle
// a size: {1, 256} is allocated, {-1, 256} throws.
std::shared_ptr<MLState> MLModel::makeState() const {
    auto state = std::make_shared<MLState>();
    // The stateful prediction() compares this address, to refuse a state whose buffers follow
    // another model's description.
    state->owner_ = this;
    for (const auto& [name, d] : description_.stateDescriptionsByName) {
        if (!d.multiArrayConstraint)
            throw MLModelError(Kind::invalidBundle, "State \"" + name + "\" has no array shape");
        auto shape = d.multiArrayConstraint->shape;
        for (auto& dim : shape)
            if (dim < 0)
                throw MLModelError(Kind::invalidBundle,
                                   "State \"" + name + "\" has a flexible shape");
        state->buffers_[name] = MLMultiArray::make(shape, d.multiArrayConstraint->dataType);
    }
    return state;
}

// Passes no state, so run() throws if the description lists any state buffers.
std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input,
                                                       const MLPredictionOptions& options) const {
    return run(input, nullptr, options);
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input,
                                                       MLState& state,
                                                       const MLPredictionOptions& options) const {
    if (state.owner_ != this)
        throw MLModelError(Kind::invalidArgument, "The state was made by another model");
    return run(input, &state, options);
}

// Inputs, the presence of a state and the names of backings are checked before the engine runs, so
// a call refused there leaves the state as it was. Backing shapes are compared only afterwards,
// against what the engine produced.
std::shared_ptr<MLFeatureProvider> MLModel::run(const MLFeatureProvider& input, MLState* state,
                                                const MLPredictionOptions& options) const {
    for (const auto& [name, d] : description_.inputDescriptionsByName) {
        auto v = input.featureValue(name);
        if (!v) {
            if (d.isOptional) continue;
            throw MLModelError(Kind::featureMissing, "Missing input feature \"" + name + "\"");
        }
        // The match is exact: an int64 given for a float64 input is refused, not widened. A null
        // array is refused here as well, which lets the shape check below dereference the array.
        if (v->type() != d.type)
            throw MLModelError(Kind::featureTypeMismatch,
                               "Input feature \"" + name + "\" should be " +
                                   std::string(featureTypeName(d.type)) + ", got " +
                                   std::string(featureTypeName(v->type())));
        if (d.type == MLFeatureType::multiArray && d.multiArrayConstraint &&
            !constraintMatches(*d.multiArrayConstraint, v->multiArrayValue()->shape()))
            throw MLModelError(Kind::shapeMismatch,
                               "Input feature \"" + name + "\" has shape " +
                                   v->multiArrayValue()->shapeDescription() + ", expected " +
                                   MLMultiArray::describe(d.multiArrayConstraint->shape));
    }
    if (!description_.stateDescriptionsByName.empty() && !state)
        throw MLModelError(Kind::invalidArgument,
                           "This model is stateful: pass a state made by makeState()");
    // The copy loop at the end relies on both checks: each backing is non-null and names a
    // described output.
    for (const auto& [name, backing] : options.outputBackings) {
        if (!description_.outputDescriptionsByName.contains(name))
            throw MLModelError(Kind::invalidArgument,
                               "Output backing for unknown output \"" + name + "\"");
        if (!backing)
            throw MLModelError(Kind::invalidArgument,
                               "Output backing for \"" + name + "\" is null");
    }

    MLPredictionContext context(description_, input, state, options);
    {
        // Covers the engine call alone, so an engine need not guard its own members against a
        // second prediction on this model.
        std::lock_guard lock(mutex_);
        engine_->predict(context);
    }

    auto outputs = context.outputs();
    // Every described output must be there and hold a value; outputs the engine set beyond the
    // description stay in the result unchecked.
    for (const auto& [name, d] : description_.outputDescriptionsByName) {
        auto it = outputs.find(name);
        if (it == outputs.end() || !it->second || it->second->type() == MLFeatureType::invalid)
            throw MLModelError(Kind::predictionFailed,
                               "The model produced no output \"" + name + "\"");
    }
    // Outputs the engine did not write in place are copied into their backings, so the caller
    // always gets its own arrays back.
    for (const auto& [name, backing] : options.outputBackings) {
        auto& value = outputs[name];
        // For an output that is not an array this is a null pointer, caught by the test after
        // next.
        const auto& produced = value->multiArrayValue();
        // The same pointer means makeOutput() gave the engine this backing, so the data is already
        // in place.
        if (produced == backing) continue;
        if (!produced)
            throw MLModelError(Kind::featureTypeMismatch,
                               "Output \"" + name + "\" is not a multi-array");
        if (produced->shape() != backing->shape())
            throw MLModelError(Kind::shapeMismatch,
                               "Output backing for \"" + name + "\" has shape " +
                                   backing->shapeDescription() + ", the output has " +
                                   produced->shapeDescription());
        // Must come before the value is replaced, since `produced` refers to the pointer inside
        // the old value.
        backing->copyFrom(*produced);
        value = MLFeatureValue::make(backing);
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(outputs));
}

std::set<std::string> MLState::stateNames() const {
    std::set<std::string> names;
    for (const auto& [name, b] : buffers_) names.insert(name);
    return names;
}

// Returns the live buffer, not a copy, so writing through it changes the state.
std::shared_ptr<MLMultiArray> MLState::multiArray(const std::string& name) const {
    auto it = buffers_.find(name);
    if (it == buffers_.end())
        throw MLModelError(MLModelError::Kind::featureMissing, "No state named \"" + name + "\"");
    return it->second;
}

}  // namespace velto::platform::ml
