#pragma once

// The window client belongs to the HUD windows.
#include "Velto/HUD/WindowClient.h"
