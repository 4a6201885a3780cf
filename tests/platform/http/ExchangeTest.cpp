#include <curl/curl.h>
#include <gtest/gtest.h>

#include "platform/http/Exchange.h"

namespace corvid {
namespace {

using namespace std::literals;
constexpr Exchange::Time now{};

int refusalOf(HTTPRequest request, bool allowInsecureHTTP = false) {
  const auto made = makeExchange(std::move(request), allowInsecureHTTP, now);
  return made ? 0 : made.failure().code;
}

Exchange exchangeFor(HTTPRequest request) {
  return makeExchange(std::move(request), false, now).value();
}

TEST(ExchangeTest, TakesHTTPSInAnyCase) {
  EXPECT_EQ(refusalOf({.url = "https://host/path"}), 0);
  EXPECT_EQ(refusalOf({.url = "HTTPS://host"}), 0);
}

TEST(ExchangeTest, TakesPlainHTTPOnlyWhereAllowed) {
  EXPECT_EQ(refusalOf({.url = "http://host/"}), CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(refusalOf({.url = "HTTP://host/"}), CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(refusalOf({.url = "http://host/"}, true), 0);
}

TEST(ExchangeTest, RefusesOtherSchemesAlways) {
  for (const char* url : {"ftp://host/", "file:///etc/passwd.", "gopher://host/", "://host/"})
    EXPECT_NE(refusalOf({.url = url}, true), 0) << url;
}

TEST(ExchangeTest, RefusesURLsWithoutAHost) {
  for (const char* url :
       {"", "host/path", "https:host", "https://", "https:///path", "https://?q", "https://:1/"})
    EXPECT_EQ(refusalOf({.url = url}), CURLE_URL_MALFORMAT) << url;
}

TEST(ExchangeTest, RefusesTextsThatAreNoURL) {
  for (const char* url : {"https://[::1/upload", "https://host:port/upload", "https://host/a b"})
    EXPECT_EQ(refusalOf({.url = url}), CURLE_URL_MALFORMAT) << url;
}

TEST(ExchangeTest, RefusesURLsWithAUserNameAndDoesNotRepeatIt) {
  const auto made = makeExchange({.url = "https://user:secret@host/"}, false, now);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.failure().code, CURLE_LOGIN_DENIED);
  EXPECT_EQ(made.failure().message.find("secret"), std::string::npos);
  EXPECT_EQ(refusalOf({.url = "https://host/path@with"}), 0);
}

TEST(ExchangeTest, RefusesNamesThatBelongToNobody) {
  EXPECT_EQ(refusalOf({.url = "https://storebags.corvid.invalid/x"}), CURLE_COULDNT_RESOLVE_HOST);
  EXPECT_EQ(refusalOf({.url = "https://HOST.INVALID:8443/"}), CURLE_COULDNT_RESOLVE_HOST);
  EXPECT_EQ(refusalOf({.url = "https://invalid.example/"}), 0);
}

TEST(ExchangeTest, RefusesOtherMethods) {
  EXPECT_EQ(refusalOf({.method = "PUT", .url = "https://host/"}), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(refusalOf({.method = "", .url = "https://host/"}), CURLE_BAD_FUNCTION_ARGUMENT);
}

TEST(ExchangeTest, RefusesHeadersThatWouldBecomeOthers) {
  const auto refusalOfHeader = [](std::string name, std::string value) {
    return refusalOf({.url = "https://host/", .headers = {{std::move(name), std::move(value)}}});
  };
  EXPECT_EQ(refusalOfHeader("X-Name", "tab\tand \xC3\xA4"), 0);
  for (const auto& value : {"a\r\nX-Other: b"s, "a\nb"s, "a\rb"s, "a\0b"s})
    EXPECT_EQ(refusalOfHeader("X-Name", value), CURLE_BAD_FUNCTION_ARGUMENT);
  for (const auto& name : {""s, "X Name"s, "X:Name"s, "X\r\nName"s, "X;"s, "\xC3\xA4"s})
    EXPECT_EQ(refusalOfHeader(name, "value"), CURLE_BAD_FUNCTION_ARGUMENT);
}

TEST(ExchangeTest, WritesHeaderLinesAndTakesTheLibrarysOwnAway) {
  const Exchange exchange = exchangeFor(
      {.url = "https://host/", .headers = {{"X-B", "2"}, {"accept", "a"}, {"X-Blank", " "}}});
  EXPECT_EQ(exchange.headerLines, "X-B: 2\0accept: a\0X-Blank;\0Content-Type:\0Expect:\0"s);
}

TEST(ExchangeTest, HoldsTheHostWithItsPort) {
  EXPECT_EQ(exchangeFor({.url = "https://host:8443/path"}).host, "host:8443");
  EXPECT_EQ(exchangeFor({.url = "https://host?query"}).host, "host");
  EXPECT_EQ(exchangeFor({.url = "https://[::1]:1/"}).host, "[::1]:1");
}

TEST(ExchangeTest, HoldsABodyForPostsOnly) {
  EXPECT_EQ(exchangeFor({.method = "POST", .url = "https://host/", .body = "b"}).body, "b");
  EXPECT_EQ(exchangeFor({.url = "https://host/", .body = "b"}).body, "");
}

TEST(ExchangeTest, EndsAtTheTimeOutAndNoLaterThanADay) {
  EXPECT_EQ(exchangeFor({.url = "https://host/", .timeout = 15s}).deadline, now + 15s);
  EXPECT_EQ(
      exchangeFor({.url = "https://host/", .timeout = std::chrono::milliseconds::max()}).deadline,
      now + 24h);
}

}  // namespace
}  // namespace corvid
