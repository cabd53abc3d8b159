/*
 * Computes SHA-256 through OpenSSL's EVP interface. SHA256 owns a digest context that its
 * constructor creates and initialises and its destructor frees. update feeds bytes into it, and
 * finishHex finalises it and renders the digest as lowercase hex. sha256 runs these steps for one
 * string.
 */
#include "Core/Digest.hpp"

#include <openssl/evp.h>
#include <new>
#include <stdexcept>

namespace korvel::Digest {

std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High nibble first: byte 0xA5 becomes "a5".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

SHA256::SHA256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
        // The context is freed here because a destructor does not run when its constructor throws.
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
        // OpenSSL always has SHA-256: what it was refused is memory.
        throw std::bad_alloc();
    }
}

SHA256::~SHA256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void SHA256::update(const void* data, size_t size) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size);
}

std::string SHA256::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length);
    // length is the digest's size, 32 bytes for SHA-256, giving 64 hex characters.
    return hex({digest, length});
}

std::string sha256(std::string_view text) {
    SHA256 state;
    state.update(text.data(), text.size());
    return state.finishHex();
}

} // namespace korvel::Digest
