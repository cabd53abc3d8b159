/*
 * Checks the JSON-RPC 2.0 codec. RPC::decode sorts a line into a request, a notification or a
 * malformed message with a reason. RPC::encode writes responses and progress notifications as
 * compact JSON with sorted keys, and RPC::response maps kinds of thrown exceptions to error codes.
 * LineSplitter cuts incoming text into lines and keeps the unfinished tail between calls, and
 * RPC::idOf reads a top-level integer id straight from a line's raw text.
 */
#include "Core/Protocol/RPC.hpp"

#include <gtest/gtest.h>

using namespace korvel;

TEST(RPCDecode, MalformedLinesGetTheirReason) {
    struct Case {
        const char* line;
        const char* reason;
    };
    // Any message with an id is judged as a request, even one carrying a result. Only a message
    // without an id is judged as a notification. A non-object or a numeric jsonrpc fails before
    // either check.
    const Case cases[] = {
        {"{", "Not valid JSON"},
        {"[]", "Not a JSON-RPC 2.0 message"},
        {"5", "Not a JSON-RPC 2.0 message"},
        {R"({"jsonrpc":2,"method":"x","params":{}})", "Not a JSON-RPC 2.0 message"},
        {R"({"jsonrpc":"2.0","id":1,"method":"x"})", "A request needs an integer id, a method and params"},
        {R"({"jsonrpc":"2.0","id":"1","method":"x","params":{}})", "A request needs an integer id, a method and params"},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"x","params":{}})", "A request needs an integer id, a method and params"},
        {R"({"jsonrpc":"2.0","id":null,"method":"x","params":{}})", "A request needs an integer id, a method and params"},
        {R"({"jsonrpc":"2.0","id":1,"result":{}})", "A request needs an integer id, a method and params"},
        {R"({"jsonrpc":"2.0","method":"$/cancel"})", "A notification needs a method and params"},
        {R"({"jsonrpc":"2.0","method":5,"params":{}})", "A notification needs a method and params"},
    };
    for (const auto& c : cases) {
        auto incoming = RPC::decode(c.line);
        ASSERT_TRUE(incoming.malformed()) << c.line;
        EXPECT_EQ(incoming.malformed()->message, c.reason) << c.line;
    }
}

TEST(RPCDecode, RequestsAndNotifications) {
    // An integral double id is taken as an integer, a null params counts as present, and unknown
    // keys are ignored.
    auto r = RPC::decode(R"({"jsonrpc":"2.0","id":5.0,"method":"x","params":null,"extra":1})");
    ASSERT_TRUE(r.request());
    EXPECT_EQ(r.request()->id, 5);
    EXPECT_EQ(r.request()->method, "x");
    EXPECT_TRUE(r.request()->params.isNull());

    auto n = RPC::decode(R"({"jsonrpc":"2.0","method":"$/cancel","params":{"id":7}})");
    ASSERT_TRUE(n.notification());
    EXPECT_EQ(n.notification()->method, "$/cancel");
}

TEST(RPCEncode, WireShapes) {
    // Keys come out in alphabetical order, not in JSON-RPC field order.
    EXPECT_EQ(RPC::encode(RPC::Response::success(7, JSONValue("a/b"))), R"({"id":7,"jsonrpc":"2.0","result":"a/b"})");
    EXPECT_EQ(RPC::encode(RPC::Response::failure(7, -32601, "x")),
              R"({"error":{"code":-32601,"message":"x"},"id":7,"jsonrpc":"2.0"})");
    // With no id, the id key is left out rather than written as null.
    EXPECT_EQ(RPC::encode(RPC::Response::failure(std::nullopt, -32700, "Not valid JSON")),
              R"({"error":{"code":-32700,"message":"Not valid JSON"},"jsonrpc":"2.0"})");
}

TEST(RPCEncode, ProgressAlwaysCarriesTotal) {
    EngineProgress p{EngineProgress::Phase::render, EngineProgress::Unit::items, 420, 1000};
    EXPECT_EQ(RPC::encode(p, 7),
              R"({"jsonrpc":"2.0","method":"$/progress","params":{"done":420,"id":7,"phase":"render","total":1000,"unit":"items"}})");
    // An unknown total is written as an explicit null, and the export_ phase goes on the wire as
    // export.
    p.total.reset();
    p.phase = EngineProgress::Phase::export_;
    EXPECT_EQ(RPC::encode(p, 1),
              R"({"jsonrpc":"2.0","method":"$/progress","params":{"done":420,"id":1,"phase":"export","total":null,"unit":"items"}})");
}

TEST(RPCEncode, FailureKinds) {
    // Each kind of thrown object is wrapped in an exception_ptr, as a caught failure would be, and
    // answered for id 3.
    auto of = [](auto error) { return RPC::response(3, std::make_exception_ptr(error)); };
    // Cancellation gets -32800. An EngineFailure gets its own code and message, and any other
    // std::exception gets the internal-error code with its what() text.
    EXPECT_EQ(of(Cancelled{}).error->code, -32800);
    EXPECT_EQ(of(Cancelled{}).error->message, "Cancelled.");
    EXPECT_EQ(of(EngineFailure::diskFull("Full.")).error->code, -32004);
    EXPECT_EQ(of(EngineFailure::diskFull("Full.")).error->message, "Full.");
    EXPECT_EQ(of(std::runtime_error("boom")).error->code, -32603);
    EXPECT_EQ(of(std::runtime_error("boom")).error->message, "boom");
}

TEST(LineSplitter, SplitsAndKeepsPending) {
    LineSplitter s;
    // The empty line between the two newlines is dropped, and the unterminated b waits as pending.
    auto lines = s.append("a\n\nb");
    EXPECT_EQ(lines, std::vector<std::string>{"a"});
    EXPECT_EQ(s.pending(), "b");
    // The next chunk finishes the pending text, giving bc.
    lines = s.append("c\n");
    EXPECT_EQ(lines, std::vector<std::string>{"bc"});
    EXPECT_EQ(s.pending(), "");
    // Only \n splits, so a \r before it stays in the line.
    EXPECT_EQ(s.append("x\r\ny\n"), (std::vector<std::string>{"x\r", "y"}));
}

// The id of a line the heap could not decode is read from the line itself,
// at the top level only, as the decoder would read it.
TEST(RPCDecode, TheIdOfAnUndecodedLine) {
    // The id is found after nested params that hold their own ids, across whitespace, and past a
    // quoted brace and escaped quotes. A string or fractional id, an id only inside params, an
    // unclosed object, an array at the top and an empty line all give none.
    const std::vector<std::pair<std::string, std::optional<int64_t>>> cases{
        {R"({"jsonrpc":"2.0","id":7,"method":"m","params":{}})", 7},
        {R"( { "params" : {"id":1,"list":[{"id":2},"}"]} , "id" : -12 , "method":"m"})", -12},
        {R"({"jsonrpc":"2.0","id":5.0,"method":"m","params":{}})", 5},
        {R"({"params":{"text":"a \"quoted\" } brace","id":3},"id":4})", 4},
        {R"({"jsonrpc":"2.0","id":"7","method":"m"})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":7.5,"method":"m"})", std::nullopt},
        {R"({"params":{"id":1},"method":"m"})", std::nullopt},
        {R"({"jsonrpc":"2.0","method":"m","params":[1,2)", std::nullopt},
        {R"({"id":7)", std::nullopt},
        {R"([{"id":7}])", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, id] : cases) EXPECT_EQ(RPC::idOf(line), id) << line;
}
