#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ml/mil/MilOps.h"
#include "platform/ml/mil/MilProgram.h"
#include "platform/ml/mil/MilTensor.h"
#include "platform/ml/mil/MilWeights.h"

namespace velto::platform::ml::mil {

// A program that cannot be run: an op this backend lacks (unsupported), or a constant, a
// variable or a weight that is wrong (invalid).
class ProgramError : public std::runtime_error {
public:
    enum class Kind { invalid, unsupported };
    ProgramError(Kind kind, const std::string& message)
        : std::runtime_error(printableText(message)), kind(kind) {}
    Kind kind;
};

// Reads and writes the state buffers of a prediction by state name.
struct StateAccess {
    std::function<Tensor(const std::string&)> read;
    std::function<void(const std::string&, const Tensor&)> write;
};

// One function of a program made ready to run: variables resolved to slots, constants and
// compressed weights expanded once, every op's kernel found. Runs on the calling thread, its
// large products split over the worker pool within its thread budget.
class Executor {
public:
    static constexpr std::int64_t maxLoopIterations = std::int64_t{1} << 20;
    // fp16 weight blobs are decoded to floats once, smallest first, while their floats stay
    // within this many bytes (a small model runs as fast as with float weights); the rest stay
    // halves in the mapped file, converted where used.
    static constexpr std::int64_t defaultDecodedHalfBytes = std::int64_t{128} << 20;

    // Throws ProgramError. `threads`: how many threads a run may use (0: one per core, as many
    // as other work leaves free when the run starts).
    Executor(const Function& function, const std::filesystem::path& bundle, int threads = 1,
             std::int64_t decodedHalfBytes = defaultDecodedHalfBytes);

    // Runs the function on inputs by name; returns its outputs by name. Throws OpError-derived
    // std::runtime_error naming the op that failed.
    std::map<std::string, Tensor> run(const std::map<std::string, Tensor>& inputs,
                                      const StateAccess& states = {}) const;
    // The same, handing the outputs to `deliver`, after which their buffers serve the next run.
    void run(const std::map<std::string, Tensor>& inputs, const StateAccess& states,
             const std::function<void(const std::map<std::string, Tensor>&)>& deliver) const;

    // Bytes a prediction's values may hold at once (shared buffers counted once); past it the
    // run fails with an OpError instead of growing without end. Set before running.
    void setMemoryBudget(std::int64_t bytes) { memoryBudget_ = bytes; }
    std::int64_t memoryBudget() const { return memoryBudget_; }

    const Function& function() const { return function_; }
    // Bytes the constants hold in memory: fp16 weights kept as halves count two per element,
    // decoded ones four, integers eight.
    std::int64_t constantBytes() const { return constantBytes_; }
    // Ops the function's body runs per prediction (after folding).
    std::size_t stepCount() const { return body_.steps.size(); }

private:
    struct Step;
    struct CompiledBlock {
        std::vector<int> inputs;
        std::vector<Step> steps;
        std::vector<int> outputs;
    };
    struct Step {
        const Operation* op = nullptr;
        Kernel kernel = nullptr;
        std::vector<std::pair<std::string, std::vector<int>>> args;
        std::vector<int> results;
        std::vector<CompiledBlock> blocks;
        unsigned folded = 0;
        // The kernel takes fp16 weights as halves; others get them converted to floats.
        bool readsHalves = false;
        // The declared type of result 0 when a folded op's result took its place.
        const NamedType* foldedResult = nullptr;
        std::shared_ptr<StepCache> cache = std::make_shared<StepCache>();
        FoldedActivation activation;
    };

    CompiledBlock compileBlock(const Block& block, std::map<std::string, int>& names,
                               const std::vector<int>* inputSlots = nullptr);
    int newSlot();
    // Lets attention read and write its heads where they lie instead of through transposes.
    void foldAttentionTransposes(CompiledBlock& block) const;
    // Lets a convolution activate its result where a ReLU or leaky ReLU alone reads it.
    void foldActivations(CompiledBlock& block) const;
    void planReleases();
    // Which fp16 blobs are decoded once and which stay halves.
    void planHalves(std::int64_t decodedHalfBytes);
    // A literal's value; a weight blob is only checked here and decoded on first use.
    Tensor literalTensor(const Literal& literal, const Operation& op, int slot);
    void materialize(int slot) const;
    void materializeAll() const;
    void runBlock(const CompiledBlock& block, std::vector<Tensor>& env,
                  const StateAccess& states) const;
    void runStep(const Step& step, std::vector<Tensor>& env, const StateAccess& states) const;

    const Function& function_;
    std::filesystem::path bundle_;
    int threads_;
    std::map<std::string, std::shared_ptr<WeightFile>> weightFiles_;
    struct PendingBlob {
        BlobView blob;
        std::int64_t count = 0;
        std::shared_ptr<const WeightFile> file;
        bool halves = false;
    };
    // One per slot; empty where computed at run time. Weight blobs stay in the map until the
    // first prediction, so loading costs a mapping and the checks, not a decode.
    mutable std::vector<Tensor> constants_;
    mutable std::map<int, PendingBlob> pending_;
    mutable std::mutex pendingMutex_;
    mutable std::mutex poolMutex_;
    mutable BufferPool pool_;
    std::map<int, std::string> stateSlots_;
    std::map<std::string, int> inputSlots_;
    CompiledBlock body_;
    // Per step of the body: the variables no later step reads, released once it ran.
    std::vector<std::vector<int>> lastUses_;
    std::int64_t constantBytes_ = 0;
    std::int64_t memoryBudget_;
};

}  // namespace velto::platform::ml::mil
