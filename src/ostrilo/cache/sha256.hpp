// SHA-256 through OpenSSL, for the caches' keys: a digest fed piece by piece.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>

#include "ostrilo/errors.hpp"

namespace ostrilo::detail {

// Gathers bytes in one OpenSSL context owned by the object: any number of update() calls, then
// hex() once, since finalising ends the digest and nothing here starts it again.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
            // The destructor does not run when a constructor throws, so the context is freed here;
            // freeing null is allowed.
            EVP_MD_CTX_free(ctx_);
            throw RuntimeError("SHA-256 digest could not be started.");
        }
    }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Piece boundaries leave no trace: "ab" then "c" digests the same as "abc".
    void update(const void* data, std::size_t size) {
        if (size > 0 && EVP_DigestUpdate(ctx_, data, size) != 1) throw RuntimeError("SHA-256 digest failed.");
    }
    void update(const std::string& bytes) { update(bytes.data(), bytes.size()); }

    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(ctx_, digest, &size) != 1) throw RuntimeError("SHA-256 digest failed.");
        static constexpr char HEX[] = "0123456789abcdef";
        std::string out;
        out.reserve(2 * size);
        for (unsigned int i = 0; i < size; ++i) {
            // High four bits first: byte 0x3f becomes "3" then "f".
            out += HEX[digest[i] >> 4];
            out += HEX[digest[i] & 0xF];
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

}  // namespace ostrilo::detail
