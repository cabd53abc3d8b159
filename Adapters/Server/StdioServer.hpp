#pragma once

#include "Adapters/Concurrency/BackgroundGate.hpp"
#include "Adapters/Server/EngineSession.hpp"
#include "Core/Protocol/Engine.hpp"

#include <chrono>

namespace korvel {

// Reads JSON-RPC lines from a descriptor on the calling thread and feeds the
// session until the serving ends: at end of input, on a signal that asks the
// process to end, or when a direct answer can't be written. Every ending
// leaves the same way: running jobs are cancelled (their partial outputs go
// with them) and waited for up to the grace.
class StdioServer {
public:
    static constexpr std::chrono::milliseconds shutdownGrace{5000};
    static constexpr size_t readBufferSize = 65536;

    struct Ending {
        enum class Cause { endOfInput, signal, failure };
        Cause cause = Cause::endOfInput;
        int signal = 0;      // the signal's number, for Cause::signal
        bool settled = true; // every job ended within the grace
    };

    // `signals` is a signalfd for the signals that end the process (the
    // process entry blocks them and makes it), or -1.
    StdioServer(Engine engine, int input, int output, BackgroundGate& gate, int signals = -1);
    ~StdioServer();
    StdioServer(const StdioServer&) = delete;
    StdioServer& operator=(const StdioServer&) = delete;

    // Serves until an ending, shuts down, and says which ending it was.
    Ending run();

private:
    int input_;
    int signals_;
    // Readable once the serving ends, however it ends: an answer still
    // waiting for a reader that stopped reading gives up then.
    int abandon_;
    int ownOutput_;
    EngineSession session_;
};

} // namespace korvel
