#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VeltoCore/AppDomain/SharedGateways.h"
#include "runtime/Uuid.h"

// Spy gateways for the shared-domain feature tests: each records its calls, in the order they
// were made, as readable lines ("signIn(a@b.c, secret)"), and answers from fields a test sets.
namespace velto::core::testing {

class CallLog {
public:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A fixed UUID whose last group is `n` ("00000000-0000-0000-0000-000000000007").
rt::Uuid uuid(int n);
// The UUID's text as the spies write it (upper case).
std::string idText(const rt::Uuid& id);

AuthGateway spyAuth(std::shared_ptr<CallLog> log);

struct HistoryAnswers {
    std::vector<HistoryItemData> load;
};
HistoryGateway spyHistory(std::shared_ptr<CallLog> log, std::shared_ptr<HistoryAnswers> answers);
ClipboardGateway spyClipboard(std::shared_ptr<CallLog> log);

struct ModesAnswers {
    std::vector<CustomModeData> sync;
    std::optional<CustomModeData> created;
};
ModesGateway spyModes(std::shared_ptr<CallLog> log, std::shared_ptr<ModesAnswers> answers);

// Each operation answers with the entry list stored under its name, or an empty list.
struct VocabularyAnswers {
    std::vector<VocabularyEntryData> load, sync, add, update, remove, clear;
};
VocabularyGateway spyVocabulary(std::shared_ptr<CallLog> log,
                                std::shared_ptr<VocabularyAnswers> answers);

RuntimeSessionGateway spyRuntime(std::shared_ptr<CallLog> log,
                                 std::shared_ptr<VeltoRuntimeSnapshot> snapshot);

}  // namespace velto::core::testing
