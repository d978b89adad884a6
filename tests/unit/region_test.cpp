/*
 * Checks how the region client builds its URLs, how it turns an HTTP answer into data or an error
 * text, and that a silent server cannot hold it for ever. The first two parts run on tables and
 * need no network: responses are put together in memory and given straight to the parser. Only the
 * last test opens a socket, on the loopback address, and sends a real request to it.
 */
#include "api/region.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vantorel::api {
namespace {

TEST(RegionClient, ResolvePath) {
  // Both trailing slashes of the base are dropped, so that joining can put exactly one slash
  // between base and path.
  const RegionClient client("https://r1.example.com//", "tok");
  EXPECT_EQ(client.baseURL(), "https://r1.example.com");
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v4/virtual-resource/create", "https://r1.example.com/api/v4/virtual-resource/create"},
      {"api/v4/list", "https://r1.example.com/api/v4/list"},
      {"", "https://r1.example.com/"},
      {"https://other.example.com/x?y=1", "https://other.example.com/x?y=1"},
      {"http://other.example.com", "http://other.example.com"},
      {"HTTPS://case.example.com", "https://r1.example.com/HTTPS://case.example.com"},
  };
  for (const auto& [path, url] : cases) EXPECT_EQ(client.resolvePath(path), url) << path;
}

TEST(RegionClient, NewRegionClientWaitsThirtySeconds) {
  EXPECT_EQ(NewRegionClient("http://127.0.0.1:1", "t").timeout(), std::chrono::seconds(30));
}

http::Response answer(long status, std::string body) {
  http::Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

TEST(RegionClient, ParseRegionResponse) {
  struct Case {
    long status;
    std::string body;
    std::string want;   ///< data on success
    std::string error;  ///< empty: success
  };
  // Member names match in any case, and data comes back as its raw text, so "1.50" and the inner
  // space survive. Missing data gives an empty text, but an explicit null gives "null". The code
  // must be an integer: "0" and 0.0 are format errors. A status of 302 is still judged by its
  // code, while from 400 upwards the call fails even with code 0, showing the message or, without
  // one, the whole body.
  const Case cases[] = {
      {200, R"({"code":0,"message":"","data":{"uuid":"a", "n":1.50}})", R"({"uuid":"a", "n":1.50})", ""},
      {201, R"({"Code":0,"DATA":[1]})", "[1]", ""},
      {200, R"({"code":0})", "", ""},
      {200, "null", "", ""},
      {200, R"({"code":null,"message":null,"data":null})", "null", ""},
      {302, R"({"code":7,"message":"moved"})", "", "[code=7] moved"},
      {200, R"({"code":-1,"message":"x"})", "", "[code=-1] x"},
      {200, R"({"code":"0","data":1})", "", "[200] 响应格式错误"},
      {200, R"({"code":0.0})", "", "[200] 响应格式错误"},
      {200, R"({"code":0,"message":5})", "", "[200] 响应格式错误"},
      {200, "[]", "", "[200] 响应格式错误"},
      {200, "", "", "[200] 响应格式错误"},
      {200, R"({"code":0,"data":{)", "", "[200] 响应格式错误"},
      {502, "bad gateway", "", "[502] bad gateway"},
      {500, "", "", "[500] "},
      {404, R"({"code":0,"message":"gone","data":1})", "", "[404] gone"},
      {400, R"({"code":3})", "", R"([400] {"code":3})"},
  };
  for (const auto& c : cases) {
    auto got = RegionClient::parseRegionResponse(answer(c.status, c.body));
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().text;
      EXPECT_EQ(got->view(), c.want) << c.body;
    } else {
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_EQ(got.error().text, c.error) << c.body;
    }
  }
  // A request that never got an answer arrives as an error instead of a response. The parser
  // passes its text on behind a prefix.
  auto transport = RegionClient::parseRegionResponse(std::unexpected(Error{"Post \"u\": refused"}));
  ASSERT_FALSE(transport.has_value());
  EXPECT_EQ(transport.error().text, "请求失败: Post \"u\": refused");
}

// A peer that accepts the connection (through the listen backlog) but never
// answers: only the client's own time-out can end the request.
TEST(RegionClient, SilentRegionEndsAtTheTimeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  // The port stays zero from the initialisation above, so the system picks a free one at bind.
  // getsockname reads it back for the URL, which avoids clashes with other programs.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The short time-out keeps the test quick and differs clearly from the thirty seconds that
  // NewRegionClient sets.
  const RegionClient client(base, "t", std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto got = client.Detect("ZA==");
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(got.has_value());
  // rfind with position 0 tests for a prefix. Only the part the client writes is compared, as the
  // rest is the transport's own wording.
  EXPECT_EQ(got.error().text.rfind("请求失败: Post \"" + base + "/api/v4/virtual-resource/detect\": ", 0), 0u)
      << got.error().text;
  // The bound is loose enough for a slow machine, yet below thirty seconds, so a client that
  // ignored its 300 ms in favour of that longer wait would fail.
  EXPECT_LT(waited, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vantorel::api
