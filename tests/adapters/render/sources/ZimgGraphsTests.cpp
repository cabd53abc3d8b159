#include "Adapters/Render/Sources/ZimgGraphs.hpp"

#include "Adapters/Files/SystemError.hpp"

#include <gtest/gtest.h>

using namespace korvel;

// A conversion zimg refuses is named by zimg's own code and words, after
// what was asked of it.
TEST(ZimgGraphs, ARefusedConversionIsZimgsSystemError) {
    zimg_image_format src, dst;
    zimg_image_format_default(&src, ZIMG_API_VERSION);
    zimg_image_format_default(&dst, ZIMG_API_VERSION);
    src.color_family = dst.color_family = ZIMG_COLOR_GREY;
    src.pixel_type = ZIMG_PIXEL_BYTE;
    dst.pixel_type = ZIMG_PIXEL_FLOAT;
    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    try {
        ZimgGraphs::forThread(src, dst, params); // no size: zimg builds nothing
        FAIL() << "a conversion of no pixels was built";
    } catch (const SystemError& e) {
        EXPECT_EQ(e.domain, "zimg");
        EXPECT_EQ(e.code, ZIMG_ERROR_INVALID_IMAGE_SIZE);
        EXPECT_STREQ(e.what(), "build a picture conversion: image dimensions must be non-zero");
    }
}
