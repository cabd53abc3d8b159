// An installed alignment model that the machine fails to compile or load (a
// shortage, a refused or failing read or write, a full disk) stays installed:
// only a package whose own bytes are no model loses its marker and is fetched
// again.
// The failures are injected into the engine's calls by a preloaded shim.

#include "EngineProcess.hpp"
#include "tests/support/HttpServer.hpp"
#include "tests/support/Shell.hpp"
#include "tests/support/SpeechModels.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace korvel;
using korvel::testing::EngineProcess;
using korvel::testing::HttpServer;
namespace fs = std::filesystem;

namespace {

const char* ctcId = "ctc_wav2vec2_lv60_q8";
const char* ctcSha = "2e32dc8d477611d522d71486586a0040baa4a51898949b06d8af83585134037f";

struct Case {
    const char* what;
    std::string call, error, pathPart; // the injected failure; no call: none
    bool garbage;                      // the package holds bytes that are no model
    bool keepsMarker;
    std::string answer;                // the error's code and the start of its sentence; empty: a result
};

TEST(AlignmentModelFaults, OnlyThePackagesOwnBytesCostItsMarker) {
    const std::string package = "w2v_en_lv60_15s_q8.mlpackage";
    const std::vector<Case> cases{
        {"no descriptor left to read the package", "open", "EMFILE", package + "/model.onnx", false, true,
         "-32603 Too many files are open."},
        {"no memory to read the package", "open", "ENOMEM", package + "/model.onnx", false, true,
         "-32603 The system is out of memory."},
        {"the package refused to this user", "open", "EACCES", package + "/model.onnx", false, true,
         "-32001 model.onnx can't be read, because this user may not read it."},
        {"a failing disk under the package", "open", "EIO", package + "/model.onnx", false, true,
         "-32002 Part of model.onnx can't be read."},
        // The compiled model's own writes, which the runtime's writer would not tell apart.
        {"a full disk under the compiled model", "write", "ENOSPC", "/model.ort", false, true,
         "-32004 There isn't enough room on the disk for the alignment model."},
        {"a quota met as the compiled model closes", "close", "EDQUOT", "/model.ort", false, true,
         "-32004 There isn't enough room on the disk for the alignment model."},
        {"the compiled model refused to this user", "open", "EACCES", "/model.ort", false, true,
         "-32003 The alignment model can't be saved there, because that place can't be written to."},
        {"a failing disk under the compiled model", "write", "EIO", "/model.ort", false, true,
         "-32003 The alignment model could not be written."},
        {"a package of bytes that are no model (the control)", "", "", "", true, false, ""},
    };
    const fs::path sound = SpeechModels::path("hi.wav");
    const std::string hash = korvel::testing::sha256sum(sound);
    HttpServer server; // serves nothing: a repair download finds nothing
    int n = 0;
    for (const Case& c : cases) {
        const fs::path root = korvel::testing::freshFolder("alignment-fault-" + std::to_string(++n));
        const fs::path models = root / "models";
        fs::create_directories(models / ctcId / package);
        fs::copy_file(c.garbage ? sound : SpeechModels::path("emission.onnx"), models / ctcId / package / "model.onnx");
        std::ofstream(models / ctcId / "verified.sha256", std::ios::binary) << ctcSha;

        std::vector<std::string> environment{"KORVEL_MODELS_URL=" + server.base(), "http_proxy=", "https_proxy=",
                                             "HTTP_PROXY=", "HTTPS_PROXY=", "all_proxy=", "ALL_PROXY=", "no_proxy=*"};
        if (!c.call.empty()) {
            const char* asan = std::getenv("ASAN_OPTIONS");
            for (std::string setting : {std::string("LD_PRELOAD=") + KORVEL_FAIL_CALLS_LIBRARY, "KORVEL_FAIL_CALL=" + c.call,
                                        "KORVEL_FAIL_ERRNO=" + c.error, std::string("KORVEL_FAIL_AT=1+"),
                                        "KORVEL_FAIL_PATH=" + c.pathPart,
                                        std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                            "verify_asan_link_order=0"})
                environment.push_back(setting);
        }
        EngineProcess engine({"--models-dir", models.string(), "--cache-dir", (root / "cache").string()}, environment);
        engine.offTheRecord();
        engine.sendLine(EngineProcess::request(1, "analysis.run",
                                               R"({"assetId":"a","kind":"transcript","language":"en","source":{"path":")" +
                                                   sound.string() + R"(","contentHash":")" + hash + R"("}})"));
        const auto answer = engine.responseFor(1, nullptr, std::chrono::seconds(120));
        ASSERT_TRUE(answer) << c.what;
        engine.closeInput();
        EXPECT_EQ(engine.wait(std::chrono::seconds(60)), 0) << c.what;

        EXPECT_EQ(fs::exists(models / ctcId / "verified.sha256"), c.keepsMarker) << c.what << "\n" << answer->canonical();
        if (!c.answer.empty()) {
            // The machine's failure is the request's, worded as the machine's.
            const JSONValue* error = answer->member("error");
            ASSERT_NE(error, nullptr) << c.what << "\n" << answer->canonical();
            const std::string said = std::to_string(error->member("code")->intValue().value_or(0)) + " " +
                                     *error->member("message")->stringPtr();
            EXPECT_TRUE(said.starts_with(c.answer)) << c.what << "\n" << said;
        } else {
            // Fallen back to the system's recogniser, unaligned.
            EXPECT_NE(answer->member("result"), nullptr) << c.what << "\n" << answer->canonical();
        }
        for (const auto& e : fs::directory_iterator(models / "compiled"))
            EXPECT_FALSE(e.path().filename().string().starts_with(".compiling-")) << c.what << " " << e.path();
    }
}

} // namespace
