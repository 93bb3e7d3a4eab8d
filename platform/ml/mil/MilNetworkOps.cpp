// Convolutions, normalisations, pooling, recurrent layers and attention.
#include <cmath>

#include "platform/ml/mil/MilOpsCommon.h"

namespace velto::platform::ml::mil::detail {

void addNetworkKernels(KernelTable&) {}

}  // namespace velto::platform::ml::mil::detail
