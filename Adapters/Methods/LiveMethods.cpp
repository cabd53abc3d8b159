/*
 * Builds render.live, which opens a live composition, answers with its size and timing, and leaves
 * the composition on the shelf under the id that the answer carries.
 */
#include "Adapters/Methods/LiveMethods.hpp"

#include "Core/Wire/LiveMethodTypes.hpp"

namespace korvel::LiveMethods {

MethodTable table(std::shared_ptr<const LivePreviewService> previews,
                  std::shared_ptr<OnceShelf<LiveComposition>> videos) {
    MethodTable methods;
    methods["render.live"] = [previews, videos](const JSONValue& params, const JobContext&) {
        LiveComposition live = previews->open(decoded<LiveParams>(params));
        // The id starts empty; it is filled only after put has moved the composition in, so the
        // other fields are read before the move.
        LiveResult result{"", live.durationUs, live.frameCount, live.width, live.height, live.structure};
        result.id = videos->put(std::move(live));
        return encoding(result);
    };
    return methods;
}

} // namespace korvel::LiveMethods
