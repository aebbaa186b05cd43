#pragma once

// The OpenSSL objects behind Certificate and PrivateKey, for the platform's own TLS code only:
// no header outside platform/ includes this one.

#include <memory>

#include "platform/tls/Certificate.h"

namespace kavlo::tls {

struct NativeAccess {
    static x509_st* native(const Certificate& c) { return c.cert_.get(); }
    static evp_pkey_st* native(const PrivateKey& k) { return k.key_.get(); }
    // Takes over one reference the caller owns; null gives an empty object.
    static Certificate adopt(x509_st* cert);
    static PrivateKey adopt(evp_pkey_st* key);
};

}  // namespace kavlo::tls
