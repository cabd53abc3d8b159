#include "Adapters/Methods/LiveMethods.hpp"

#include "Core/Wire/LiveMethodTypes.hpp"

namespace korvel::LiveMethods {

MethodTable table(std::shared_ptr<const LivePreviewService> previews,
                  std::shared_ptr<OnceShelf<LiveComposition>> videos) {
    MethodTable methods;
    methods["render.live"] = [previews, videos](const JSONValue& params, const JobContext&) {
        auto asked = decoded<LiveParams>(params);
        asked.plan.check();
        LiveComposition live = previews->open(std::move(asked));
        LiveResult result{"", live.durationUs, live.frameCount, live.width, live.height, live.structure};
        result.id = videos->put(std::move(live));
        return encoding(result);
    };
    return methods;
}

} // namespace korvel::LiveMethods
