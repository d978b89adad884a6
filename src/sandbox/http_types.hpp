#pragma once
// The request and answer the application sees, free of the transport.
#include <functional>
#include <map>
#include <string>

namespace vantorel::sandbox {

using Params = std::map<std::string, std::string>;

struct Request {
  std::string method;
  std::string path;   ///< percent-decoded path without the query
  std::string query;  ///< raw query text after '?', may be empty
  std::string body;
  /// "host:port" of the socket the request came in on.
  std::string local;
  /// Header names lower-cased; a repeated header keeps its first value.
  std::map<std::string, std::string> headers;

  const std::string* header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? nullptr : &it->second;
  }
};

struct Response {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  /// When set, the body is sent chunked, a piece at a time: each call
  /// appends the next piece to its argument and returns false after the
  /// last, so a large answer is never held whole. `body` is then unused.
  std::function<bool(std::string&)> stream;
};

}  // namespace vantorel::sandbox
