#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "platform/ml/MLMultiArray.h"

namespace velto::platform::ml {

class MLModel;

// The state buffers of a stateful model (for example a key-value cache), made by the model with
// makeState() and passed to each prediction that continues the same sequence. One state serves
// one sequence of predictions at a time.
class MLState {
public:
    std::set<std::string> stateNames() const;
    // The buffer under `name`; throws MLModelError (featureMissing) when there is none.
    std::shared_ptr<MLMultiArray> multiArray(const std::string& name) const;

    template <class F>
    decltype(auto) withMultiArray(const std::string& name, F&& body) const {
        return std::forward<F>(body)(*multiArray(name));
    }

private:
    friend class MLModel;
    const void* owner_ = nullptr;
    std::map<std::string, std::shared_ptr<MLMultiArray>> buffers_;
};

}  // namespace velto::platform::ml
