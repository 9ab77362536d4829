// The parameter converters, the request decoder, the JSON text form, listen addresses and Basic
// credentials: the pure pieces under every method.
#include "rpc/converters.h"

#include <gtest/gtest.h>

#include "rpc/auth.h"
#include "util/host_port.h"
#include "rpc/methods.h"

namespace dvnt::rpc {
namespace {

using util::IsLocalHost;
using util::SplitHostPort;

// Turns a value or an error into one string, so a single table column can hold both kinds of
// outcome.
std::string Outcome(const Result<uint64_t>& r) {
  return r ? std::to_string(*r) : "error: " + r.error().message();
}

TEST(ConvertersTest, ToUint64AndToInt) {
  // Numbers lose their fraction toward zero and negatives then wrap: -1.5 becomes -1 and so 2^64 -
  // 1, while -0.5 becomes 0. Too large a number, like 1e300, stops at the maximum, but a string
  // one past the maximum is an error. Strings may have leading spaces and trailing text, as in "
  // 42abc", but no minus sign.
  const struct {
    Json value;
    std::string want;
  } cases[] = {
      {Json(7), "7"},
      {Json(7.9), "7"},
      {Json(-1), "18446744073709551615"},
      {Json(-1.5), "18446744073709551615"},
      {Json(-0.5), "0"},
      {Json(18446744073709551615ull), "18446744073709551615"},
      {Json(1e300), "18446744073709551615"},
      {Json(1e19), "10000000000000000000"},
      {Json("7"), "7"},
      {Json("  42abc"), "42"},
      {Json("18446744073709551615"), "18446744073709551615"},
      {Json("18446744073709551616"), "error: value out of range"},
      {Json("abc"), "error: expected integer"},
      {Json("-1"), "error: expected integer"},
      {Json(""), "error: expected integer"},
      {Json(true), "error: cannot convert bool to uint64"},
      {Json(nullptr), "error: cannot convert <nil> to uint64"},
      {Json::array(), "error: cannot convert []interface {} to uint64"},
      {Json::object(), "error: cannot convert map[string]interface {} to uint64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(toUint64(c.value)), c.want) << c.value.dump();
  }
  // The signed form agrees with the unsigned one read as two's complement: 18446744073709551615
  // and -1 are the same 64 bits, so both spellings give -1.
  EXPECT_EQ(toInt(Json(-1)).value(), -1);
  EXPECT_EQ(toInt(Json("18446744073709551615")).value(), -1);
  EXPECT_EQ(toInt(Json(-7.9)).value(), -7);
  // The message speaks of uint64 even though an int was asked for, so both converters share this
  // wording.
  EXPECT_EQ(toInt(Json(false)).error().message(), "cannot convert bool to uint64");
}

TEST(ConvertersTest, ToBool) {
  // A number is true when it is not zero, and it is tested before any cut to an integer: 0.5 is
  // true although it would truncate to 0. Strings are refused, even "true".
  const struct {
    Json value;
    bool ok;
    bool want;
  } cases[] = {
      {Json(true), true, true},     {Json(false), true, false},    {Json(1), true, true},
      {Json(0), true, false},       {Json(0.5), true, true},       {Json(-1), true, true},
      {Json("true"), false, false}, {Json(nullptr), false, false}, {Json::array(), false, false},
  };
  for (const auto& c : cases) {
    auto r = toBool(c.value);
    ASSERT_EQ(r.has_value(), c.ok) << c.value.dump();
    // A refused value falls back to false, which is why those rows carry false as the wanted
    // value.
    EXPECT_EQ(r.value_or(false), c.want) << c.value.dump();
  }
  EXPECT_EQ(toBool(Json("true")).error().message(), "cannot convert string to bool");
}

// A hash is 64 hex digits in either case, giving 32 bytes.
TEST(ConvertersTest, ParseHash) {
  const std::string lower(64, 'a');
  Hash want;
  want.fill(0xaa);
  EXPECT_EQ(parseHash(Json(lower)).value(), want);
  EXPECT_EQ(parseHash(Json(std::string(64, 'A'))).value(), want);
  Hash ordered{};
  ordered[0] = 0x01;  // bytes in the order written, not reversed
  EXPECT_EQ(parseHash(Json("01" + std::string(62, '0'))).value(), ordered);

  // The checks run in order: type, then hex form, then length. That is why 63 digits are reported
  // as odd hex and not as a wrong size, while 62 and 66 digits decode and are then refused as 31
  // and 33 bytes.
  const struct {
    Json value;
    std::string message;
  } failures[] = {
      {Json(5), "expected string, got float64"},
      {Json(nullptr), "expected string, got <nil>"},
      {Json(std::string(63, 'a')), "invalid hex: odd length hex string"},
      {Json("zz" + std::string(62, 'a')), "invalid hex: invalid hex character 'z' at offset 0"},
      {Json(std::string(62, 'a')), "expected 32-byte hash, got 31 bytes"},
      {Json(std::string(66, 'a')), "expected 32-byte hash, got 33 bytes"},
  };
  for (const auto& f : failures) {
    auto r = parseHash(f.value);
    // The assertion ends the test before the error is read from a result that holds a value.
    ASSERT_FALSE(r) << f.value.dump();
    EXPECT_EQ(r.error().message(), f.message);
  }
}

TEST(RequestDecodingTest, MembersAndRefusals) {
  // Member names match in any case, unknown members are ignored, null params count as an empty
  // list, and the id may be any JSON value, here an array.
  auto req = decodeRequest(R"({"METHOD":"getmininginfo","Id":[1],"PARAMS":null,"extra":5})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "getmininginfo");
  EXPECT_EQ(req->id, Json::array({1}));
  EXPECT_TRUE(req->params.empty());

  // Of two spellings of one member the later wins, whatever their order by name.
  req = decodeRequest(R"({"method":"a","METHOD":"b"})");
  ASSERT_TRUE(req);
  // In byte order METHOD sorts before method, so reading from a name-sorted object would give "a"
  // here. The order of the text has to survive parsing.
  EXPECT_EQ(req->method, "b");
  // The space after the closing brace is accepted; anything else after it is refused in the list
  // below.
  req = decodeRequest(R"({"METHOD":"b","method":"a","params":[1,"x"]} )");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "a");
  EXPECT_EQ(req->params, (Params{1, "x"}));
  // A request without an id is valid, and its id reads as null.
  EXPECT_TRUE(req->id.is_null());

  // These cover empty and cut-off text, values that are not objects, batches, a method or params
  // of the wrong type, and a second value or stray character after the request.
  for (const char* bad : {"", "[]", R"([{"method":"stop"}])", R"({"method":5})",
                          R"({"method":"x","params":{}})", R"({"method":"x","params":"a"})",
                          R"({"method":"x"} {})", R"({"method":"x"}x)", R"({"method":"x")", "7"}) {
    EXPECT_FALSE(decodeRequest(bad)) << bad;
  }
}

TEST(JsonTextTest, EscapesMarkupAndSortsMembers) {
  Json value = {{"b", "<a href='x'>&</a>"}, {"a", {{"z", 1}, {"y", 2}}}};
  EXPECT_EQ(EncodeJSON(value),
            R"({"a":{"y":2,"z":1},"b":"\u003ca href='x'\u003e\u0026\u003c/a\u003e"})");
  // The envelope keeps the order id, result, error, which is not the sorted one, and ends in a
  // newline. Both result and error are present, with null for the one that doesn't apply.
  EXPECT_EQ(encodeResponse(Json("i"), Json(true)),
            "{\"id\":\"i\",\"result\":true,\"error\":null}\n");
  EXPECT_EQ(encodeResponse(nullptr, RpcFail(-32601, "method not found: <x>")),
            "{\"id\":null,\"result\":null,\"error\":{\"code\":-32601,\"message\":\"method not "
            "found: \\u003cx\\u003e\"}}\n");
}

TEST(HostPortTest, Splits) {
  // An empty host is allowed, but a port is required. An IPv6 host needs brackets, since without
  // them the colon before the port can't be told from the others; the brackets are dropped from
  // the result.
  const struct {
    std::string addr;
    std::string want;  // host|port or the error
  } cases[] = {
      {"127.0.0.1:9332", "127.0.0.1|9332"},
      {"[::1]:9332", "::1|9332"},
      {"localhost:1", "localhost|1"},
      {":9332", "|9332"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"::1:9332", "address ::1:9332: too many colons in address"},
      {"[::1]9332", "address [::1]9332: missing port in address"},
      {"[::1:9332", "address [::1:9332: missing ']' in address"},
      {"a]:1", "address a]:1: unexpected ']' in address"},
      {"a[:1", "address a[:1: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.addr);
    EXPECT_EQ(hp ? hp->host + "|" + hp->port : hp.error().message(), c.want) << c.addr;
  }
  EXPECT_TRUE(IsLocalHost("127.0.0.1"));
  EXPECT_TRUE(IsLocalHost("::1"));
  EXPECT_TRUE(IsLocalHost("localhost"));
  EXPECT_FALSE(IsLocalHost(""));
  EXPECT_FALSE(IsLocalHost("0.0.0.0"));
  EXPECT_FALSE(IsLocalHost("127.0.0.2"));
}

TEST(BasicAuthTest, Credentials) {
  // "user:pa:ss" in base64; the password may hold colons.
  const std::string good = "Basic dXNlcjpwYTpzcw==";
  // The split is at the first colon, giving "user" and "pa:ss". The scheme word may be in any
  // case, as the next line shows.
  EXPECT_TRUE(CheckBasicAuth(good, "user", "pa:ss"));
  EXPECT_TRUE(CheckBasicAuth("bAsIc dXNlcjpwYTpzcw==", "user", "pa:ss"));
  // Besides a missing or different scheme, these include base64 without its padding and with a
  // character after it, so decoding has to be strict.
  for (const char* bad : {"", "Basic", "Basic ", "Bearer dXNlcjpwYTpzcw==", "Basic dXNlcjpwYTpzcw",
                          "Basic dXNlcjpwYTpzcw=x", "Basic dXNlcg==" /* no colon */}) {
    EXPECT_FALSE(CheckBasicAuth(bad, "user", "pa:ss")) << bad;
  }
  // Name and password must match exactly, including case and trailing spaces.
  EXPECT_FALSE(CheckBasicAuth(good, "user", "pa:sS"));
  EXPECT_FALSE(CheckBasicAuth(good, "usr", "pa:ss"));
  EXPECT_FALSE(CheckBasicAuth(good, "user", "pa:ss "));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  // Differing lengths compare unequal even when one string is the start of the other.
  EXPECT_FALSE(ConstantTimeEqual("a", "ab"));
}

}  // namespace
}  // namespace dvnt::rpc
