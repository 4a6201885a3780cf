#include "platform/data/Crypto.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace corvid {

namespace {

struct Free {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  void operator()(BIO* source) const { BIO_free(source); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Looking an algorithm up by name costs more than digesting a short text, so each is fetched once
// and each thread keeps one context. Both can fail only where memory or the library's providers are
// missing, and nothing could go on from there.
template <std::size_t length>
std::array<std::uint8_t, length> digest(const EVP_MD* algorithm, std::string_view bytes) {
  thread_local const Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
  std::array<std::uint8_t, length> result;
  if (!context || !algorithm || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), result.data(), nullptr) != 1)
    std::abort();
  return result;
}

const EVP_MD* sha1Algorithm() {
  static const EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return algorithm;
}

const EVP_MD* sha256Algorithm() {
  static const EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return algorithm;
}

// Refusals stay out of the thread's error queue, which other users of the library read.
class ErrorQueueMark {
 public:
  ErrorQueueMark() { ERR_set_mark(); }
  ~ErrorQueueMark() { ERR_pop_to_mark(); }
  ErrorQueueMark(const ErrorQueueMark&) = delete;
  ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
};

template <class Decode>
Owned<EVP_PKEY> decodeWhole(std::string_view der, Decode decode) {
  const unsigned char* at = bytesOf(der);
  Owned<EVP_PKEY> key(decode(&at, static_cast<long>(der.size())));
  if (at != bytesOf(der) + der.size()) key.reset();
  return key;
}

}  // namespace

SHA1Digest sha1(std::string_view bytes) { return digest<20>(sha1Algorithm(), bytes); }
SHA256Digest sha256(std::string_view bytes) { return digest<32>(sha256Algorithm(), bytes); }

SHA256Digest hmacSHA256(std::string_view key, std::string_view message) {
  SHA256Digest code;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                 bytesOf(message), message.size(), code.data(), code.size(), nullptr))
    std::abort();
  return code;
}

Result<RSAPublicKey> RSAPublicKey::fromDER(std::string_view der) {
  const ErrorQueueMark mark;
  Owned<EVP_PKEY> key = decodeWhole(
      der, [](const unsigned char** at, long length) { return d2i_PUBKEY(nullptr, at, length); });
  if (!key)
    key = decodeWhole(der, [](const unsigned char** at, long length) {
      return d2i_PublicKey(EVP_PKEY_RSA, nullptr, at, length);
    });
  if (!key) return Failure{"no public key in DER form"};
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1)
    return Failure{fmt::format("a key of the kind {}, where RSA is needed",
                               EVP_PKEY_get0_type_name(key.get())),
                   EKEYREJECTED};
  if (const int bits = EVP_PKEY_get_bits(key.get()); bits < leastBits)
    return Failure{fmt::format("an RSA key of {} bits, fewer than {}", bits, leastBits),
                   EKEYREJECTED};
  return RSAPublicKey(std::move(key));
}

KeyForm keyFormOf(std::string_view bytes) {
  const ErrorQueueMark mark;
  const auto readPEM = [&](auto read) {
    const Owned<BIO> source(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    constexpr auto noPassword = [](char*, int, int, void*) { return -1; };
    return source && Owned<EVP_PKEY>(read(source.get(), nullptr, noPassword, nullptr));
  };
  if (readPEM(PEM_read_bio_PUBKEY)) return KeyForm::publicPEM;
  // What only a password opens, in either of the forms that PEM has for it.
  const bool isEncrypted = bytes.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != bytes.npos ||
                           bytes.find("\nProc-Type: 4,ENCRYPTED\n") != bytes.npos;
  if (isEncrypted || readPEM(PEM_read_bio_PrivateKey) ||
      decodeWhole(bytes, [](const unsigned char** at, long length) {
        return d2i_AutoPrivateKey(nullptr, at, length);
      }))
    return KeyForm::privateKey;
  return KeyForm::none;
}

std::uint64_t RSAPublicKey::fingerprint() const {
  unsigned char* bytes = nullptr;
  const int size = i2d_PUBKEY(_key.get(), &bytes);
  const std::string der(reinterpret_cast<const char*>(bytes),
                        size > 0 ? static_cast<std::size_t>(size) : 0);
  OPENSSL_free(bytes);
  std::uint64_t first = 0;
  const SHA256Digest digest = sha256(der);
  for (std::size_t at = 0; at < sizeof first; ++at) first = first << 8 | digest[at];
  return first;
}

bool RSAPublicKey::verifies(const SHA1Digest& digest, std::string_view signature) const {
  return verifies(sha1Algorithm(), digest, signature);
}

bool RSAPublicKey::verifies(const SHA256Digest& digest, std::string_view signature) const {
  return verifies(sha256Algorithm(), digest, signature);
}

bool RSAPublicKey::verifies(const EVP_MD* algorithm, std::span<const std::uint8_t> digest,
                            std::string_view signature) const {
  const ErrorQueueMark mark;
  const Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_pkey(nullptr, _key.get(), nullptr));
  return context && EVP_PKEY_verify_init(context.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(context.get(), algorithm) == 1 &&
         EVP_PKEY_verify(context.get(), bytesOf(signature), signature.size(), digest.data(),
                         digest.size()) == 1;
}

}  // namespace corvid
