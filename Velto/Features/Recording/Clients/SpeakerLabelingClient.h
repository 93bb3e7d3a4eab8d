#pragma once

// The speaker labelling client lives with the transcription services.
#include "Velto/Services/Transcription/SpeakerLabelingClient.h"
