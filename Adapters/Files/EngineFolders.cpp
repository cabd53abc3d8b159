#include "korvel-engine/EngineFolders.hpp"

#include "Core/AsciiText.hpp"

#include <algorithm>
#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace korvel {

namespace {

std::optional<std::string> flag(const std::vector<std::string>& arguments, const std::string& name) {
    auto it = std::find(arguments.begin(), arguments.end(), name);
    if (it == arguments.end() || std::next(it) == arguments.end()) return std::nullopt;
    // A NUL would cut the folder short in every system call: no such folder.
    if (std::next(it)->find('\0') != std::string::npos) return std::nullopt;
    return *std::next(it);
}

std::optional<std::string> variable(const std::map<std::string, std::string>& environment, const std::string& name) {
    auto it = environment.find(name);
    if (it == environment.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// An absolute URL: a scheme, "://", a host, and no blanks or controls.
bool parsesAsURL(const std::string& text) {
    auto colon = text.find("://");
    if (colon == std::string::npos || colon == 0 || colon + 3 >= text.size()) return false;
    if (!AsciiText::isAlpha(text[0])) return false;
    for (size_t i = 0; i < colon; ++i) {
        char c = text[i];
        if (!AsciiText::isAlnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

// A flag's value as a folder: relative to the current folder, the current
// folder itself when empty (fs::absolute refuses an empty path).
fs::path folderNamed(const std::string& text) {
    std::error_code ec;
    fs::path folder = text.empty() ? fs::current_path(ec) : fs::absolute(text, ec);
    return ec ? fs::path(text) : folder;
}

// The user's home as the password database has it, for a process started
// without HOME.
std::optional<fs::path> passwordHome() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found || !found->pw_dir || found->pw_dir[0] != '/') return std::nullopt;
    return fs::path(found->pw_dir);
}

// The folder desktop programs use: $XDG_…_HOME, else under HOME, else under
// the home the password database gives. Never a folder other users share:
// with no home at all, one of this user's own in the temporary folder.
fs::path userFolder(const std::map<std::string, std::string>& environment, const char* xdg, const char* underHome) {
    if (auto v = variable(environment, xdg); v && fs::path(*v).is_absolute()) return *v;
    if (auto home = variable(environment, "HOME")) return fs::path(*home) / underHome;
    if (auto home = passwordHome()) return *home / underHome;
    std::error_code ec;
    fs::path temporary = fs::temp_directory_path(ec); // fails when $TMPDIR is not a folder
    return (ec ? fs::path("/tmp") : temporary) / ("korvel-engine-" + std::to_string(::geteuid()));
}

fs::path defaultCache(const std::map<std::string, std::string>& environment) {
    return userFolder(environment, "XDG_CACHE_HOME", ".cache") / "korvel-engine";
}

fs::path defaultModels(const std::map<std::string, std::string>& environment) {
    return userFolder(environment, "XDG_DATA_HOME", ".local/share") / "korvel-engine" / "models";
}

// What another user could have left in `folder` would be taken as the
// engine's own: analyses served as truth, models loaded. Nothing when it is
// safe, else the sentence that refuses it.
std::optional<std::string> refusalOf(const fs::path& folder, const char* what, const char* flag) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::nullopt; // the engine's own uses word what they meet
        std::error_code ec;
        fs::create_directories(folder.parent_path(), ec);
        // Made for this user alone, whatever the umask.
        if (::mkdir(folder.c_str(), 0700) != 0 || ::stat(folder.c_str(), &st) != 0) return std::nullopt;
    }
    const std::string name = std::string("the ") + what + " " + folder.string();
    const std::string instead = std::string("; give ") + flag + " a folder of your own.";
    if (st.st_uid != ::geteuid()) return name + " belongs to another user" + instead;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return name + " can be written by other users" + instead;
    return std::nullopt;
}

} // namespace

EngineFolders EngineFolders::from(const std::vector<std::string>& arguments,
                                  const std::map<std::string, std::string>& environment) {
    EngineFolders folders;
    if (auto cache = flag(arguments, "--cache-dir")) folders.cache = folderNamed(*cache);
    else folders.cache = defaultCache(environment);
    if (auto models = flag(arguments, "--models-dir")) folders.models = folderNamed(*models);
    else folders.models = defaultModels(environment);
    auto url = variable(environment, "KORVEL_MODELS_URL");
    folders.modelsBaseURL = url && parsesAsURL(*url) ? *url : defaultModelsBaseURL;
    return folders;
}

std::optional<std::string> EngineFolders::claim() const {
    if (auto refused = refusalOf(cache, "cache folder", "--cache-dir")) return refused;
    return refusalOf(models, "models folder", "--models-dir");
}

EngineFolders EngineFolders::named(fs::path cache, fs::path models,
                                   const std::map<std::string, std::string>& environment) {
    if (cache.empty()) cache = defaultCache(environment);
    if (models.empty()) models = defaultModels(environment);
    return make(std::move(cache), std::move(models));
}

std::map<std::string, std::string> EngineFolders::environment() {
    std::map<std::string, std::string> variables;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        if (auto eq = entry.find('='); eq != std::string::npos) variables.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return variables;
}

EngineFolders EngineFolders::make(fs::path cache, fs::path models, std::optional<std::string> modelsBaseURL) {
    return EngineFolders{std::move(cache), std::move(models), modelsBaseURL.value_or(defaultModelsBaseURL)};
}

} // namespace korvel
