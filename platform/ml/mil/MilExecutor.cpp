/*
 * Turns a parsed function into a list of steps over numbered slots, then runs that list once per
 * prediction. Construction compiles blocks recursively, expands compressed weights, folds
 * neighbouring steps together, and then decides which fp16 weights to decode and when values can
 * be released. Weight blobs are only registered while compiling; the first run loads them under a
 * lock, after which runs just read the constants. Each run copies the constants into its own
 * environment, indexed by slot, and steps pass values through it. Memory is accounted per thread
 * during a run, and float buffers are recycled through a pool by one run at a time.
 */
#include "platform/ml/mil/MilExecutor.h"

#include <algorithm>
#include <deque>

#include "platform/ml/MLModel.h"
#include "platform/ml/mil/MilWorkerPool.h"

namespace velto::platform::ml::mil {

namespace fs = std::filesystem;

namespace {

std::string where(const Operation& op) {
    return "'" + op.type + "' at line " + std::to_string(op.line) + ", column " +
           std::to_string(op.column);
}

// Used for faults found while compiling; faults found while a step runs are OpErrors instead.
// Being noreturn, it lets callers use an iterator or optional straight after the check that calls
// it.
[[noreturn]] void invalid(const Operation& op, const std::string& message) {
    throw ProgramError(ProgramError::Kind::invalid, "operation " + where(op) + ": " + message);
}

// Values are held wider than their declared type: floats take 4 bytes and the rest 8, so ten
// booleans count as 80 bytes.
std::int64_t storageBytes(const Tensor& t) {
    return t.count() * (t.isFloating() ? 4 : 8);
}

// Bytes one element of a constant of this type holds once loaded (an fp16 blob as halves).
int loadedElementBytes(DType type, bool blob) {
    // Only a blob can stay as halves. An fp16 literal written in the program is held as floats and
    // costs 4 bytes per element.
    if (blob && type == DType::fp16) return 2;
    return isFloat(type) ? 4 : 8;
}

// Makes a result agree with its declared type: storage kind, fp16 rounding where the program
// casts, and the fixed dimensions.
void conform(Tensor& t, const NamedType& declared, const Operation& op) {
    // Non-tensor and string results pass through unchecked, shape included.
    const auto& type = declared.type;
    if (type.kind != Type::Kind::tensor) return;
    if (type.dtype == DType::string) return;
    if (isFloat(type.dtype)) {
        // Conversion happens only when the storage kind is wrong. A tensor already in the right
        // kind is merely relabelled with the declared dtype.
        if (!t.isFloating()) t = t.asFloats(type.dtype);
        t.dtype = type.dtype;
    } else {
        if (!t.isInteger()) t = t.asInts(type.dtype);
        t.dtype = type.dtype;
    }
    // A negative dimension in the type accepts any size, but the rank must agree: a declared [-1,
    // 8] takes [3, 8] and refuses [3, 4] and [8].
    bool matches = t.shape.size() == type.shape.size();
    for (std::size_t k = 0; matches && k < type.shape.size(); ++k)
        matches = type.shape[k] < 0 || type.shape[k] == t.shape[k];
    if (!matches)
        throw OpError("result \"" + declared.name + "\" of operation " + where(op) + " has shape " +
                      describeShape(t.shape) + ", its type says " + type.describe());
}

// Bytes held by the values of the prediction running on this thread, each buffer counted once
// however many variables share it. Constants and inputs are not the prediction's: a buffer
// counts from the first time an op's result holds it.
class LiveBytes {
public:
    // Scopes nest on a thread: the enclosing scope and its allowance are saved here and put back
    // by the destructor, so scopes have to end in reverse order of creation.
    explicit LiveBytes(std::int64_t budget)
        : budget_(budget), previous_(current), previousAllowance_(allocationAllowance()) {
        current = this;
        allocationAllowance() = budget;
    }
    ~LiveBytes() {
        current = previous_;
        allocationAllowance() = previousAllowance_;
    }
    LiveBytes(const LiveBytes&) = delete;
    LiveBytes& operator=(const LiveBytes&) = delete;

    // Null when no scope is open on this thread, which is how assign also works for constexpr
    // operations expanded during construction.
    static LiveBytes* active() { return current; }

    // Only the first holder of a buffer adds its bytes; later ones just raise the user count. With
    // a 100 MiB budget, a 60 MiB value shared by two variables leaves an allowance of 40 MiB, not
    // a negative one.
    void hold(const Tensor& t) {
        const void* key = buffer(t);
        if (!key) return;
        auto& [users, bytes] = buffers_[key];
        if (users++ > 0) return;
        bytes = size(t);
        total_ += bytes;
        allocationAllowance() = budget_ - total_;
        // The bytes are already added when this throws, so the exception is expected to end the
        // prediction and its scope with it.
        if (total_ > budget_)
            throw OpError("the prediction's values need more than the " +
                          std::to_string(budget_ >> 20) + " MiB of memory a prediction may use");
    }
    // A buffer that was never held, such as a constant or an input still in its first slot, is
    // ignored. For a held one the bytes come off the total only when its last user goes.
    void drop(const Tensor& t) {
        auto it = buffers_.find(buffer(t));
        if (it == buffers_.end() || --it->second.first > 0) return;
        total_ -= it->second.second;
        allocationAllowance() = budget_ - total_;
        buffers_.erase(it);
    }

private:
    // The storage address identifies a value, so variables sharing one buffer map to one key. A
    // tensor without storage yields null, which hold skips.
    static const void* buffer(const Tensor& t) {
        if (t.f) return t.f.get();
        if (t.i) return t.i.get();
        if (t.h) return t.h.get();
        return t.s.get();
    }
    static std::int64_t size(const Tensor& t) {
        if (t.f) return static_cast<std::int64_t>(t.f->size() * sizeof(float));
        if (t.i) return static_cast<std::int64_t>(t.i->size() * sizeof(std::int64_t));
        if (t.h) return 0;  // a weight's halves stay in its mapped file
        std::int64_t bytes = 0;
        for (const auto& text : *t.s)
            bytes += static_cast<std::int64_t>(sizeof(std::string) + text.size());
        return bytes;
    }

    // One current scope per thread keeps concurrent predictions from counting against each other.
    static thread_local LiveBytes* current;
    // Buffer address to its user count and byte size. The entry is erased with the last user, so a
    // later buffer that lands on the same address starts from zero.
    std::map<const void*, std::pair<std::int64_t, std::int64_t>> buffers_;
    std::int64_t total_ = 0;
    std::int64_t budget_;
    LiveBytes* previous_;
    std::int64_t previousAllowance_;
};
thread_local LiveBytes* LiveBytes::current = nullptr;

// Puts a value into a variable, counting it against the running prediction's budget.
void assign(std::vector<Tensor>& env, int slot, Tensor value) {
    // The new value is counted before the old one is dropped because both exist at this point:
    // replacing one 300 MiB buffer by a different one needs 600 MiB of budget for a moment. If
    // hold throws, the slot keeps its old value.
    if (LiveBytes* live = LiveBytes::active()) {
        live->hold(value);
        live->drop(env[slot]);
    }
    env[slot] = std::move(value);
}

}  // namespace

// Compiled steps keep pointers to the operations inside the given function, so it must outlive the
// executor and stay unmodified.
Executor::Executor(const Function& function, const fs::path& bundle, int threads,
                   std::int64_t decodedHalfBytes)
    : function_(function),
      bundle_(bundle),
      threads_(threads),
      memoryBudget_(MLModelBackend::bundleByteBudget) {
    std::map<std::string, int> names;
    for (const auto& input : function.inputs) {
        const int slot = newSlot();
        names[input.name] = slot;
        // State inputs get a slot but no value in it: run fills only the ordinary inputs, and the
        // state operations use the slot to look up the name.
        if (input.type.kind == Type::Kind::state)
            stateSlots_[slot] = input.name;
        else
            inputSlots_[input.name] = slot;
    }
    // The order matters: planHalves needs the full set of pending blobs and the final constant
    // total, and planReleases needs the folded steps and the final number of slots.
    body_ = compileBlock(function.body, names);
    planHalves(decodedHalfBytes);
    planReleases();
}

// Picks the fp16 blobs to decode to floats at load, smallest first; the others stay as halves.
// With a limit of 1000 bytes and blobs of 50, 100 and 200 elements, the first two cost 200 + 400 =
// 600, and the third would bring 1400, so it stays as halves.
void Executor::planHalves(std::int64_t decodedHalfBytes) {
    std::vector<std::pair<std::int64_t, PendingBlob*>> halves;
    for (auto& [slot, pending] : pending_)
        if (pending.blob.dtype == DType::fp16) {
            // Pointers into the map are kept for sorting, which works because nothing is added to
            // or removed from it in this method.
            pending.halves = true;
            halves.emplace_back(pending.count, &pending);
        }
    std::sort(halves.begin(), halves.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::int64_t decoded = 0;
    // Two limits apply: the decoded floats at their full 4 bytes per element, and the constant
    // total with only the 2 extra bytes. Since the counts ascend, the first blob that does not fit
    // ends the search.
    for (auto& [count, pending] : halves) {
        // Decoding adds two bytes per element to the two the halves were counted at.
        if (decoded + 4 * count > decodedHalfBytes ||
            constantBytes_ + 2 * count > MLModelBackend::bundleByteBudget)
            break;
        decoded += 4 * count;
        constantBytes_ += 2 * count;
        pending->halves = false;
    }
}

// Finds the last top-level step using each slot. A value read by steps 1 and 3 is listed under
// step 3 and is released once that step has run. A slot left at -1 is never listed.
void Executor::planReleases() {
    // Every slot a step reads, its nested blocks included, counts as read by that step.
    std::vector<int> last(constants_.size(), -1);
    std::function<void(const CompiledBlock&, int)> mark = [&](const CompiledBlock& block, int at) {
        for (const auto& step : block.steps) {
            for (const auto& [name, slots] : step.args)
                for (int slot : slots) last[slot] = std::max(last[slot], at);
            for (const auto& inner : step.blocks) mark(inner, at);
        }
        for (int slot : block.outputs) last[slot] = std::max(last[slot], at);
    };
    const int steps = static_cast<int>(body_.steps.size());
    for (int k = 0; k < steps; ++k) {
        const auto& step = body_.steps[k];
        // A result counts as used by the step that makes it, so one that nobody reads is released
        // at once rather than kept to the end.
        for (int slot : step.results) last[slot] = std::max(last[slot], k);
        // Wrapping the step in a block of its own lets the same recursion cover its arguments and
        // its nested blocks, all charged to index k.
        CompiledBlock one;
        one.steps.push_back(step);
        mark(one, k);
    }
    // One past the last step index, so the function's outputs are never released before they are
    // delivered.
    for (int slot : body_.outputs) last[slot] = steps;
    lastUses_.assign(static_cast<std::size_t>(steps), {});
    for (std::size_t slot = 0; slot < last.size(); ++slot) {
        // Constants are shared with the executor, so releasing them frees nothing. The shape alone
        // cannot identify them: a scalar has an empty shape, and a blob not yet loaded has no
        // storage, hence the look into pending_.
        const bool constant = !constants_[slot].shape.empty() || constants_[slot].f ||
                              constants_[slot].i || constants_[slot].s ||
                              pending_.contains(static_cast<int>(slot));
        if (last[slot] >= 0 && last[slot] < steps && !constant &&
            !stateSlots_.contains(static_cast<int>(slot)))
            lastUses_[last[slot]].push_back(static_cast<int>(slot));
    }
}

// Slot numbers are never reused, nested blocks included, so one vector serves the whole function.
// Growing constants_ can move its elements, so no reference into it may be held across this call.
int Executor::newSlot() {
    constants_.emplace_back();
    return static_cast<int>(constants_.size()) - 1;
}

// A literal comes back filled. A blob comes back with only dtype and shape, while its location is
// registered in pending_ under the slot for materialize to load later.
Tensor Executor::literalTensor(const Literal& lit, const Operation& op, int slot) {
    if (lit.type.kind != Type::Kind::tensor)
        invalid(op, "a constant of type " + lit.type.describe());
    Tensor t;
    t.dtype = lit.type.dtype;
    std::int64_t count = 0;
    for (auto d : lit.type.shape)
        if (d < 0) invalid(op, "a constant of flexible shape");
    try {
        // Sizing by loaded bytes, not file bytes, matters for narrow integers, which widen to 8
        // bytes each.
        count =
            shapeCount(lit.type.shape, loadedElementBytes(lit.type.dtype, lit.blob.has_value()));
    } catch (const std::length_error& e) {
        invalid(op, e.what());
    }
    t.shape = lit.type.shape;
    if (lit.blob) {
        const auto& path = lit.blob->path;
        static constexpr std::string_view prefix = "@model_path/";
        if (!path.starts_with(prefix)) invalid(op, "weights outside the bundle: \"" + path + "\"");
        // Normalising comes first so that the leading component decides: "weights/../../x" becomes
        // "../x" and is refused, while "a/../w.bin" becomes "w.bin" and is accepted.
        const fs::path relative = fs::path(path.substr(prefix.size())).lexically_normal();
        if (relative.empty() || relative.is_absolute() || *relative.begin() == "..")
            invalid(op, "weights outside the bundle: \"" + path + "\"");
        // One entry per normalised path, so constants stored in the same file share one open file.
        auto& file = weightFiles_[relative.generic_string()];
        try {
            if (!file) file = WeightFile::open({bundle_, relative});
            const auto blob = file->blob(lit.blob->offset);
            if (blob.dtype != lit.type.dtype)
                invalid(op, "the blob at offset " + std::to_string(lit.blob->offset) + " holds " +
                                std::string(dtypeName(blob.dtype)) + ", the constant is " +
                                lit.type.describe());
            // The blob's size is checked against the shape before it is registered, so a mismatch
            // fails at load and not in the first prediction.
            checkBlobCount(blob, count);
            pending_[slot] = PendingBlob{blob, count, file};
        } catch (const ProgramError&) {
            // Errors raised by invalid in this block already name the operation and must not be
            // wrapped a second time.
            throw;
        } catch (const MLBundleFile::Error& e) {
            // About the file, whichever op names it first.
            throw ProgramError(ProgramError::Kind::invalid, e.what());
        } catch (const std::exception& e) {
            invalid(op, relative.generic_string() + ": " + e.what());
        }
        // An fp16 blob is counted at 2 bytes per element for now; whoever decides to decode it
        // adds the other 2.
        constantBytes_ += count * loadedElementBytes(t.dtype, true);
        return t;
    }
    if (lit.type.dtype == DType::string) {
        t.s = std::make_shared<std::vector<std::string>>(lit.strings);
    } else if (isFloat(lit.type.dtype)) {
        t.f = std::make_shared<std::vector<float>>(lit.numbers.begin(), lit.numbers.end());
        // The list is held as floats, so the values are rounded to what an fp16 can represent.
        if (lit.type.dtype == DType::fp16)
            for (auto& v : *t.f) v = roundToHalf(v);
    } else if (lit.type.dtype == DType::boolean) {
        t.i = std::make_shared<std::vector<std::int64_t>>(lit.numbers.begin(), lit.numbers.end());
    } else {
        t.i = std::make_shared<std::vector<std::int64_t>>(lit.integers);
    }
    // A literal of shape [2, 3] has to list exactly six values.
    if (t.count() != count) invalid(op, "the constant's values do not fill its shape");
    constantBytes_ += storageBytes(t);
    return t;
}

// Fills a constant from its blob, and does nothing for a slot that is not pending. It takes no
// lock: it is called either during construction or by materializeAll, which holds the mutex.
void Executor::materialize(int slot) const {
    auto it = pending_.find(slot);
    if (it == pending_.end()) return;
    Tensor& t = constants_[slot];
    const auto& pending = it->second;
    if (pending.halves) {
        // The tensor points straight into the mapped file. The Halves value holds a reference to
        // the file, which keeps those bytes available as long as the tensor is.
        pending.file->keepMapped(pending.blob);
        t.h = std::make_shared<const Halves>(
            Halves{pending.blob.bytes.data(), pending.count, pending.file});
    } else {
        // Read, not touched in the mapping: a file shortened since the load is an error here.
        std::vector<std::uint8_t> bytes;
        const auto blob = pending.file->read(pending.blob, bytes);
        if (isFloat(t.dtype))
            t.f = std::make_shared<std::vector<float>>(decodeFloats(blob, pending.count));
        else
            t.i = std::make_shared<std::vector<std::int64_t>>(decodeIntegers(blob, pending.count));
    }
    // Erased last, so a blob whose loading throws stays pending and the next prediction tries it
    // again.
    pending_.erase(it);
}

void Executor::materializeAll() const {
    // Concurrent first predictions wait here while one of them loads; the others then find nothing
    // pending. Later runs also take the lock and check the files, though there is nothing left to
    // load.
    std::lock_guard lock(pendingMutex_);
    while (!pending_.empty()) materialize(pending_.begin()->first);
    for (const auto& [name, file] : weightFiles_) file->checkMapped();
}

// Resolves names to slots in program order, so a variable must be defined before it is read.
// Constants and constexpr operations leave only filled slots behind; the other operations become
// steps.
Executor::CompiledBlock Executor::compileBlock(const Block& block,
                                               std::map<std::string, int>& names,
                                               const std::vector<int>* inputSlots) {
    CompiledBlock out;
    for (std::size_t k = 0; k < block.inputs.size(); ++k) {
        const int slot = newSlot();
        names[block.inputs[k].name] = slot;
        out.inputs.push_back(slot);
    }
    (void)inputSlots;
    for (const auto& op : block.operations) {
        Step step;
        step.op = &op;
        if (op.type == "const") {
            auto it = op.attributes.find("val");
            if (it == op.attributes.end()) invalid(op, "a constant without a value");
            if (op.results.size() != 1) invalid(op, "a constant has one result");
            const int slot = newSlot();
            constants_[slot] = literalTensor(it->second, op, slot);
            // Checked after each constant, so loading stops at the first one that passes the
            // limit.
            if (constantBytes_ > MLModelBackend::bundleByteBudget)
                invalid(op, "the constants need more than the 2048 MiB a model may use");
            names[op.results[0].name] = slot;
            continue;
        }
        bool allConstant = true;
        for (const auto& [name, argument] : op.inputs) {
            std::vector<int> slots;
            for (const auto& item : argument.items) {
                if (item.literal) {
                    const int slot = newSlot();
                    constants_[slot] = literalTensor(*item.literal, op, slot);
                    slots.push_back(slot);
                    continue;
                }
                auto it = names.find(item.variable);
                if (it == names.end()) invalid(op, "unknown variable \"" + item.variable + "\"");
                // A blob still pending has no storage yet but counts as known. Inputs, states and
                // results of ordinary steps have neither, and make the operation non-constant.
                const auto& known = constants_[it->second];
                if (!known.f && !known.i && !known.s && !pending_.contains(it->second))
                    allConstant = false;
                slots.push_back(it->second);
            }
            step.args.emplace_back(name, std::move(slots));
        }
        // Executor operations are handled by runStep itself. For the rest the kernel is looked up
        // now, so an unsupported operation fails at load even inside a branch that would never be
        // taken.
        if (!isExecutorOp(op.type)) {
            step.readsHalves = kernelReadsHalves(op.type);
            step.kernel = findKernel(op.type);
            if (!step.kernel)
                throw ProgramError(ProgramError::Kind::unsupported,
                                   "unsupported operation \"" + op.type + "\" at line " +
                                       std::to_string(op.line) + ", column " +
                                       std::to_string(op.column));
        }
        for (const auto& b : op.blocks) {
            auto scope = names;  // a block sees the enclosing names; its own stay inside
            step.blocks.push_back(compileBlock(b, scope));
        }
        // Results are named after the nested blocks are compiled, so a block cannot refer to the
        // results of its own operation.
        for (const auto& result : op.results) {
            const int slot = newSlot();
            names[result.name] = slot;
            step.results.push_back(slot);
        }
        if (op.type.starts_with("constexpr_")) {
            // Compressed weights: expanded once, here.
            if (!allConstant) invalid(op, "a compile-time operation of values known only later");
            try {
                for (const auto& [name, slots] : step.args)
                    for (int slot : slots) {
                        // Decoded for good: an fp16 blob's floats take two more bytes each.
                        auto pending = pending_.find(slot);
                        // The blob was counted at 2 bytes per element and becomes 4: 1000 elements
                        // go from 2000 to 4000 bytes. A slot that another constexpr operation has
                        // already loaded is no longer pending and is not counted again.
                        if (pending != pending_.end() && pending->second.blob.dtype == DType::fp16)
                            constantBytes_ += 2 * pending->second.count;
                        materialize(slot);
                    }
            } catch (const std::exception& e) {
                invalid(op, e.what());
            }
            // Copied after the arguments are materialized, otherwise the step would see constants
            // without values. The copy shares their buffers.
            std::vector<Tensor> env = constants_;
            try {
                runStep(step, env, {});
            } catch (const ProgramError&) {
                throw;
            } catch (const OpError& e) {
                // runStep has named the operation already.
                throw ProgramError(ProgramError::Kind::invalid, e.what());
            } catch (const std::exception& e) {
                invalid(op, e.what());
            }
            for (int slot : step.results) {
                constantBytes_ += storageBytes(env[slot]);
                // Stored as an ordinary constant, so another constexpr operation can take this
                // result as its argument.
                constants_[slot] = std::move(env[slot]);
            }
            if (constantBytes_ > MLModelBackend::bundleByteBudget)
                invalid(op, "the constants need more than the 2048 MiB a model may use");
            continue;
        }
        out.steps.push_back(std::move(step));
    }
    for (const auto& name : block.outputs) {
        auto it = names.find(name);
        if (it == names.end())
            throw ProgramError(ProgramError::Kind::invalid,
                               "a block returns the unknown variable \"" + name + "\"");
        out.outputs.push_back(it->second);
    }
    // Nested blocks were folded by their own call. Folding comes after the outputs are resolved
    // because it counts them as reads, and a value the block returns must not be folded away.
    foldAttentionTransposes(out);
    foldActivations(out);
    return out;
}

namespace {

// Reads of each slot by a block's steps (nested blocks included) and by its outputs.
template <class Block>
void countReads(const Block& block, std::map<int, int>& reads) {
    for (const auto& step : block.steps) {
        // A step that names the same slot in two arguments counts as two reads, which keeps the
        // folds from treating the value as having one use.
        for (const auto& [name, slots] : step.args)
            for (int slot : slots) ++reads[slot];
        for (const auto& inner : step.blocks) countReads(inner, reads);
    }
    for (int slot : block.outputs) ++reads[slot];
}

}  // namespace

// Removes head-swapping transposes around an attention step. The step then reads the transpose's
// input, or writes the transpose's result, and a flag in folded tells the kernel which sides it
// must swap itself.
void Executor::foldAttentionTransposes(CompiledBlock& block) const {
    // A transpose swapping axes -3 and -2 and nothing else, by a constant perm.
    auto swapsHeads = [&](const Step& step) {
        if (step.op->type != "transpose" || step.results.size() != 1) return false;
        const std::vector<int>* x = nullptr;
        const std::vector<int>* perm = nullptr;
        for (const auto& [name, slots] : step.args) {
            if (name == "x") x = &slots;
            if (name == "perm") perm = &slots;
        }
        if (!x || !perm || x->size() != 1 || perm->size() != 1) return false;
        const Tensor& p = constants_[perm->front()];
        // A perm that is computed, or still waiting in a blob, has no integers here and so
        // prevents the fold.
        if (!p.i) return false;
        const auto rank = static_cast<std::int64_t>(p.i->size());
        if (rank < 3) return false;
        // For rank 4 the wanted perm is 0, 2, 1, 3. Negative axes are shifted first, so 0, -2, -3,
        // -1 becomes the same list and matches.
        for (std::int64_t k = 0; k < rank; ++k) {
            const auto axis = (*p.i)[k] < 0 ? (*p.i)[k] + rank : (*p.i)[k];
            const auto want = k == rank - 3 ? rank - 2 : k == rank - 2 ? rank - 3 : k;
            if (axis != want) return false;
        }
        return true;
    };
    // Takes the first slot of x unchecked, so it is called only on a step that swapsHeads has
    // accepted.
    auto input = [](const Step& step) {
        for (const auto& [name, slots] : step.args)
            if (name == "x") return slots.front();
        return -1;
    };
    std::map<int, int> reads;
    countReads(block, reads);
    // Indices of the step that makes each slot and of the last step reading it directly. A read
    // inside a nested block raises the count but gives no reader, so such a value is not folded.
    std::map<int, std::size_t> producer, reader;
    for (std::size_t k = 0; k < block.steps.size(); ++k) {
        for (int slot : block.steps[k].results) producer[slot] = k;
        for (const auto& [name, slots] : block.steps[k].args)
            for (int slot : slots) reader[slot] = k;
    }
    std::vector<bool> dropped(block.steps.size(), false);
    for (std::size_t k = 0; k < block.steps.size(); ++k) {
        Step& step = block.steps[k];
        if (step.op->type != "scaled_dot_product_attention" || step.results.size() != 1) continue;
        for (auto& [name, slots] : step.args) {
            const unsigned flag = name == "query"   ? folded::query
                                  : name == "key"   ? folded::key
                                  : name == "value" ? folded::value
                                                    : 0;
            // The transposed value must have no other use. If query and key share one transpose it
            // is read twice, and both arguments are left alone.
            if (!flag || slots.size() != 1 || reads[slots.front()] != 1) continue;
            auto it = producer.find(slots.front());
            if (it == producer.end() || dropped[it->second] || !swapsHeads(block.steps[it->second]))
                continue;
            slots.front() = input(block.steps[it->second]);
            dropped[it->second] = true;
            step.folded |= flag;
        }
        const int result = step.results.front();
        auto next = reader.find(result);
        if (reads[result] == 1 && next != reader.end() && next->second > k &&
            !dropped[next->second]) {
            Step& after = block.steps[next->second];
            if (swapsHeads(after) && input(after) == result) {
                // The attention step writes to the slot of the transpose's result, so later
                // readers need no change. The declaration is taken over too, since the shape now
                // has to match the transpose's type.
                step.results.front() = after.results.front();
                step.foldedResult = &after.op->results.front();
                dropped[next->second] = true;
                step.folded |= folded::output;
            }
        }
    }
    // Dropped steps are removed only at the end because the maps above hold positions in the step
    // list.
    std::vector<Step> kept;
    for (std::size_t k = 0; k < block.steps.size(); ++k)
        if (!dropped[k]) kept.push_back(std::move(block.steps[k]));
    block.steps = std::move(kept);
}

// Merges a relu or leaky_relu into the step before it when that kernel can apply one itself and
// nothing else reads the value in between.
void Executor::foldActivations(CompiledBlock& block) const {
    std::map<int, int> reads;
    countReads(block, reads);
    std::map<int, std::size_t> reader;
    for (std::size_t k = 0; k < block.steps.size(); ++k)
        for (const auto& [name, slots] : block.steps[k].args)
            for (int slot : slots) reader[slot] = k;
    // The activation a step is, with a constant slope; none for other steps.
    auto activationOf = [&](const Step& step, int input) {
        FoldedActivation none;
        const bool relu = step.op->type == "relu", leaky = step.op->type == "leaky_relu";
        if ((!relu && !leaky) || step.results.size() != 1 || !step.blocks.empty()) return none;
        FoldedActivation a;
        a.kind = relu ? FoldedActivation::Kind::relu : FoldedActivation::Kind::leakyRelu;
        a.alpha = 0.01f;  // leaky_relu's slope when none is given
        bool readsInput = false;
        for (const auto& [name, slots] : step.args) {
            if (slots.size() != 1) return none;
            if (name == "x") {
                readsInput = slots.front() == input;
            } else if (name == "alpha" && leaky) {
                // The slope has to be a single float already loaded; one computed at run time or
                // still in a blob cannot be folded.
                const Tensor& alpha = constants_[slots.front()];
                if (!alpha.f || alpha.count() != 1) return none;
                a.alpha = alpha.fd()[0];
            } else {
                return none;
            }
        }
        return readsInput ? a : none;
    };
    std::vector<bool> dropped(block.steps.size(), false);
    for (std::size_t k = 0; k < block.steps.size(); ++k) {
        Step& step = block.steps[k];
        // Each step takes at most one activation: a relu followed by a leaky_relu folds the relu
        // only.
        if (dropped[k] || !kernelAppliesActivation(step.op->type) || step.results.size() != 1 ||
            step.activation.kind != FoldedActivation::Kind::none)
            continue;
        const int result = step.results.front();
        auto next = reader.find(result);
        // The sole reader must be a later step of this same block that has not been folded
        // already.
        if (reads[result] != 1 || next == reader.end() || next->second <= k ||
            dropped[next->second])
            continue;
        const Step& after = block.steps[next->second];
        const auto activation = activationOf(after, result);
        if (activation.kind == FoldedActivation::Kind::none) continue;
        step.activation = activation;
        step.results.front() = after.results.front();
        step.foldedResult = &after.op->results.front();
        dropped[next->second] = true;
    }
    std::vector<Step> kept;
    for (std::size_t k = 0; k < block.steps.size(); ++k)
        if (!dropped[k]) kept.push_back(std::move(block.steps[k]));
    block.steps = std::move(kept);
}

std::map<std::string, Tensor> Executor::run(const std::map<std::string, Tensor>& inputs,
                                            const StateAccess& states) const {
    std::map<std::string, Tensor> out;
    // The copied map shares the tensors' buffers, so the outputs stay valid after the run and
    // those buffers are kept out of the pool.
    run(inputs, states, [&](const std::map<std::string, Tensor>& outputs) { out = outputs; });
    return out;
}

void Executor::run(const std::map<std::string, Tensor>& inputs, const StateAccess& states,
                   const std::function<void(const std::map<std::string, Tensor>&)>& deliver) const {
    materializeAll();
    // One per core: as many as other work leaves free right now.
    ThreadBudget budget(threads_, threads_ <= 0);
    LiveBytes live(memoryBudget_);
    // One prediction at a time reuses the buffers (concurrent ones allocate their own).
    std::unique_lock poolLock(poolMutex_, std::try_to_lock);
    BufferPool::Scope scope(poolLock.owns_lock() ? &pool_ : nullptr);
    // Each run writes only to its own copy, so concurrent runs do not see each other's values. The
    // constants' buffers are shared, not duplicated.
    std::vector<Tensor> env = constants_;
    for (const auto& [name, slot] : inputSlots_) {
        auto it = inputs.find(name);
        // A missing input is an error, while names the function does not declare are ignored.
        if (it == inputs.end()) throw std::runtime_error("missing input \"" + name + "\"");
        env[slot] = it->second;
    }
    for (std::size_t k = 0; k < body_.steps.size(); ++k) {
        runStep(body_.steps[k], env, states);
        // Values no later step reads give their buffers to the ops after them.
        for (int slot : lastUses_[k]) {
            auto& t = env[slot];
            // Must come before the buffer is moved out, because the accounting finds the entry by
            // the buffer's address.
            live.drop(t);
            // A count of one means no other variable shares the buffer. An input's buffer is still
            // held by the caller's map and therefore never passes this test.
            if (poolLock.owns_lock() && t.f && t.f.use_count() == 1) pool_.give(std::move(t.f));
            t = Tensor();
        }
    }
    {
        // The inner scope destroys this map before the pool section below, so its references do
        // not count there. A callback that keeps a tensor still holds a reference, and its buffer
        // is not recycled.
        std::map<std::string, Tensor> out;
        for (std::size_t k = 0; k < body_.outputs.size(); ++k)
            out[function_.body.outputs[k]] = env[body_.outputs[k]];
        deliver(out);
    }
    if (poolLock.owns_lock()) {
        // Buffers held by nothing but this prediction's variables go back to the pool.
        std::map<const std::vector<float>*, long> seen;
        // Counts how many variables hold each buffer, for comparison with all its owners. Two
        // variables sharing a result give 2 and 2, so it is recycled; a constant gives 1 against
        // at least 2, because constants_ owns it too.
        for (const auto& t : env)
            if (t.f) ++seen[t.f.get()];
        std::map<const std::vector<float>*, bool> given;
        for (auto& t : env) {
            if (!t.f || given[t.f.get()]) continue;
            if (t.f.use_count() == seen[t.f.get()]) {
                given[t.f.get()] = true;
                // This extra reference keeps the buffer alive while the variables let go of it,
                // and leaves a single owner to hand to the pool.
                auto buffer = t.f;
                for (auto& other : env)
                    if (other.f == buffer) other.f.reset();
                pool_.give(std::move(buffer));
            }
        }
    }
}

void Executor::runBlock(const CompiledBlock& block, std::vector<Tensor>& env,
                        const StateAccess& states) const {
    // Values made in here are not released step by step; the release plan covers top-level steps
    // only and frees them after the enclosing one.
    for (const auto& step : block.steps) runStep(step, env, states);
}

// Runs one step against the environment: state and control-flow operations are carried out here,
// and anything else goes to its kernel. Declared types are enforced on the results in each case.
void Executor::runStep(const Step& step, std::vector<Tensor>& env,
                       const StateAccess& states) const {
    const Operation& op = *step.op;
    auto arg = [&](std::string_view name) -> const std::vector<int>* {
        for (const auto& [n, slots] : step.args)
            if (n == name) return &slots;
        return nullptr;
    };
    auto stateName = [&](std::string_view param) {
        const auto* slots = arg(param);
        if (!slots || slots->size() != 1 || !stateSlots_.contains(slots->front()))
            throw OpError("operation " + where(op) + " needs a state for \"" + std::string(param) +
                          "\"");
        // Expanding a constexpr operation passes an empty StateAccess, and a caller may too, so
        // the callback is tested before use.
        if (!states.read) throw OpError("operation " + where(op) + " runs without a state");
        return stateSlots_.at(slots->front());
    };
    auto setResults = [&](const std::vector<int>& from) {
        // A block's outputs are matched to the operation's results by position, so the counts must
        // agree.
        if (from.size() != step.results.size())
            throw OpError("operation " + where(op) + " has " + std::to_string(step.results.size()) +
                          " results, its block gives " + std::to_string(from.size()));
        for (std::size_t k = 0; k < from.size(); ++k) {
            Tensor t = env[from[k]];
            conform(t, op.results[k], op);
            assign(env, step.results[k], std::move(t));
        }
    };
    auto truth = [&](int slot) {
        const Tensor& t = env[slot];
        if (t.count() != 1) throw OpError("operation " + where(op) + " needs a single truth value");
        return t.at(0) != 0;
    };

    if (op.type == "read_state") {
        Tensor t = states.read(stateName("input"));
        conform(t, op.results.at(0), op);
        assign(env, step.results.at(0), std::move(t));
        return;
    }
    if (op.type == "write_state" || op.type == "coreml_update_state") {
        const auto name = stateName("state");
        const auto* value = arg("value");
        if (!value || value->size() != 1)
            throw OpError("operation " + where(op) + " needs a value to write");
        // The value is written as it stands; only the copy returned as a result is converted to
        // the declared type.
        states.write(name, env[value->front()]);
        if (!step.results.empty()) {
            Tensor t = env[value->front()];
            conform(t, op.results[0], op);
            assign(env, step.results[0], std::move(t));
        }
        return;
    }
    if (op.type == "cond") {
        const auto* pred = arg("pred");
        if (!pred || pred->size() != 1 || step.blocks.size() != 2)
            throw OpError("operation " + where(op) + " needs a predicate and two blocks");
        // The first block is the true branch. Only the chosen one runs, so state writes in the
        // other do not happen.
        const auto& block = step.blocks[truth(pred->front()) ? 0 : 1];
        runBlock(block, env, states);
        setResults(block.outputs);
        return;
    }
    if (op.type == "while_loop") {
        const auto* vars = arg("loop_vars");
        if (!vars || step.blocks.size() != 2)
            throw OpError("operation " + where(op) + " needs loop variables and two blocks");
        const auto& condBlock = step.blocks[0];
        const auto& body = step.blocks[1];
        if (condBlock.inputs.size() != vars->size() || body.inputs.size() != vars->size() ||
            body.outputs.size() != vars->size() || condBlock.outputs.size() != 1)
            throw OpError("operation " + where(op) + " has blocks that do not fit its variables");
        // Loop values are kept apart from the slots so that a body can permute them. With inputs a
        // and b and outputs b and a, copying slot to slot would overwrite a before it was read.
        std::vector<Tensor> current;
        for (int slot : *vars) current.push_back(env[slot]);
        for (std::int64_t iteration = 0;; ++iteration) {
            // Ends a loop whose condition never turns false.
            if (iteration >= maxLoopIterations)
                throw OpError("operation " + where(op) + " ran more than " +
                              std::to_string(maxLoopIterations) + " iterations");
            for (std::size_t k = 0; k < current.size(); ++k)
                assign(env, condBlock.inputs[k], current[k]);
            runBlock(condBlock, env, states);
            if (!truth(condBlock.outputs[0])) break;
            for (std::size_t k = 0; k < current.size(); ++k)
                assign(env, body.inputs[k], current[k]);
            runBlock(body, env, states);
            for (std::size_t k = 0; k < current.size(); ++k) current[k] = env[body.outputs[k]];
        }
        // setResults reads from slots, so the final values are placed in the body's input slots
        // first. If the condition is false at the start, these are the initial loop variables.
        std::vector<int> finalSlots;
        for (std::size_t k = 0; k < current.size(); ++k) {
            assign(env, body.inputs[k], current[k]);
            finalSlots.push_back(body.inputs[k]);
        }
        setResults(finalSlots);
        return;
    }

    OpContext context(op, threads_);
    context.folded = step.folded;
    context.activation = step.activation;
    context.cache = step.cache.get();
    context.results.resize(op.results.size());
    context.args.reserve(step.args.size());
    for (const auto& [name, slots] : step.args) {
        // Looks in constants_, not in the environment, so it tells values fixed for all runs from
        // those of this one. An argument made of several slots is reported as not constant even if
        // each of them is.
        const Tensor* known = slots.size() == 1 ? &constants_[slots.front()] : nullptr;
        context.constantArgs.push_back(known && (known->f || known->i || known->h || known->s));
    }
    // fp16 weights as floats for this op alone, for kernels that do not read halves.
    std::deque<Tensor> converted;
    try {
        for (const auto& [name, slots] : step.args) {
            std::vector<const Tensor*> tensors;
            tensors.reserve(slots.size());
            for (int slot : slots) {
                if (env[slot].h && !step.readsHalves) {
                    tensors.push_back(&converted.emplace_back(env[slot].asFloats(env[slot].dtype)));
                    continue;
                }
                // Arguments are passed by address. That holds because the kernel writes to
                // context.results, and the environment is changed only after it returns.
                tensors.push_back(&env[slot]);
            }
            context.args.emplace_back(name, std::move(tensors));
        }
        step.kernel(context);
    } catch (const OpError& e) {
        throw OpError("operation " + where(op) + ": " + e.what());
    } catch (const std::logic_error& e) {
        // Sizes past the budget, strings where numbers belong, parameters too short.
        throw OpError("operation " + where(op) + ": " + e.what());
    } catch (const std::bad_alloc&) {
        throw OpError("operation " + where(op) + ": out of memory");
    }
    for (std::size_t k = 0; k < step.results.size(); ++k) {
        auto& t = context.results[k];
        // Each result needs floats, integers or strings; a tensor holding only halves counts as
        // not set.
        if (!t.f && !t.i && !t.s)
            throw OpError("operation " + where(op) + " set no result " + std::to_string(k));
        // After a fold the first result belongs to the step that was folded in, so it is checked
        // against that step's declaration. Folding requires a single result, so the others never
        // need this.
        conform(t, k == 0 && step.foldedResult ? *step.foldedResult : op.results[k], op);
        try {
            assign(env, step.results[k], std::move(t));
        } catch (const OpError& e) {
            // The budget error from hold does not know which operation it concerns, so the name is
            // added here.
            throw OpError("operation " + where(op) + ": " + e.what());
        }
    }
}

}  // namespace velto::platform::ml::mil
