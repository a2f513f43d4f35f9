// Publisher check of a downloaded firmware: a detached signature over the
// whole file, verified with the publisher's public key (PEM). RSA and EC keys
// sign the SHA-256 digest of the file; Ed25519 keys sign the file itself.
#pragma once

#include <cstddef>

// 0 when `sig` is a valid signature of the file under the key in `key_path`;
// -1 when it is not, or when the key or the file cannot be read.
int firmware_signature_check(const char* key_path, const char* file, const unsigned char* sig,
                             size_t sig_len);
