#pragma once

// The transcription client lives with the transcription services.
#include "Velto/Services/Transcription/TranscriptionClient.h"
