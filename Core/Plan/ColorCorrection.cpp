/*
 * Builds the vocabulary of a correction step from the descriptors of CorrectionSteps::inOrder(),
 * then turns a client's map of names to amounts into a refusal, filter calls and stage values.
 * Plain names match amount slots directly; dotted names are split by FilterKey::parse and grouped
 * per filter by filterCalls(). stages() walks the descriptors in their fixed order, pairing each
 * filter stage with its call and each amount stage with its slots, so the order of the client's
 * map never decides the order of the steps. The lookup tables are built once, in function-local
 * statics, and only read afterwards.
 */
#include "Core/Plan/ColorCorrection.hpp"

#include "Core/ClientText.hpp"
#include "Core/Picture/PixelSteps/CorrectionSteps.hpp"
#include "Core/Picture/PixelSteps/GainsStep.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace korvel::ColorCorrection {

using CorrectionSteps::StepForm;

const std::set<std::string>& plainAmounts() {
    // Built on the first call; a name shared by two amount stages is kept once.
    static const std::set<std::string> names = [] {
        std::set<std::string> all;
        for (const auto& stage : CorrectionSteps::inOrder())
            if (stage.form == StepForm::amounts)
                for (const AmountSlot& amount : stage.step->amounts.amounts) all.emplace(amount.name);
        return all;
    }();
    return names;
}

const std::vector<std::string>& allowedFilters() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const auto& stage : CorrectionSteps::inOrder())
            if (stage.form == StepForm::filter) all.emplace_back(stage.step->filter.name);
        return all;
    }();
    return names;
}

// Every stage that is not an amounts stage is treated as a filter here, and each gets the shared
// imageInput key besides its own inputs. An unknown filter gets the empty set, so counts on it are
// zero.
const std::set<std::string>& inputKeys(const std::string& filter) {
    static const std::map<std::string, std::set<std::string>> keys = [] {
        std::map<std::string, std::set<std::string>> all;
        for (const auto& stage : CorrectionSteps::inOrder()) {
            if (stage.form == StepForm::amounts) continue;
            auto& mine = all[std::string(stage.step->filter.name)];
            mine.emplace(imageInput);
            for (const FilterSlot& input : stage.step->filter.inputs) mine.emplace(input.name);
        }
        return all;
    }();
    static const std::set<std::string> none;
    auto found = keys.find(filter);
    return found == keys.end() ? none : found->second;
}

std::optional<FilterKey> FilterKey::parse(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // The `<=` lets the text after the last dot be taken. Empty pieces, from consecutive dots or a
    // dot at either end, are dropped: "a..b." yields {"a", "b"}, the same as "a.b".
    while (start <= text.size()) {
        size_t dot = text.find('.', start);
        if (dot == std::string::npos) dot = text.size();
        if (dot > start) pieces.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
    // Two pieces give filter and input; a third adds an integer component, so "f.center.1" has
    // component 1.
    if (pieces.size() < 2 || pieces.size() > 3) return std::nullopt;
    const auto& filters = allowedFilters();
    if (std::find(filters.begin(), filters.end(), pieces[0]) == filters.end()) return std::nullopt;
    FilterKey key{pieces[0], pieces[1], std::nullopt};
    if (pieces.size() == 3) {
        std::string_view digits = pieces[2];
        bool negative = false;
        // The sign is removed by hand because from_chars into an unsigned value takes neither
        // sign; the all_of test then refuses anything but digits, spaces included.
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
            negative = digits[0] == '-';
            digits.remove_prefix(1);
        }
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        uint64_t magnitude = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        // A negative value may be one larger than INT64_MAX, so "-9223372036854775808" passes
        // while the same digits without a sign are refused.
        if (magnitude > static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return std::nullopt;
        // Negated in uint64_t so that the magnitude 2^63 wraps to INT64_MIN rather than
        // overflowing a signed negation.
        key.component = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    }
    return key;
}

// The map iterates in key order, so the unknown name reported is the smallest one. Afterwards the
// gain names of GainsStep are counted: some but not all of them refuses the correction, none or
// all of them passes.
std::optional<std::string> refusal(const std::map<std::string, double>& adjustments) {
    for (const auto& [name, value] : adjustments) {
        if (plainAmounts().count(name)) continue;
        auto key = FilterKey::parse(name);
        // A parsed key passes when its input belongs to its filter; the component is not checked
        // here.
        if (key && inputKeys(key->filter).count(key->input)) continue;
        return "The color adjustment " + ClientText::quoted(name) + " does not exist.";
    }
    size_t gains = 0;
    for (const AmountSlot& gain : GainsStep::amounts) gains += adjustments.count(std::string(gain.name));
    if (gains > 0 && gains < std::size(GainsStep::amounts)) return "A white balance needs a gain for red, green and blue.";
    return std::nullopt;
}

// Names that do not parse, plain amounts included, are dropped. Calls come out in allowedFilters()
// order, one per filter with any entry, and inputs are grouped by name.
std::vector<FilterCall> filterCalls(const std::map<std::string, double>& adjustments) {
    struct Entry {
        FilterKey key;
        double value;
    };
    std::vector<Entry> entries;
    for (const auto& [name, value] : adjustments) {
        if (auto key = FilterKey::parse(name)) entries.push_back({*key, value});
    }
    std::vector<FilterCall> calls;
    for (const auto& filter : allowedFilters()) {
        std::vector<Entry> mine;
        for (const auto& e : entries)
            if (e.key.filter == filter) mine.push_back(e);
        if (mine.empty()) continue;
        FilterCall call{filter, {}};
        std::map<std::string, std::vector<Entry>> byInput;
        for (const auto& e : mine) byInput[e.key.input].push_back(e);
        for (auto& [input, list] : byInput) {
            FilterInput in;
            // Example: {"f.c": 2} gives the scalar [2]; {"f.c.1": 5, "f.c.0": 4} gives the list
            // [4, 5].
            if (list.size() == 1 && !list[0].key.component) {
                in.scalar = true;
                in.values = {list[0].value};
            } else {
                // A missing component ranks as 0, and stable_sort keeps ties in key order, so
                // "f.c" and "f.c.0" both rank 0. Components are only ranked: 0 and 7 still give
                // exactly two values.
                std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
                    return a.key.component.value_or(0) < b.key.component.value_or(0);
                });
                for (const auto& e : list) in.values.push_back(e.value);
            }
            call.inputs[input] = in;
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

namespace {
// The first filter stage with that name, or null.
const StepDescriptor::Filter* filterNamed(std::string_view name) {
    for (const auto& stage : CorrectionSteps::inOrder())
        if (stage.form == StepForm::filter && stage.step->filter.name == name) return &stage.step->filter;
    return nullptr;
}

// Every input of a filter, given or fallen back; nothing when one is given in
// another shape than its own or the image input is set (the filter is then skipped).
std::optional<std::vector<std::array<double, 2>>> inputValues(const FilterCall& call,
                                                              const StepDescriptor::Filter& filter) {
    // Setting the image input by key skips the whole filter.
    if (call.inputs.count(std::string(imageInput))) return std::nullopt;
    std::vector<std::array<double, 2>> values;
    for (const FilterSlot& slot : filter.inputs) {
        auto found = call.inputs.find(std::string(slot.name));
        if (found == call.inputs.end()) {
            values.push_back(slot.fallback);
            continue;
        }
        const FilterInput& given = found->second;
        const size_t components = slot.point ? 2 : 1;
        // A point slot needs a list of exactly two, a plain slot a single scalar; so a plain slot
        // given as "f.c.0" alone, or a point given as "f.c": 1, drops the filter.
        if (given.scalar == slot.point || given.values.size() != components) return std::nullopt;
        // Plain slots store 0 as their unused second value.
        values.push_back({given.values[0], slot.point ? given.values[1] : 0});
    }
    return values;
}

// Nothing when a required amount is missing or when no amount of the stage is given, so an
// untouched stage makes no step; optional amounts left out take their fallback.
std::optional<std::vector<double>> amountValues(const std::map<std::string, double>& adjustments,
                                                const StepDescriptor::Amounts& form) {
    std::vector<double> values;
    bool anyGiven = false;
    for (const AmountSlot& slot : form.amounts) {
        auto found = adjustments.find(std::string(slot.name));
        if (found == adjustments.end() && slot.required) return std::nullopt;
        anyGiven = anyGiven || found != adjustments.end();
        values.push_back(found == adjustments.end() ? slot.fallback : found->second);
    }
    if (!anyGiven) return std::nullopt;
    return values;
}
} // namespace

// Walks descriptor order, not call order, so the stages keep the pipeline's fixed order. A filter
// whose inputs do not fit is left out here without error; refusal() is what rejects unknown names.
std::vector<CorrectionSteps::StageValues> stages(const std::map<std::string, double>& adjustments) {
    const std::vector<FilterCall> calls = filterCalls(adjustments);
    std::vector<CorrectionSteps::StageValues> made;
    for (const auto& stage : CorrectionSteps::inOrder()) {
        if (stage.form == StepForm::filter) {
            const auto& filter = stage.step->filter;
            // filterCalls() makes at most one call per filter name, so the first match is the only
            // one.
            auto call = std::find_if(calls.begin(), calls.end(), [&](const FilterCall& c) { return c.filter == filter.name; });
            if (call == calls.end()) continue;
            if (auto values = inputValues(*call, filter)) made.push_back({stage, std::move(*values), {}});
        } else if (auto values = amountValues(adjustments, stage.step->amounts)) {
            made.push_back({stage, {}, std::move(*values)});
        }
    }
    return made;
}

// True when some filter with a picture input has that input finite and above 0, given or by
// fallback: a fallback of 0 with no key given does not count, a given 0.5 does. A filter skipped
// by its image input, or whose picture input is given in the wrong shape, does not count.
bool readsPicture(const std::map<std::string, double>& adjustments) {
    for (const auto& call : filterCalls(adjustments)) {
        const auto* filter = filterNamed(call.filter);
        if (!filter || filter->pictureInput.empty() || call.inputs.count(std::string(imageInput))) continue;
        double value = 0;
        for (const FilterSlot& slot : filter->inputs)
            if (slot.name == filter->pictureInput) value = slot.fallback[0];
        if (auto given = call.inputs.find(std::string(filter->pictureInput)); given != call.inputs.end()) {
            if (!given->second.scalar || given->second.values.size() != 1) continue;
            value = given->second.values[0];
        }
        if (std::isfinite(value) && value > 0) return true;
    }
    return false;
}

} // namespace korvel::ColorCorrection
