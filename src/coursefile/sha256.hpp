#pragma once
// SHA-256 of local files: how apply tells a changed media file from one the
// platform already has.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace vantorel::coursefile {

class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  /// Lower-case hexadecimal digest; the object is spent afterwards.
  std::string hex();

 private:
  void block(const unsigned char* p);
  uint32_t state_[8];
  unsigned char buffer_[64];
  std::size_t buffered_ = 0;
  uint64_t length_ = 0;
};

std::string sha256Hex(std::string_view bytes);

/// Reads the file in pieces; the error names the path.
Result<std::string> sha256File(const std::string& path);

}  // namespace vantorel::coursefile
