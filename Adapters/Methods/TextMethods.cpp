#include "Adapters/Methods/TextMethods.hpp"

#include "Adapters/Text/TextMeasureService.hpp"
#include "Core/Wire/TextMethodTypes.hpp"

namespace korvel::TextMethods {

MethodTable table(TextCaches text) {
    MethodTable methods;
    // Text is sized from the canvas: a plan the renders refuse, its canvas
    // included, has no layout.
    methods["render.measureText"] = [text](const JSONValue& params, const JobContext&) {
        auto measured = decoded<TextMeasureParams>(params);
        measured.plan.check();
        return encoding(TextMeasureService::measure(measured, text));
    };
    methods["render.textLayout"] = [text](const JSONValue& params, const JobContext&) {
        auto laidOut = decoded<TextLayoutParams>(params);
        laidOut.plan.check();
        return encoding(TextMeasureService::layout(laidOut, text));
    };
    return methods;
}

} // namespace korvel::TextMethods
