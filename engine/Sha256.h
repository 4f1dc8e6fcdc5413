#pragma once

#include <openssl/evp.h>

#include <memory>

namespace kestrune {

// SHA-256 through libcrypto, fetched once: the implicit fetch of EVP_sha256() looks it up again,
// under a lock that every reader shares, for each file, which costs more than hashing a small one.
const EVP_MD* Sha256();

struct TFreeDigestContext {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using TDigestContext = std::unique_ptr<EVP_MD_CTX, TFreeDigestContext>;

}  // namespace kestrune
