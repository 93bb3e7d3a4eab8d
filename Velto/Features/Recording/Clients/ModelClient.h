#pragma once

// The model client lives with the transcription services.
#include "Velto/Services/Transcription/ModelClient.h"
