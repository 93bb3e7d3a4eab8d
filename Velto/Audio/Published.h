#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/Subscription.h"

namespace velto {

// An observable property of a main-thread object: observers get the current value when they
// subscribe and every later value, on the thread that sets it (the main thread). An observer may
// end its own or another subscription while it is being called.
template <class T>
class Published {
public:
    using Observer = std::function<void(const T&)>;

    explicit Published(T initial = T{}) : value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return value_; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

    void set(T value) {
        value_ = std::move(value);
        std::vector<std::uint64_t> ids;
        ids.reserve(observers_->size());
        for (auto& [id, fn] : *observers_) ids.push_back(id);
        for (auto id : ids) {
            auto it = observers_->find(id);
            if (it == observers_->end()) continue;
            auto fn = it->second;  // keeps the observer alive while it runs
            (*fn)(value_);
        }
    }

    rt::Subscription observe(Observer observer) {
        auto id = nextId_++;
        auto fn = std::make_shared<Observer>(std::move(observer));
        (*observers_)[id] = fn;
        (*fn)(value_);
        std::weak_ptr<Map> weak = observers_;
        return rt::Subscription([weak, id] {
            if (auto map = weak.lock()) map->erase(id);
        });
    }

    std::size_t observerCount() const { return observers_->size(); }

private:
    using Map = std::map<std::uint64_t, std::shared_ptr<Observer>>;
    T value_;
    std::shared_ptr<Map> observers_ = std::make_shared<Map>();
    std::uint64_t nextId_ = 1;
};

}  // namespace velto
