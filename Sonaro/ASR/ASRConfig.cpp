#include "Sonaro/ASR/ASRConfig.h"

namespace sonaro {

const TdtConfig& TdtConfig::defaultConfig() {
    static const TdtConfig instance{};
    return instance;
}

const ASRConfig& ASRConfig::defaultConfig() {
    static const ASRConfig instance{16000, TdtConfig::defaultConfig(), true, 480000};
    return instance;
}

}  // namespace sonaro
