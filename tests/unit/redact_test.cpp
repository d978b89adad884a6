// Masking of secrets in diagnostic text, and the API logger that applies it
// to every field once tracing is on.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/log.hpp"
#include "support/redact.hpp"
#include "support/trace.hpp"

namespace vantorel {
namespace {

// Names match whatever their case, and the secret word has to sit in the right place.
// "connect_token" and "jwtToken" end in it and are secret, while "token_type" and "tokenizer" only
// begin with it and are not, so a plain substring search would fail the second list.
TEST(Redact, SecretNames) {
  for (const char* name : {"Authorization", "AUTHORIZATION", "Payload", "X-Amz-Signature", "x-amz-credential",
                           "X-Amz-Security-Token", "signature", "token", "connect_token", "jwtToken", "tokens",
                           "secret", "client_secret", "ClientSecret", "password", "vm-password", "passwd",
                           "credentials", "cert", "deduction_cert", "certificate", "private_key", "PrivateKey",
                           "api-key", "X-Api-Key", "Cookie", "Set-Cookie", "Proxy-Authorization", "detect_payload",
                           "access_token", "ACCESS-TOKEN"})
    EXPECT_TRUE(redact::secretName(name)) << name;
  // Near misses that must stay readable in a trace: "secretary" contains "secret", "X-Amz-Date"
  // shares its prefix with the signing parameters, and a bare "key" is harmless although "api-key"
  // and "private_key" are not. The empty name must be refused too.
  for (const char* name : {"", "X-Amz-Date", "X-Amz-Algorithm", "Content-Type", "sign", "tokenizer", "url",
                           "Request-Src", "signed_headers", "token_type", "password_hint", "key", "content",
                           "cookies_enabled", "secretary", "username", "certified"})
    EXPECT_FALSE(redact::secretName(name)) << name;
}

// Each row compares the whole output, so the text around a secret has to come through byte for
// byte: escapes, spacing and member order included.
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
      {"new names in a JSON answer",
       R"({"account":{"name":"robot$p","secret":"s"},"cert":"c","password":"p","x":{"private_key":"k"}})",
       R"({"account":{"name":"robot$p","secret":"***"},"cert":"***","password":"***","x":{"private_key":"***"}})"},
      {"cookie headers", R"({"Set-Cookie":"sid=1; Path=/","Cookie":"sid=1","Proxy-Authorization":"Basic eA=="})",
       R"({"Set-Cookie":"***","Cookie":"***","Proxy-Authorization":"***"})"},
      {"form fields under new names", "client_secret=a%2Bb&api_key=k&passwd=p&user=u",
       "client_secret=***&api_key=***&passwd=***&user=u"},
      {"user information of a URL", "http://user:pw@host:8080/p?q=1", "http://***@host:8080/p?q=1"},
      {"user without password", R"({"url":"ssh://sandbox@127.0.0.1:22"})", R"({"url":"ssh://***@127.0.0.1:22"})"},
      {"user information of an encoded URL", "next=https%3A%2F%2Fu%3Ap%40h%2Fx&a=1", "next=https%3A%2F%2F***%40h%2Fx&a=1"},
      {"an @ after the authority is no user information", "https://h/p?mail=a@b https://h/a@b",
       "https://h/p?mail=a@b https://h/a@b"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact::text(c.in), c.out) << c.what;
}

// Values the run has learnt are secret: masked wherever they show up,
// whatever the name they stand under and however they are escaped.
class KnownSecrets : public ::testing::Test {
 protected:
  // Learnt values outlive the call that learnt them. Clearing before each test drops what earlier
  // tests taught the redactor, and clearing afterwards keeps these secrets from masking text in
  // tests that run later in the same process.
  KnownSecrets() { redact::forgetSecrets(); }
  ~KnownSecrets() override { redact::forgetSecrets(); }
};

TEST_F(KnownSecrets, MaskedInEveryEscapedForm) {
  const std::string secret = "eyJh/b+c=d e\"f";  // a JSON quote, "/", "+", "=" and a space
  redact::addSecret(secret);
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // Each row spells the same value in another encoding, and one mask must replace the full escaped
  // spelling. In a form body "+" stands for the space and "%2B" for the plus sign. In the row
  // encoded twice, "%252B" decodes to "%2B" and then to "+", so a single round of decoding would
  // miss it. Two copies side by side give two masks, six stars, and an incomplete copy is left
  // alone.
  const std::vector<Case> cases = {
      {"plain text", "x " + secret + " y", "x *** y"},
      {"JSON string", R"({"content":"eyJh/b+c=d e\"f","n":1})", R"({"content":"***","n":1})"},
      {"JSON with an escaped slash and \\u escapes", R"({"a":"eyJh\/b\u002bc\u003dd e\u0022f"})", R"({"a":"***"})"},
      {"JSON inside a JSON string", R"({"data":"{\"content\":\"eyJh\\\/b+c=d e\\\"f\"}"})",
       R"({"data":"{\"content\":\"***\"}"})"},
      {"form body", "content=eyJh%2Fb%2Bc%3Dd+e%22f&uuid=1", "content=***&uuid=1"},
      {"percent-encoded twice", "u=https%3A%2F%2Fh%3Fc%3DeyJh%252Fb%252Bc%253Dd%2520e%2522f", "u=https%3A%2F%2Fh%3Fc%3D***"},
      {"lower-case hex", "c=eyJh%2fb%2bc%3dd%20e%22f", "c=***"},
      {"twice in one text", secret + secret, "******"},
      {"a part of it is no match", "eyJh/b+c=d", "eyJh/b+c=d"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact::text(c.in), c.out) << c.what;
}

// Values under eight characters are ignored, as they would match ordinary text: with "true"
// remembered, the JSON below would lose its boolean and stop being valid.
TEST_F(KnownSecrets, ShortValuesAndTheMaskAreNotRemembered) {
  redact::addSecret("true");
  redact::addSecret(std::string(redact::kMask));
  redact::addSecret("1234567");  // one short of the minimum
  EXPECT_EQ(redact::text(R"({"ok":true,"n":1234567,"m":"***"})"), R"({"ok":true,"n":1234567,"m":"***"})");
}

// The order of the calls matters: the first three teach values by their names, the later ones find
// them again under names that are not secret themselves.
TEST_F(KnownSecrets, ValuesMaskedByNameAreLearnt) {
  // The detection payload is masked in its own answer by its name, then
  // sent on under a plain one; the query form and a header are learnt too.
  EXPECT_EQ(redact::text(R"({"data":{"payload":"c2lnbmVkLWRvYw=="}})"), R"({"data":{"payload":"***"}})");
  // The value is learnt decoded, as "tok/en 12345" with "%2F" and "+" resolved, which is the
  // spelling the echo check below looks for.
  EXPECT_EQ(redact::text("/x?access_token=tok%2Fen+12345&a=1"), "/x?access_token=***&a=1");
  EXPECT_EQ(redact::text(R"({"Authorization":"jwt-value-1"})"), R"({"Authorization":"***"})");
  // "content" is no secret name. The value is masked only because "%3D%3D" decodes to the "==" of
  // the payload learnt in the first call.
  EXPECT_EQ(redact::text("content=c2lnbmVkLWRvYw%3D%3D&uuid=u"), "content=***&uuid=u");
  // Both values come back under harmless names, one learnt from a query and one from a header
  // member.
  EXPECT_EQ(redact::text(R"({"echo":"tok/en 12345","who":"jwt-value-1"})"), R"({"echo":"***","who":"***"})");
  // A copy in the same text as the named one is masked as well.
  EXPECT_EQ(redact::text(R"({"secret":"robot-secret-1","again":"robot-secret-1"})"),
            R"({"secret":"***","again":"***"})");
}

TEST_F(KnownSecrets, ScopedNamesHoldOnlyWhileTheScopeLivesAndOnlyOnItsThread) {
  const std::string answer = R"({"content":"c2lnbmVkIHJlc291cmNlIHBheWxvYWQ=","id":1})";
  {
    // While this object lives, "content" counts as a secret name, but only for the thread that
    // created it.
    const redact::SecretNamesScope scope{"content"};
    std::string elsewhere;
    // The thread is joined at once, so it runs while the scope is still alive. Its unmasked result
    // therefore shows that the extra name is bound to the thread and not merely to the time.
    std::thread([&] { elsewhere = redact::text(R"({"content":"not secret here"})"); }).join();
    EXPECT_EQ(elsewhere, R"({"content":"not secret here"})");
    // This call masks the value by name and learns it as well, which the last check of the test
    // relies on.
    EXPECT_EQ(redact::text(answer), R"({"content":"***","id":1})");
  }
  // A different value is used on purpose: the one masked above is known by now and would be masked
  // whatever the name.
  EXPECT_EQ(redact::text(R"({"content":"plain text again"})"), R"({"content":"plain text again"})");
  // What the scope masked stays known.
  EXPECT_EQ(redact::text("c2lnbmVkIHJlc291cmNlIHBheWxvYWQ="), "***");
}

// The second argument is the wanted cut. The result is that position, the start of a known secret
// it would split, or the end of the text if that comes first. Here the secret fills bytes 10 to
// 19, so a cut at 15 moves back to 10, while cuts at 10 and 20 touch only its edges and stay.
TEST_F(KnownSecrets, CutPointNeverSplitsAKnownSecret) {
  redact::addSecret("abcdefghij");
  const std::string body = std::string(10, 'x') + "abcdefghij" + std::string(10, 'y');
  EXPECT_EQ(redact::cutPoint(body, 15), 10u);    // inside the secret: cut before it
  EXPECT_EQ(redact::cutPoint(body, 10), 10u);    // right before it
  EXPECT_EQ(redact::cutPoint(body, 20), 20u);    // right after it
  EXPECT_EQ(redact::cutPoint(body, 25), 25u);
  EXPECT_EQ(redact::cutPoint(body, 100), body.size());
  // The secret starts at byte 2 and "%63" fills bytes 4 to 6, so a cut at 6 falls inside the
  // escape. It has to move back to the start of the whole secret, not just to the start of the
  // escape.
  const std::string encoded = "q=ab%63defghij&z";  // "c" percent-encoded
  EXPECT_EQ(redact::cutPoint(encoded, 6), 2u);
}

TEST_F(KnownSecrets, TraceBodyCutInsideASecretShowsNoPartOfIt) {
  const std::string secret = "Zq4cQ4nJ7eX8lL0bH5mK";
  redact::addSecret(secret);
  // The limit falls after the first seven bytes of the secret. Cut there, the fragment would no
  // longer equal the known value and would pass the redactor unmasked, so the cut has to happen
  // before the secret.
  std::string body = std::string(trace::kBodyLimit - 7, 'a') + secret + "tail";
  std::vector<log::Field> fields;
  trace::addBody(fields, "body", body);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(std::get<std::string>(fields[0].second), std::string(trace::kBodyLimit - 7, 'a'));
  // The second field holds the size of the full body, not of the shortened text, so a reader can
  // tell that something was cut.
  EXPECT_EQ(std::get<int64_t>(fields[1].second), static_cast<int64_t>(body.size()));
}

// Swaps the shared stderr writer for one that collects the log lines in written_, so a test can
// compare them exactly.
class LoggerRedaction : public ::testing::Test {
 protected:
  LoggerRedaction() {
    saved_ = log::stderrWriter();
    // The lambda keeps a pointer to this fixture. The destructor has to put the old writer back,
    // or a later log line would write into a destroyed object.
    log::stderrWriter() = [this](std::string_view bytes) { written_ += bytes; };
  }
  ~LoggerRedaction() override { log::stderrWriter() = saved_; }

  std::string written_;

 private:
  log::Sink saved_;
};

// The same fields are logged three times. The debug line is dropped at level Warn, the warning
// goes out unmasked because no redactor is set yet, and the last line is masked in both the string
// field and the raw JSON field.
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
  // Members come out sorted by name, with level and msg among the fields, and the number 200 is
  // untouched by the redactor. The dropped line must leave no trace.
  EXPECT_EQ(written_,
            R"({"body":"{\"token\":\"s1\"}","headers":{"Authorization":"s2"},"level":"warning","msg":"as is","status_code":200})"
            "\n"
            R"({"body":"{\"token\":\"***\"}","headers":{"Authorization":"***"},"level":"debug","msg":"masked","status_code":200})"
            "\n");
}

TEST(TraceBody, JsonStaysJsonTextIsCutBinaryIsCounted) {
  // Formats the fields directly, without a logger or a redactor, so only the choices made by
  // addBody show.
  auto shape = [](std::string_view body) {
    std::vector<log::Field> fields;
    trace::addBody(fields, "body", body);
    return log::JsonLogger::format(log::Level::Debug, "m", fields);
  };
  // An empty body adds no field at all, not even a size of zero.
  EXPECT_EQ(shape(""), R"({"level":"debug","msg":"m"})" "\n");
  EXPECT_EQ(shape(R"({ "a" : [1, 2] })"), R"({"body":{"a":[1,2]},"level":"debug","msg":"m"})" "\n");
  EXPECT_EQ(shape("plain <text>"), R"({"body":"plain \u003ctext\u003e","level":"debug","msg":"m"})" "\n");
  // The length is given explicitly because the literal holds a zero byte, at which the string
  // would otherwise end. Bytes that are not text are reported by their count only.
  EXPECT_EQ(shape(std::string("\xff\x00\x01", 3)), R"({"body_bytes":3,"level":"debug","msg":"m"})" "\n");

  // A long body is cut at the limit, never inside a character, and says
  // how long it was.
  std::string big(trace::kBodyLimit - 1, 'a');
  // This character takes three bytes in UTF-8 and starts one byte before the limit, so a cut at
  // the limit would leave one third of it and make the text invalid. The cut steps back to
  // kBodyLimit - 1 instead.
  big += "字";
  big += std::string(100, 'b');
  const std::string line = shape(big);
  EXPECT_NE(line.find(R"("body":")" + std::string(trace::kBodyLimit - 1, 'a') + "\""), std::string::npos);
  EXPECT_NE(line.find("\"body_bytes\":" + std::to_string(big.size())), std::string::npos);
  EXPECT_EQ(line.find("字"), std::string::npos);
}

}  // namespace
}  // namespace vantorel
