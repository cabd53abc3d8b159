/*
 * Wraps a BGRA video frame in an OpenCV matrix without copying. For orientation codes 2 to 8 it
 * writes a turned or mirrored copy through Orientation::turn, reading from the frame's own stride
 * and writing to the new image's step.
 */
#include "Adapters/Vision/UprightImage.hpp"

#include "Core/Picture/Orientation.hpp"

namespace korvel {

cv::Mat uprightImage(const VideoFrame& frame, int orientation) {
    const int w = static_cast<int>(frame.width), h = static_cast<int>(frame.height);
    cv::Mat stored(h, w, CV_8UC4, const_cast<uint8_t*>(frame.bgra), static_cast<size_t>(frame.bytesPerRow));
    if (orientation < 2 || orientation > 8) return stored;
    const bool swapped = Orientation::swapsSides(orientation);
    // Codes that swap sides exchange rows and columns, so a 1920 by 1080 frame becomes an image
    // 1080 wide and 1920 tall.
    cv::Mat out(swapped ? w : h, swapped ? h : w, CV_8UC4);
    const Orientation::Pixels<const uint8_t> from{frame.bgra, static_cast<ptrdiff_t>(frame.bytesPerRow), 4, 0, 0, w, h};
    const Orientation::Pixels<uint8_t> to{out.data, static_cast<ptrdiff_t>(out.step), 4, 0, 0, out.cols, out.rows};
    Orientation::turn(orientation, w, h, from, to, {0, 0, out.cols, out.rows});
    return out;
}

} // namespace korvel
