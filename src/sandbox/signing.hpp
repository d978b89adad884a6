#pragma once
// Tokens and signatures the sandbox hands out for its lab services (region
// tokens, resource payloads, deduction certificates, messaging tokens). All
// are HMAC-SHA256 under one key derived from the start token, so they stay
// valid across a restart with the same --token and none of them reveals it.
#include <string>
#include <string_view>

namespace vantorel::sandbox {

class Signer {
 public:
  explicit Signer(std::string_view startToken);

  /// Lower-case hex HMAC-SHA256 of `message`, separated by `purpose` so a
  /// signature made for one use is worthless for another.
  std::string sign(std::string_view purpose, std::string_view message) const;
  /// Constant-time comparison against sign(purpose, message).
  bool verify(std::string_view purpose, std::string_view message, std::string_view signature) const;

 private:
  std::string key_;
};

/// A fresh random UUID (version 4) as text.
std::string randomUuid();

}  // namespace vantorel::sandbox
