#include "Adapters/Render/Outputs/ImageFiles.hpp"

#include "Adapters/Files/FileName.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Media/Vips.hpp"
#include "Adapters/Files/TempOutput.hpp"
#include "Adapters/Files/WholeFile.hpp"
#include "Core/Shortage.hpp"
#include "korvel-engine/Jobs.hpp"

#include <vips/vips8>

#include <algorithm>
#include <memory>
#include <span>
#include <string_view>

namespace korvel::ImageFiles {

namespace {

enum class FileType { jpeg, png, heic };

std::optional<FileType> typeOf(const std::filesystem::path& location) {
    const std::string ext = extensionOf(location);
    if (ext == "jpg" || ext == "jpeg") return FileType::jpeg;
    if (ext == "png") return FileType::png;
    if (ext == "heic") return FileType::heic;
    return std::nullopt;
}

// Lossy formats are written at quality 0.9.
constexpr int quality = 90;

struct BlobRelease {
    void operator()(VipsBlob* blob) const { vips_area_unref(reinterpret_cast<VipsArea*>(blob)); }
};
using Blob = std::unique_ptr<VipsBlob, BlobRelease>;

// The file's bytes, coded in memory: libvips's file writers let a write that
// failed half way pass unseen, and lose its errno, so the engine writes them.
Blob coded(const Picture& picture, FileType type) {
    vips::VImage image = vips::VImage::new_from_memory(const_cast<uint8_t*>(picture.pixels.data()), picture.pixels.size(),
                                                       static_cast<int>(picture.width), static_cast<int>(picture.height),
                                                       picture.bands, VIPS_FORMAT_UCHAR);
    image = image.copy(vips::VImage::option()->set(
        "interpretation", picture.bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
    switch (type) {
    case FileType::jpeg:
        // JPEG has no alpha.
        if (picture.bands == 2 || picture.bands == 4) image = image.extract_band(0, vips::VImage::option()->set("n", picture.bands - 1));
        return Blob(image.jpegsave_buffer(vips::VImage::option()->set("Q", quality)));
    case FileType::png: return Blob(image.pngsave_buffer());
    case FileType::heic:
        if (picture.bands <= 2) image = image.colourspace(VIPS_INTERPRETATION_sRGB);
        return Blob(image.heifsave_buffer(vips::VImage::option()
                                              ->set("Q", quality)
                                              ->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC)));
    }
    return nullptr;
}

} // namespace

void write(const Picture& picture, const std::filesystem::path& location,
           const std::optional<std::filesystem::path>& journal) {
    const std::string name = nameOf(location);
    auto type = typeOf(location);
    if (!type) throw EngineFailure::invalidParams("outPath must end in .jpg, .png or .heic, got " + name + ".");
    Vips::start();
    Blob bytes;
    try {
        bytes = coded(picture, *type);
    } catch (const vips::VError& e) {
        Vips::throwIfThreadRefused();
        vips_error_clear();
        // Coding in memory fails for want of memory, which libvips says only
        // in words: the place the file goes to is not to blame.
        if (std::string_view(e.what()).find("out of memory") != std::string_view::npos)
            throw Shortage::failure(Shortage::Kind::memory);
    }
    size_t length = 0;
    const void* data = bytes ? vips_blob_get(bytes.get(), &length) : nullptr;
    if (!data) throw MediaFailure::writing(nullptr, name, location);
    TempOutput output(location, journal);
    try {
        WholeFile::write(output.path(), std::span(static_cast<const uint8_t*>(data), length));
    } catch (...) {
        auto error = std::current_exception();
        output.discard();
        throw MediaFailure::writing(error, name, location);
    }
    // Cancelled before the rename, nothing is left; after it, the picture is the answer.
    Task::checkCancellation();
    output.commit();
}

} // namespace korvel::ImageFiles
