#pragma once

#include "Core/Protocol/Contract.hpp"

namespace korvel {

// Whether a render keeps an HLG source's range or brings it to standard range.
enum class DynamicRange { sdr, keepHdr };

template <> struct EnumNames<DynamicRange> {
    static constexpr std::string_view typeName = "DynamicRange";
    static constexpr std::array<std::string_view, 2> names{"sdr", "keep_hdr"};
};

} // namespace korvel
