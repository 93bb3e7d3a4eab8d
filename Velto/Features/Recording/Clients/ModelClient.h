#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "runtime/AsyncStream.h"

namespace velto {

// The download state of the on-device models.
struct ModelDownloadStateData {
    struct unknown {
        friend bool operator==(const unknown&, const unknown&) = default;
    };
    struct idle {
        friend bool operator==(const idle&, const idle&) = default;
    };
    struct downloading {
        std::optional<double> progress;
        friend bool operator==(const downloading&, const downloading&) = default;
    };
    struct ready {
        friend bool operator==(const ready&, const ready&) = default;
    };
    struct failed {
        std::string message;
        friend bool operator==(const failed&, const failed&) = default;
    };
    std::variant<unknown, idle, downloading, ready, failed> value;
    template <class C>
    bool is() const {
        return std::holds_alternative<C>(value);
    }
    friend bool operator==(const ModelDownloadStateData&, const ModelDownloadStateData&) = default;
};

// The on-device model downloads (`modelClient`), as far as the dictation feature uses them.
struct ModelClient {
    std::function<ModelDownloadStateData()> getDownloadState;
    std::function<void()> startDownload;
    std::function<void()> retryDownload;
    std::function<rt::AsyncStream<ModelDownloadStateData>()> observeDownloadState;

    static ModelClient previewValue() {
        return ModelClient{
            .getDownloadState =
                [] { return ModelDownloadStateData{ModelDownloadStateData::ready{}}; },
            .startDownload = [] {},
            .retryDownload = [] {},
            .observeDownloadState =
                [] { return rt::AsyncStream<ModelDownloadStateData>::finished(); },
        };
    }
    static ModelClient liveValue() { return previewValue(); }
    static ModelClient testValue() { return previewValue(); }
};

}  // namespace velto
