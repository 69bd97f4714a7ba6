#include "web/basic_auth.h"

#include <crypt.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace web {
namespace {

// Verified pairs, and denied ones, remembered at most; past it that memory
// starts afresh.
constexpr std::size_t kMaxRemembered = 4096;

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding; nothing for anything else.
std::optional<std::string> DecodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < in.size() - pad; ++i) {
    int v = Base64Value(in[i]);
    if (v < 0) return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8 & 0xff);
      out += static_cast<char>(bits & 0xff);
      bits = 0;
    }
  }
  if (pad == 1) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2 & 0xff);
  } else if (pad == 2) {
    out += static_cast<char>(bits >> 4);
  }
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// bcrypt of password with the setting (a stored hash); empty when crypt refuses.
std::string Crypt(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = ::crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof *data);
  return out == nullptr || out[0] == '*' ? std::string() : std::string(out);
}

// "$2b$10$" and 53 characters of bcrypt's alphabet: salt and checksum.
bool IsBcryptHash(std::string_view h) {
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9' || cost < 4 || cost > 31) return false;
  for (char c : h.substr(7))
    if (!(c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
          (c >= '0' && c <= '9')))
      return false;
  return true;
}

}  // namespace

std::optional<Credentials> ParseBasic(std::string_view authorization) {
  if (authorization.size() < 6 || ::strncasecmp(authorization.data(), "Basic ", 6) != 0)
    return std::nullopt;
  auto encoded = authorization.substr(6);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  auto decoded = DecodeBase64(encoded);
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

utils::Result<std::unique_ptr<BasicAuth>> BasicAuth::Create(
    std::map<std::string, std::string> users) {
  for (const auto& [user, hash] : users)
    if (!IsBcryptHash(hash) || ::crypt_checksalt(hash.c_str()) != CRYPT_SALT_OK)
      return utils::Fail(
          fmt::format("basic_auth_users.{}: not a hash this system's crypt can check", user));
  try {
    return std::unique_ptr<BasicAuth>(new BasicAuth(std::move(users)));
  } catch (const std::runtime_error& e) {  // no randomness or no HMAC from OpenSSL
    return utils::Fail(std::string("basic_auth_users: ") + e.what());
  }
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {
  // An unknown user costs a bcrypt as dear as the dearest configured one, so
  // the time taken does not tell which names exist.
  std::string cost;
  for (const auto& [user, hash] : users_) cost = std::max(cost, hash.substr(4, 2));
  dummy_ = "$2b$" + (cost.empty() ? "10" : cost) + "$abcdefghijklmnopqrstuu";
  std::array<unsigned char, 32> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    throw std::runtime_error("no random bytes for the credential cache");
  // Keyed once: OpenSSL's one-shot HMAC looks the algorithm up on every call,
  // which cost more than the rest of a cached check together.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  mac_.reset(mac == nullptr ? nullptr : EVP_MAC_CTX_new(mac));
  EVP_MAC_free(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!mac_ || EVP_MAC_init(mac_.get(), key.data(), key.size(), params) != 1)
    throw std::runtime_error("HMAC-SHA256 is not available");
  OPENSSL_cleanse(key.data(), key.size());
}

BasicAuth::~BasicAuth() = default;

void BasicAuth::FreeMac::operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }

std::string BasicAuth::digest(std::string_view user, std::string_view password) const {
  std::unique_ptr<EVP_MAC_CTX, FreeMac> ctx(EVP_MAC_CTX_dup(mac_.get()));
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  std::size_t len = 0;
  const unsigned char zero = 0;
  if (!ctx ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(user.data()),
                     user.size()) != 1 ||
      EVP_MAC_update(ctx.get(), &zero, 1) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(password.data()),
                     password.size()) != 1 ||
      EVP_MAC_final(ctx.get(), md.data(), &len, md.size()) != 1)
    return {};  // never matches: the pair goes to the full check
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

BasicAuth::Verdict BasicAuth::Check(std::string_view authorization) const {
  auto creds = ParseBasic(authorization);
  // crypt stops at a NUL: a password holding one would be checked cut short.
  if (!creds || creds->password.find('\0') != std::string::npos) return Verdict::Denied;
  auto d = digest(creds->user, creds->password);
  OPENSSL_cleanse(creds->password.data(), creds->password.size());
  if (d.empty()) return Verdict::Unknown;
  std::lock_guard lock(mu_);
  if (verified_.contains(d)) return Verdict::Allowed;
  return denied_.contains(d) ? Verdict::Denied : Verdict::Unknown;
}

bool BasicAuth::Verify(std::string_view authorization) {
  auto creds = ParseBasic(authorization);
  if (!creds || creds->password.find('\0') != std::string::npos) return false;
  auto it = users_.find(creds->user);
  const std::string& setting = it != users_.end() ? it->second : dummy_;
  std::string computed = Crypt(creds->password, setting);
  bool ok = it != users_.end() && !computed.empty() && SameText(computed, it->second);
  // Remembered either way, as the keyed digest: the same pair again costs
  // one HMAC, not another bcrypt.
  if (auto d = digest(creds->user, creds->password); !d.empty()) {
    std::lock_guard lock(mu_);
    auto& remembered = ok ? verified_ : denied_;
    if (remembered.size() >= kMaxRemembered) remembered.clear();
    remembered.insert(std::move(d));
  }
  OPENSSL_cleanse(creds->password.data(), creds->password.size());
  return ok;
}

}  // namespace web
