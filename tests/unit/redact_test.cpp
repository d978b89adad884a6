// Masking of secrets in diagnostic text, and the API logger that applies it
// to every field once tracing is on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log.hpp"
#include "support/redact.hpp"
#include "support/trace.hpp"

namespace vantorel {
namespace {

TEST(Redact, SecretNames) {
  for (const char* name : {"Authorization", "AUTHORIZATION", "Payload", "X-Amz-Signature", "x-amz-credential",
                           "X-Amz-Security-Token", "signature", "token", "connect_token", "jwtToken", "tokens"})
    EXPECT_TRUE(redact::secretName(name)) << name;
  for (const char* name : {"", "X-Amz-Date", "X-Amz-Algorithm", "Content-Type", "sign", "tokenizer", "url",
                           "Request-Src", "signed_headers"})
    EXPECT_FALSE(redact::secretName(name)) << name;
}

TEST(Redact, MasksSecretsWhereverTheyShow) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"presigned URL", "https://s3.h/b/k?X-Amz-Algorithm=AWS4&X-Amz-Credential=AK%2F2024&X-Amz-Signature=ab12",
       "https://s3.h/b/k?X-Amz-Algorithm=AWS4&X-Amz-Credential=***&X-Amz-Signature=***"},
      {"any case, security token with escapes", "/k?x-amz-security-token=IQo%2Bb3%3D&x=1#f",
       "/k?x-amz-security-token=***&x=1#f"},
      {"plain signature parameter", "/k?signature=s1&a=1", "/k?signature=***&a=1"},
      {"URL inside an encoded parameter", "get-url=https%3A%2F%2Fs3%2Fk%3FX-Amz-Signature%3Dabc%26a%3D1",
       "get-url=https%3A%2F%2Fs3%2Fk%3FX-Amz-Signature%3D***%26a%3D1"},
      {"URL inside a JSON answer, HTML-escaped",
       R"({"data":{"url":"https://s3/k?a=1\u0026X-Amz-Signature=abc\u0026b=2","key":"k"}})",
       R"({"data":{"url":"https://s3/k?a=1\u0026X-Amz-Signature=***\u0026b=2","key":"k"}})"},
      {"token members", R"({"token":"abc","connect_token":"x","name":"n"})",
       R"({"token":"***","connect_token":"***","name":"n"})"},
      {"header objects", R"({"Authorization":"Bearer t","Payload":"eyJ9","Request-Src":"1"})",
       R"({"Authorization":"***","Payload":"***","Request-Src":"1"})"},
      {"values of any type; null stays", R"({"token":123,"tokens":["a","b"],"jwtToken":null,"x":{"Token":{"a":[1]}},"y":2})",
       R"({"token":"***","tokens":"***","jwtToken":null,"x":{"Token":"***"},"y":2})"},
      {"space around the colon", "{ \"token\" :\n \"abc\" }", "{ \"token\" :\n \"***\" }"},
      {"JSON carried in a JSON string", R"({"data":"{\"channels\":[{\"token\":\"abc\"}]}"})",
       R"({"data":"{\"channels\":[{\"token\":\"***\"}]}"})"},
      {"form body", "token=abc&name=x", "token=***&name=x"},
      {"cut inside a secret member", R"({"a":1,"token":"abcd)", R"({"a":1,"token":"***")"},
      {"cut inside a presigned URL", R"({"url":"https://s3/k?X-Amz-Signature=abc)",
       R"({"url":"https://s3/k?X-Amz-Signature=***)"},
      {"nothing secret", R"({"sign":"x","tokenizer":"y","b64":"YWJj==","q":"a=1&b=2","token_type":"Bearer"})",
       R"({"sign":"x","tokenizer":"y","b64":"YWJj==","q":"a=1&b=2","token_type":"Bearer"})"},
      {"empty value", "token=&a=1", "token=&a=1"},
      {"plain text", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact::text(c.in), c.out) << c.what;
}

class LoggerRedaction : public ::testing::Test {
 protected:
  LoggerRedaction() {
    saved_ = log::stderrWriter();
    log::stderrWriter() = [this](std::string_view bytes) { written_ += bytes; };
  }
  ~LoggerRedaction() override { log::stderrWriter() = saved_; }

  std::string written_;

 private:
  log::Sink saved_;
};

TEST_F(LoggerRedaction, MasksTextAndJsonFieldsOnlyOnceSet) {
  log::JsonLogger logger(STDERR_FILENO, log::Level::Warn);
  const std::vector<log::Field> fields = {{"body", std::string(R"({"token":"s1"})")},
                                          {"headers", log::Raw{R"({"Authorization":"s2"})"}},
                                          {"status_code", int64_t{200}}};
  logger.debug("dropped", fields);
  logger.warn("as is", fields);
  logger.setLevel(log::Level::Debug);
  logger.setRedactor(&redact::text);
  logger.debug("masked", fields);
  EXPECT_EQ(written_,
            R"({"body":"{\"token\":\"s1\"}","headers":{"Authorization":"s2"},"level":"warning","msg":"as is","status_code":200})"
            "\n"
            R"({"body":"{\"token\":\"***\"}","headers":{"Authorization":"***"},"level":"debug","msg":"masked","status_code":200})"
            "\n");
}

TEST(TraceBody, JsonStaysJsonTextIsCutBinaryIsCounted) {
  auto shape = [](std::string_view body) {
    std::vector<log::Field> fields;
    trace::addBody(fields, "body", body);
    return log::JsonLogger::format(log::Level::Debug, "m", fields);
  };
  EXPECT_EQ(shape(""), R"({"level":"debug","msg":"m"})" "\n");
  EXPECT_EQ(shape(R"({ "a" : [1, 2] })"), R"({"body":{"a":[1,2]},"level":"debug","msg":"m"})" "\n");
  EXPECT_EQ(shape("plain <text>"), R"({"body":"plain \u003ctext\u003e","level":"debug","msg":"m"})" "\n");
  EXPECT_EQ(shape(std::string("\xff\x00\x01", 3)), R"({"body_bytes":3,"level":"debug","msg":"m"})" "\n");

  // A long body is cut at the limit, never inside a character, and says
  // how long it was.
  std::string big(trace::kBodyLimit - 1, 'a');
  big += "字";
  big += std::string(100, 'b');
  const std::string line = shape(big);
  EXPECT_NE(line.find(R"("body":")" + std::string(trace::kBodyLimit - 1, 'a') + "\""), std::string::npos);
  EXPECT_NE(line.find("\"body_bytes\":" + std::to_string(big.size())), std::string::npos);
  EXPECT_EQ(line.find("字"), std::string::npos);
}

}  // namespace
}  // namespace vantorel
