#include "Adapters/Files/SystemError.hpp"

#include "Adapters/Files/MediaFailure.hpp"

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

namespace korvel {

SystemError SystemError::posix(int error, std::string_view doing) {
    // Whatever catches it, and however it words it, the request names the shortage.
    MediaFailure::noteShortage(error);
    SystemError e(std::string(posixDomain), error, std::string(doing) + ": " + std::strerror(error));
    e.doing = doing;
    return e;
}

SystemError SystemError::ffmpeg(int status, std::string_view doing) {
    // FFmpeg reports system failures as negated errno values.
    if (status < 0 && -status < 4096) return posix(-status, doing);
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(status, text, sizeof text);
    SystemError e(std::string(ffmpegDomain), status, std::string(doing) + ": " + text);
    e.doing = doing;
    return e;
}

} // namespace korvel
