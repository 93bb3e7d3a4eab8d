#pragma once

#include <string_view>

#include "VeltoCore/DesignSystem/DesignColor.h"

// The eleven brand colours, each a light and a dark sRGB value fused into one dynamic colour.
// Tokens are created once on first read (thread-safe) and shared.
namespace velto::core::VeltoBrandPalette {

// Parses "#84a98c", "84A98C", "  FF84A98C "...: non-alphanumerics are trimmed from both ends, the
// rest is scanned as hex up to the first non-hex character, and bits 0-23 give blue, green and
// red. Never fails: text without hex digits gives opaque black.
Rgba color(std::string_view hex);
DynamicColor dynamicColor(Rgba light, Rgba dark);
// The per-draw choice: the dark colour when the appearance best matches a dark appearance.
Rgba resolve(Appearance appearance, Rgba light, Rgba dark);

const DynamicColor& sage();
const DynamicColor& deepSage();
const DynamicColor& lightSage();
const DynamicColor& coral();
const DynamicColor& terracotta();
const DynamicColor& sky();
const DynamicColor& lightSky();
const DynamicColor& deepSky();
const DynamicColor& success();
const DynamicColor& warning();
const DynamicColor& error();

}  // namespace velto::core::VeltoBrandPalette
