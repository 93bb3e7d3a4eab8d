#pragma once

#include <array>
#include <string_view>

namespace sonaro {

// Fixed numbers and names of Kokoro synthesis.
struct KokoroConstants {
    static constexpr std::string_view defaultVoice = "af_heart";
    static constexpr int audioSampleRate = 24000;
    static constexpr int samplesPerFrame = 600;
    static constexpr int maxChunkTokens = 242;
    static constexpr std::string_view kokoroRepository = "Quorvi/kokoro-82m-coreml";
    static constexpr std::string_view modelsDirectoryName = "Models";
    static constexpr std::string_view bracketCharacters = "()[]{}";
    static constexpr std::array<std::string_view, 54> availableVoices = {
        "af_alloy",   "af_aoede",      "af_bella",   "af_heart",    "af_jessica", "af_kore",
        "af_nicole",  "af_nova",       "af_river",   "af_sarah",    "af_sky",     "am_adam",
        "am_echo",    "am_eric",       "am_fenrir",  "am_liam",     "am_michael", "am_onyx",
        "am_puck",    "am_santa",      "bf_alice",   "bf_emma",     "bf_isabella", "bf_lily",
        "bm_daniel",  "bm_fable",      "bm_george",  "bm_lewis",    "ef_dora",    "em_alex",
        "em_santa",   "ff_siwis",      "hf_alpha",   "hf_beta",     "hm_omega",   "hm_psi",
        "if_sara",    "im_nicola",     "jf_alpha",   "jf_gongitsune", "jf_nezumi", "jf_tebukuro",
        "jm_kumo",    "pf_dora",       "pm_alex",    "pm_santa",    "zf_xiaobei", "zf_xiaoni",
        "zf_xiaoxiao", "zf_xiaoyi",    "zm_yunjian", "zm_yunxi",    "zm_yunxia",  "zm_yunyang"};

    // A voice name a caller or the network may hand us: 1 to 64 of [A-Za-z0-9_]. Anything else
    // could name a path outside the voices folder.
    static bool isValidVoiceName(std::string_view name);
    // A resource file name of the repository folder: [A-Za-z0-9_] first, then [A-Za-z0-9_.-].
    static bool isValidResourceName(std::string_view name);
};

}  // namespace sonaro
