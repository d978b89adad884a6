/*
 * Creates short-lived self-signed certificates with OpenSSL and puts PEM text where TLS code can
 * load it, in a hashed directory or a temporary file. Owning pointers release the key, the
 * certificate and the memory buffers on every path, and a failed check() throws. The certificate
 * is filled in completely before it is signed, since the signature covers its contents.
 */
#include "support/test_tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

namespace vantorel::testing {

namespace {

// The free function is part of the type, so each pointer needs no stored deleter.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  // X509_add_ext stores a copy, so the extension made here is still ours to free. The -1 above
  // appends it at the end.
  X509_EXTENSION_free(ext);
}

std::string pem(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio && write(bio.get()) == 1, "PEM");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // data points into the buffer owned by bio, so the bytes are copied before bio is released.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCertificate selfSignedCertificate(const std::vector<std::string>& names) {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clears the top bit, so a first byte of 0xff becomes 0x7f and the number encodes as a positive
  // integer without an extra zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  char* hex = BN_bn2hex(bn);
  // The random serial in the name gives each certificate its own subject, and so in practice its
  // own file name in a hashed directory.
  std::string commonName = std::string("vantorel test ") + hex;
  OPENSSL_free(hex);
  BN_free(bn);
  // Starting an hour in the past tolerates a clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
  // This pointer belongs to the certificate and must not be freed.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  // Copies the name, so it has to follow the CN entry above.
  X509_set_issuer_name(cert.get(), subject);
  addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  std::string altNames;
  for (const auto& name : names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(name, ec);
    if (!altNames.empty()) altNames += ",";
    altNames += (ec ? "DNS:" : "IP:") + name;
  }
  if (!altNames.empty()) addExtension(cert.get(), NID_subject_alt_name, altNames);
  // X509_sign returns the signature's size, so success is any value above zero, not 1.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  TestCertificate out;
  out.certPem = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  out.keyPem =
      pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

void addToHashedDirectory(const std::filesystem::path& dir, const std::string& certPem) {
  Bio bio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "PEM_read_bio_X509");
  char name[16];
  // OpenSSL finds a certificate in such a directory by its subject hash: eight hex digits and a
  // sequence number, here fixed at 0. A second certificate with the same subject replaces the
  // first.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name) << certPem;
}

TempFile::TempFile(const std::string& contents) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantorel-tls-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so pattern holds the actual directory name
  // afterwards.
  check(::mkdtemp(pattern.data()) != nullptr, "temporary directory");
  dir_ = pattern;
  path_ = dir_ / "file.pem";
  std::ofstream(path_, std::ios::binary) << contents;
}

TempFile::~TempFile() {
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace vantorel::testing
