// The least a program can do for one HTTPS call with the system's OpenSSL:
// connect, handshake (peer verified against SSL_CERT_DIR, the address
// checked), one GET, the answer copied to stdout. bench/call.sh shows its
// peak RSS as the floor under ours: what libssl and libcrypto cost alone.
//
//   tls_floor PORT PATH
#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  const char* dir = getenv("SSL_CERT_DIR");
  X509_LOOKUP* lookup = X509_STORE_add_lookup(SSL_CTX_get_cert_store(ctx), X509_LOOKUP_hash_dir());
  X509_LOOKUP_add_dir(lookup, dir ? dir : X509_get_default_cert_dir(), X509_FILETYPE_PEM);
  SSL* ssl = SSL_new(ctx);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[1]))};
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) return 1;
  char request[512];
  snprintf(request, sizeof request, "GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", argv[2]);
  SSL_write(ssl, request, (int)strlen(request));
  char buffer[16384];
  for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) fwrite(buffer, 1, (size_t)n, stdout);
  return 0;
}
