/*
 * Checks a detached signature over a whole file. The public key is read from a PEM file, and the
 * file is loaded into memory, up to 256 MiB. OpenSSL's one-shot EVP_DigestVerify then runs over
 * the loaded bytes, and any failure along the way yields -1.
 */
#include "maintenance/firmware_signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <vector>

namespace {

// A firmware larger than this is no firmware of this board.
constexpr long kMaxFirmwareBytes = 256L << 20;

bool read_whole(const char* path, std::vector<unsigned char>& out) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  long size = ok ? std::ftell(f) : -1;
  // A size above the cap, an ftell error or a failed rewind makes the read fail. An empty file
  // reads as zero bytes without calling fread.
  ok = ok && size >= 0 && size <= kMaxFirmwareBytes && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    out.resize(static_cast<size_t>(size));
    ok = size == 0 || std::fread(out.data(), 1, out.size(), f) == out.size();
  }
  std::fclose(f);
  return ok;
}

}  // namespace

int firmware_signature_check(const char* key_path, const char* file, const unsigned char* sig,
                             size_t sig_len) {
  if (key_path == nullptr || file == nullptr || sig == nullptr || sig_len == 0) return -1;
  FILE* kf = std::fopen(key_path, "r");
  if (kf == nullptr) return -1;
  EVP_PKEY* key = PEM_read_PUBKEY(kf, nullptr, nullptr, nullptr);
  std::fclose(kf);
  if (key == nullptr) return -1;

  std::vector<unsigned char> data;
  int rc = -1;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx != nullptr && read_whole(file, data)) {
    int id = EVP_PKEY_get_base_id(key);
    // Ed25519 and Ed448 keys take no separate digest in OpenSSL, so md must be null for them.
    // Every other key type is verified over SHA-256.
    const EVP_MD* md = (id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
    if (EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, sig, sig_len, data.data(), data.size()) == 1)
      rc = 0;
  }
  // Both are freed on every path once the key has loaded, including when the context could not be
  // created.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return rc;
}
