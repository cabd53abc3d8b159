/*
 * Wraps a correction's name-to-amount map and derives its stages, refusal sentence and picture
 * need once at construction, so check() and appendSteps() only replay stored results.
 */
#include "Core/Plan/ColorAdjustments.hpp"

#include "Core/Plan/ColorCorrection.hpp"
#include "korvel-engine/Jobs.hpp"

namespace korvel {

// given_ is declared first in the class, so the later members read the moved-into map and not the
// emptied parameter.
ColorAdjustments::ColorAdjustments(std::map<std::string, double> given)
    : given_(std::move(given)), stages_(ColorCorrection::stages(given_)), refusal_(ColorCorrection::refusal(given_)),
      readsPicture_(ColorCorrection::readsPicture(given_)) {}

void ColorAdjustments::check() const {
    if (refusal_) throw EngineFailure::invalidParams(*refusal_);
}

void ColorAdjustments::appendSteps(PixelChain& chain, const StepPicture& picture) const {
    for (const auto& stage : stages_)
        if (auto step = stage.make(picture)) chain.add(std::move(step));
}

} // namespace korvel
