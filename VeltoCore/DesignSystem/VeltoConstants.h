#pragma once

// Package-wide defaults of the settings and the production build's URL scheme.
namespace velto::core::VeltoConstants {

inline constexpr double defaultAutoDismissDelay = 3.0;
inline constexpr double defaultModelCacheTimeout = 7200.0;
inline constexpr int defaultHistoryDays = 30;
inline constexpr int defaultMaxHistoryItems = 100;
inline constexpr const char* defaultLanguage = "en";
inline constexpr const char* defaultMode = "off";
inline constexpr const char* defaultShortcutMode = "Toggle";
inline constexpr const char* defaultWindowPosition = "Bottom Center";
inline constexpr const char* urlScheme = "velto";
inline constexpr const char* urlPrefix = "velto://";

}  // namespace velto::core::VeltoConstants
