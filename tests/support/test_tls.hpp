#pragma once
// Throw-away TLS material for tests: a self-signed certificate (its own CA)
// made with OpenSSL at run time, and a temporary file to hand it to a client
// through SSL_CERT_FILE.
#include <filesystem>
#include <string>
#include <vector>

namespace vantorel::testing {

struct TestCertificate {
  std::string certPem;
  std::string keyPem;
};

/// A certificate valid for a day, for `names` (entries that parse as IP
/// addresses become IP subject names, the rest DNS names). Each call makes
/// a new key and a distinct issuer.
TestCertificate selfSignedCertificate(const std::vector<std::string>& names);

/// Writes `certPem` into `dir` under OpenSSL's subject-hash name
/// ("1a2b3c4d.0"), as a hashed CA directory (SSL_CERT_DIR) holds it.
void addToHashedDirectory(const std::filesystem::path& dir, const std::string& certPem);

/// A file with `contents` in a fresh temporary directory, removed with it.
class TempFile {
 public:
  explicit TempFile(const std::string& contents);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

}  // namespace vantorel::testing
