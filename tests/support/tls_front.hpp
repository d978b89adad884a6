#pragma once
// A TLS front for the plain test servers: accepts TLS on a free port of
// 127.0.0.1 with the given certificate and relays the decrypted bytes of
// each connection to a plain server on `targetPort`, so a fake's protocol
// code stays the same with and without TLS. Runs on its own thread.
#include <memory>
#include <string>

namespace vantorel::testing {

class TlsFront {
 public:
  TlsFront(const std::string& certPem, const std::string& keyPem, int targetPort);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int port() const;
  /// "https://127.0.0.1:PORT"
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel::testing
