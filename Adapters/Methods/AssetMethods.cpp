/*
 * Builds asset.probe and asset.thumbnail over one ProbeService and one ThumbnailService, each
 * copied into its method's lambda.
 */
#include "Adapters/Methods/AssetMethods.hpp"

#include "Adapters/Files/FileTarget.hpp"
#include "Adapters/Files/TempOutput.hpp"
#include "Adapters/Assets/ProbeService.hpp"
#include "Adapters/Assets/ThumbnailService.hpp"
#include "Core/Wire/AssetMethodTypes.hpp"

namespace korvel::AssetMethods {

MethodTable table(std::shared_ptr<SourceLibrary> library, const std::filesystem::path& journal) {
    MethodTable methods;
    ProbeService probe(library);
    methods["asset.probe"] = [probe](const JSONValue& params, const JobContext&) {
        return encoding(probe.probe(decoded<ProbeParams>(params)));
    };
    ThumbnailService thumbnails(library, journal);
    methods["asset.thumbnail"] = [thumbnails](const JSONValue& params, const JobContext&) {
        auto thumbnail = decoded<ThumbnailParams>(params);
        const std::filesystem::path source(thumbnail.source.path);
        // The output is refused when it is a folder, then when it is the source itself; both
        // checks run before any thumbnail is made.
        TempOutput::refuseFolder(thumbnail.outPath);
        FileTarget::refuseOverwriting(thumbnail.outPath, std::span(&source, 1),
                                        "A thumbnail can't be written over its source.");
        return encoding(thumbnails.thumbnail(thumbnail));
    };
    return methods;
}

} // namespace korvel::AssetMethods
