#pragma once
// HTTP basic authentication against bcrypt hashes. A bcrypt check costs tens
// of milliseconds by design, so a pair once checked is remembered, allowed or
// denied (as a keyed digest, never as the password), and later requests with
// it are answered at the cost of one HMAC. Comparisons do not depend on where
// the bytes differ, and an unknown user costs a bcrypt as dear as the dearest
// configured one.
//
// Thread safety: every method may be called from any thread.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "utils/error.h"

struct evp_mac_ctx_st;

namespace web {

class BasicAuth {
 public:
  // Fails when a hash is not one the system's crypt accepts.
  [[nodiscard]] static utils::Result<std::unique_ptr<BasicAuth>> Create(
      std::map<std::string, std::string> users);

  enum class Verdict { Allowed, Denied, Unknown };
  // From the Authorization header's value, without a bcrypt: Allowed for a
  // pair verified before, Denied for a pair denied before, a header that is
  // not basic credentials or a password holding a NUL, Unknown when only
  // Verify can tell.
  Verdict Check(std::string_view authorization) const;
  // The full check (slow: run it where waiting is allowed).
  bool Verify(std::string_view authorization);

 public:
  ~BasicAuth();

 private:
  explicit BasicAuth(std::map<std::string, std::string> users);
  // HMAC-SHA256 of the pair under a random key; empty if OpenSSL fails.
  std::string digest(std::string_view user, std::string_view password) const;

  struct FreeMac {
    void operator()(evp_mac_ctx_st* c) const;
  };
  std::map<std::string, std::string> users_;
  std::unique_ptr<evp_mac_ctx_st, FreeMac> mac_;  // keyed with random bytes at start
  std::string dummy_;  // the setting an unknown user's password is hashed with
  mutable std::mutex mu_;
  std::unordered_set<std::string> verified_;
  std::unordered_set<std::string> denied_;
};

// The user and password of a "Basic <base64>" value, or nothing.
struct Credentials {
  std::string user;
  std::string password;
};
std::optional<Credentials> ParseBasic(std::string_view authorization);

}  // namespace web
