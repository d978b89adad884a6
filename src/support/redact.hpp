#pragma once
// Masks secrets in text that is about to be shown for diagnosis: URLs,
// header sets, request and response bodies, WebSocket frames. One rule
// serves them all, so a secret is hidden wherever it turns up, including a
// presigned address quoted inside a JSON answer.
//
//   text(R"({"token":"abc","url":"https://s3/k?X-Amz-Signature=f00&a=1"})")
//     == R"({"token":"***","url":"https://s3/k?X-Amz-Signature=***&a=1"})"
//
// A secret is recognised three ways: by the name it stands under (a header,
// query or form parameter, JSON member), by its value once the run has
// learnt it (addSecret, and every value masked by name), and as the user
// information of a URL.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vantorel::redact {

inline constexpr std::string_view kMask = "***";

/// Values shorter than this are not remembered: masking every occurrence
/// of a short word ("true", an id) would hide the trace's own structure.
inline constexpr std::size_t kMinKnownSecret = 8;

/// Whether values under this name (header, query parameter, form field or
/// JSON member) are secret. The name is compared without ASCII case, "_"
/// and "-", and is secret when it is or ends in: token(s), secret,
/// password, passwd, authorization, signature, credential(s), cert,
/// certificate, payload, privatekey, apikey, cookie. So X-Amz-Signature,
/// X-Amz-Security-Token, Set-Cookie, Proxy-Authorization, client_secret,
/// jwtToken are all secret names.
bool secretName(std::string_view name);

/// `in` with every secret masked by kMask:
///  - the value of every secret-named query or form parameter (name=value,
///    also percent-encoded or inside a JSON string) and of every JSON member
///    with a secret name at any depth, also in JSON carried inside a JSON
///    string; a member's value becomes the string "***" whatever its type
///    (null stays), so valid JSON stays valid;
///  - every value the run knows is secret, also JSON-escaped,
///    percent-encoded (once or twice) or cut off at the end of `in`;
///  - the user information of every URL ("http://u:p@h" -> "http://***@h").
/// Every string value masked by name is remembered as a known secret.
std::string text(std::string_view in);

/// Where to cut `text` to show at most `limit` bytes of it without showing
/// the first part of a known secret: `limit`, or the start of a known
/// secret that would be cut, or text.size() when that is within `limit`.
std::size_t cutPoint(std::string_view text, std::size_t limit);

/// Remembers `value` as secret for the rest of the process, so that text()
/// masks it wherever it shows up later (the copy of a signed document in a
/// form field, a token taken from the command line). Values shorter than
/// kMinKnownSecret, and any beyond a bound on their number and total size,
/// are ignored. Safe from any thread.
void addSecret(std::string_view value);

/// Forgets every remembered value (for tests).
void forgetSecrets();

/// While an instance lives, values under these names count as secret on
/// the constructing thread too: for an answer that carries a secret under a
/// plain name, such as the signed `content` of a resource payload. Names
/// are compared like secretName's. Instances nest.
class SecretNamesScope {
 public:
  explicit SecretNamesScope(std::initializer_list<std::string_view> names);
  ~SecretNamesScope();
  SecretNamesScope(const SecretNamesScope&) = delete;
  SecretNamesScope& operator=(const SecretNamesScope&) = delete;

 private:
  std::size_t previous_;
};

}  // namespace vantorel::redact
