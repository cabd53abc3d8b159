#include "Adapters/Vision/AnalysisGates.hpp"

#include "Adapters/Concurrency/BackgroundGate.hpp"
#include "Adapters/Concurrency/RenderGates.hpp"
#include "Adapters/Concurrency/FrameMemory.hpp"
#include "Core/Shortage.hpp"

#include <opencv2/core.hpp>

namespace korvel::AnalysisGates {

AsyncGate& video() {
    static AsyncGate gate(2);
    return gate;
}

AsyncGate& ahead() {
    static AsyncGate gate(1);
    return gate;
}

AsyncGate& renders() { return RenderGates::renders(); }

detail::Held::Held(bool asked) : foreground(asked || RaisedScope::runsForeground()) {
    // Decoders' pictures and the passes' frames in mapped blocks, as a
    // render's: heap pages given back after each pass are faulted in again
    // by the next, 4 KiB at a time.
    FrameMemory::keep();
    // A background run that a foreground request joined while it queued
    // takes the foreground road: the one background slot may be held by a
    // run that waits for that very foreground request to end.
    if (!foreground && !ahead().acquire([] { return RaisedScope::runsForeground(); })) foreground = true;
    if (foreground) {
        renders().narrow(1);
        try {
            video().acquire();
        } catch (...) {
            renders().widen();
            throw;
        }
    }
}

detail::Held::~Held() {
    if (foreground) {
        video().release();
        renders().widen();
    } else {
        ahead().release();
    }
}

void detail::rethrowNamed(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const cv::Exception& e) {
        // Its words name its own source file and the bytes it wanted.
        if (e.code == cv::Error::StsNoMem) throw Shortage::failure(Shortage::Kind::memory);
        throw;
    }
}

} // namespace korvel::AnalysisGates
