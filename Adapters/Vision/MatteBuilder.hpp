#pragma once

#include "Core/Analysis/MatteQualityMeter.hpp"
#include "korvel-engine/Jobs.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

class SourceLibrary;

// Cuts the person out of a video: a mask movie (HEVC, the mask in the luma
// plane) written at the output path, with the matte's quality.
class MatteBuilder {
public:
    enum class Method { hybrid, foreground };

    struct Built {
        int64_t width = 0;
        int64_t height = 0;
        int64_t frameCount = 0;
        int64_t durationUs = 0;
        MatteQualityValues quality;
        // SHA-256 of the movie's bytes as written, so a record kept with it
        // can tell the movie from one truncated or replaced later.
        std::string movieSha256;
        bool operator==(const Built&) const = default;
    };

    static std::optional<Method> methodNamed(std::string_view name);
    static std::string_view name(Method method);

    // Called with what was built once the movie is written, before it
    // lands: a record that must go with the movie is written there, and a
    // failure to write it leaves the old movie in place.
    using BeforeLanding = std::function<void(const Built&)>;

    // Under the analysis gates. The movie reaches `outPath` only whole.
    Built build(const std::filesystem::path& source, SourceLibrary& library, Method method, int64_t longEdge,
                const std::filesystem::path& outPath, const std::optional<std::filesystem::path>& journal,
                const JobContext& job, const BeforeLanding& beforeLanding = {}) const;
};

} // namespace korvel
