#pragma once

#include "Velto/History/HistoryClient.h"
#include "Velto/Services/Auth/AuthClient.h"
#include "Velto/Services/Modes/CustomModeClient.h"
#include "Velto/Services/Modes/VocabularyClient.h"
#include "Velto/Services/Transcription/ModelClient.h"
#include "Velto/System/ClipboardClient.h"
#include "VeltoCore/AppDomain/SharedGateways.h"
#include "runtime/Dependencies.h"
#include "runtime/PreferenceStore.h"

namespace velto {

// The application's clients that the shared domain's gateways call. Each gateway keeps its own
// copy, taken when the global store is made.
struct GatewayClients {
    AuthClient auth;
    HistoryClient history;
    ModelClient model;
    CustomModeClient customModes;
    VocabularyClient vocabulary;
    ClipboardClient clipboard;
    // The standard user defaults; the current default store when null.
    std::shared_ptr<rt::PreferenceStore> defaults;

    static GatewayClients live();
};

core::AuthGateway makeAuthGateway(const GatewayClients& clients);
core::HistoryGateway makeHistoryGateway(const GatewayClients& clients);
core::ModesGateway makeModesGateway(const GatewayClients& clients);
core::VocabularyGateway makeVocabularyGateway(const GatewayClients& clients);
core::ModelCatalogGateway makeModelCatalogGateway(const GatewayClients& clients);
core::RuntimeSessionGateway makeRuntimeSessionGateway(const GatewayClients& clients);
core::ClipboardGateway makeClipboardGateway(const GatewayClients& clients);

// Sets the seven gateway keys to the application's implementations.
void installAppGateways(rt::DependencyValues& values, const GatewayClients& clients);

// A catalogue entry as the shared domain sees it.
core::VeltoCloudModelSummary cloudModelSummary(const client::Components::Schemas::ModelInfo& info);

}  // namespace velto
