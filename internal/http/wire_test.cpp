// The wire format without sockets: tokens, targets, dates, reply heads, and reading and checking
// request heads.
#include "http/wire.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <string>

#include "http/http.h"
#include "http/request.h"

namespace rw::http {
namespace {

namespace bhttp = boost::beast::http;

// Each row gives a target, whether it is accepted, and the path and query expected when it is.
TEST(Wire, ParseTarget) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, query;
  };
  // The rows walk the branches of ParseTarget. "//call?x" starts with a slash, so "call" stays in
  // the path and is not taken for a host. An absolute target without a path gives an empty path,
  // not "/". The refused rows cover bad or cut escapes, a missing scheme separator, an empty
  // scheme and a scheme that starts with a digit.
  const Case cases[] = {
      {"/", true, "/", ""},
      {"/a/b?x=1&y=2", true, "/a/b", "x=1&y=2"},
      {"/a%2Fb", true, "/a/b", ""},
      {"/a+b%20c", true, "/a+b c", ""},
      {"/%41%62", true, "/Ab", ""},
      {"/p?q=%2F+%zz", true, "/p", "q=%2F+%zz"},  // the query is passed on raw
      {"/p?", true, "/p", ""},
      {"//call?x", true, "//call", "x"},
      {"http://example.com:8080/a%2Fb?z=1", true, "/a/b", "z=1"},
      {"HTTP://example.com/x", true, "/x", ""},
      {"http://example.com?q", true, "", "q"},
      {"http://example.com", true, "", ""},
      {"*", true, "*", ""},
      {"/%zz", false, "", ""},
      {"/%4", false, "", ""},
      {"/a%", false, "", ""},
      {"relative/path", false, "", ""},
      {"://host/x", false, "", ""},
      {"1http://host/x", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    // Filled beforehand to prove that both are overwritten: the path is built by appending, so a
    // missing clear would show up as "stale/a/b".
    std::string path = "stale", query = "stale";
    EXPECT_EQ(wire::ParseTarget(c.target, path, query), c.ok) << c.target;
    // After a refusal the contents of path and query are not part of the contract, so they are not
    // compared.
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

TEST(Wire, FormatDate) {
  struct Case {
    std::int64_t t;
    std::string text;
  };
  // The pair 951782399 and 951782400 steps over midnight into the leap day of 2000, a century year
  // that is a leap year. The 1994 row needs zero padding in both day and hour. The 2100 row lies
  // beyond the range of a signed 32-bit count, so it fails if the seconds are narrowed on the way.
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782399, "Mon, 28 Feb 2000 23:59:59 GMT"},  {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"}, {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    const auto d = wire::FormatDate(c.t);
    // DateText has no terminator, so the string is built with an explicit size.
    EXPECT_EQ(std::string(d.data(), d.size()), c.text) << c.t;
  }
}

TEST(Headers, LookupIgnoresCaseAndSetReplacesEveryValue) {
  Request req;
  // Two spellings of one name show that the lookup gives the first match. The empty value shows
  // why HasHeader is needed: Header alone gives "" for it.
  req.headers = {{"content-TYPE", "a"}, {"Content-Type", "b"}, {"X-Empty", ""}};
  EXPECT_EQ(req.Header("Content-Type"), "a");
  EXPECT_TRUE(req.HasHeader("x-empty"));
  EXPECT_EQ(req.Header("x-empty"), "");
  EXPECT_FALSE(req.HasHeader("Missing"));

  Response w;
  w.headers = {{"vary", "1"}, {"Other", "o"}, {"VARY", "2"}};
  w.Set("Vary", "3");
  // The new value takes the place of the first match, with the spelling passed to Set, and the
  // later "VARY" is gone. The vectors are compared in order, so a Set that erased and then
  // appended would fail.
  EXPECT_EQ(w.headers, (Headers{{"Vary", "3"}, {"Other", "o"}}));
  w.Set("Copy", w.Get("other"));  // the value points into the vector that Set grows
  EXPECT_EQ(w.Get("copy"), "o");
  w.Del("OTHER");
  EXPECT_EQ(w.headers, (Headers{{"Vary", "3"}, {"Copy", "o"}}));
  EXPECT_EQ(w.Get("other"), "");
}

TEST(Headers, ErrorReplacesTypeAndLengthButKeepsTheRest) {
  Response w;
  w.status = 200;
  // Content-Length appears twice in different case, so removing just the first match, or matching
  // the exact spelling, leaves a length that belongs to the old body.
  w.headers = {{"Access-Control-Allow-Origin", "*"},
               {"content-length", "99"},
               {"Content-Type", "text/html"},
               {"Content-Length", "12"}};
  w.body = "partial page";
  Error(w, 403, "forbidden");
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "forbidden\n");
  // The cross-origin header has to survive: without it a browser would keep the error text from a
  // page of another origin.
  EXPECT_EQ(w.headers, (Headers{{"Access-Control-Allow-Origin", "*"},
                                {"Content-Type", "text/plain; charset=utf-8"},
                                {"X-Content-Type-Options", "nosniff"}}));
}

TEST(Wire, Tokens) {
  EXPECT_TRUE(wire::EqualASCII("Content-LENGTH", "content-length"));
  EXPECT_FALSE(wire::EqualASCII("content-length", "content-lengt"));
  EXPECT_FALSE(wire::EqualASCII("\xc3\x89", "\xc3\xa9"));  // only ASCII letters fold
  // Holds every punctuation character that IsTokenChar accepts, so dropping one from its list
  // fails here.
  EXPECT_TRUE(wire::IsToken("X-Custom_1!#$%&'*+.^`|~"));
  for (const char* s : {"", "Bad Name", "a:b", "a\tb", "caf\xc3\xa9", "a\"b", "(x)"}) {
    EXPECT_FALSE(wire::IsToken(s)) << s;
  }
  struct Case {
    std::string list, token;
    bool has;
  };
  // Items are compared whole, so "closed" and "enclose" do not count as "close". Empty items
  // around commas are passed over, and an empty list never enters the loop.
  const Case cases[] = {
      {"close", "close", true},         {"keep-alive, Close", "close", true},
      {" \tclose\t ,x", "close", true}, {"closed, enclose", "close", false},
      {",,close,,", "close", true},     {"", "close", false},
      {"keep-alive", "close", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::HasToken(c.list, c.token), c.has) << c.list;
  // The first call leaves ", b" and a tab; the second finds the comma at 0 and gives an empty
  // item; the third finds no comma and empties the list.
  std::string_view list = " a ,, b\t";
  EXPECT_EQ(wire::PopItem(list), "a");
  EXPECT_EQ(wire::PopItem(list), "");
  EXPECT_EQ(wire::PopItem(list), "b");
  EXPECT_TRUE(list.empty());
}

// Compares whole heads byte for byte, so the order of the fields is fixed too: the handler's
// fields, then Date, Content-Length and the server's own Connection.
TEST(Wire, WriteHead) {
  constexpr std::string_view kDate = "Thu, 01 Jan 1970 00:00:00 GMT";
  struct Case {
    std::string name;
    Response r;
    wire::ReplyShape shape;
    std::string head;
    // True for a GET with an empty body as well, where Content-Length is 0; false for 204 and for
    // HEAD, even when the Response holds a body.
    bool body_follows;
    bool closes;
  };
  const std::string date = "Date: " + std::string(kDate) + "\r\n";
  // In the X-Split row the explicit size 17 keeps the final NUL, at which a plain literal would
  // stop. CR, LF and NUL each become one space, so the value reads "a", two spaces, "X-Injected:
  // 1" and one space, all on a single line. Where the handler's own Connection value holds
  // "close", no second Connection field is written.
  const Case cases[] = {
      {"plain",
       {200, {{"Content-Type", "text/plain"}}, "hi"},
       {},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + date + "Content-Length: 2\r\n\r\n",
       true,
       false},
      {"framing is the server's",
       {200, {{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}, {"Date", "x"}}, "abc"},
       {},
       "HTTP/1.1 200 OK\r\nDate: x\r\nContent-Length: 3\r\n\r\n",
       true,
       false},
      {"no length on 204 and 304",
       {204, {{"Content-Length", "5"}}, "dropped"},
       {},
       "HTTP/1.1 204 No Content\r\n" + date + "\r\n",
       false,
       false},
      {"HEAD states the length it was given",
       {200, {{"Content-Length", "1234"}}, ""},
       {.head = true},
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 1234\r\n\r\n",
       false,
       false},
      {"HEAD ignores a length that is no number",
       {200, {{"Content-Length", "12a"}}, "hello"},
       {.head = true},
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 5\r\n\r\n",
       false,
       false},
      {"GET never states a length it does not send",
       {200, {{"Content-Length", "1234"}}, ""},
       {},
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\n\r\n",
       true,
       false},
      {"values cannot start a line, names must be tokens",
       {200, {{"X-Split", std::string("a\r\nX-Injected: 1\0", 17)}, {"Bad Name", "v"}}, ""},
       {},
       "HTTP/1.1 200 OK\r\nX-Split: a  X-Injected: 1 \r\n" + date + "Content-Length: 0\r\n\r\n",
       true,
       false},
      {"the server closes",
       {404, {}, "x"},
       {.close = true},
       "HTTP/1.1 404 Not Found\r\n" + date + "Content-Length: 1\r\nConnection: close\r\n\r\n",
       true,
       true},
      {"the handler closes",
       {200, {{"Connection", "keep-alive, close"}}, ""},
       {},
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\n" + date + "Content-Length: 0\r\n\r\n",
       true,
       true},
      {"HTTP/1.0 kept alive",
       {200, {}, ""},
       {.version = 10},
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n",
       true,
       false},
      {"unknown status",
       {299, {}, ""},
       {},
       "HTTP/1.1 299 status code 299\r\n" + date + "Content-Length: 0\r\n\r\n",
       true,
       false},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    // A copy, because WriteHead writes its decision on closing back into shape and the cases are
    // const.
    auto shape = c.shape;
    EXPECT_EQ(wire::WriteHead(out, c.r, shape, kDate), c.body_follows) << c.name;
    EXPECT_EQ(out, c.head) << c.name;
    EXPECT_EQ(shape.close, c.closes) << c.name;
  }
  EXPECT_EQ(wire::StatusText(431), "431 Request Header Fields Too Large");
}

// Feeds raw to a request parser as the connection does, from one buffer, and applies the same
// checks: the status that refuses the request, 0 when it would be served, -1 when it is cut short.
int Parse(std::string_view raw, Request& req) {
  wire::RequestParser parser(req);
  boost::system::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
  // No row expects -1, so a head or body that the parser finds incomplete fails its row instead of
  // passing for a refusal.
  if (ec == bhttp::error::need_more) return -1;
  // raw still begins at the request line here; the bytes taken are dropped only after this check.
  if (ec) return wire::RefusalFor(ec, raw);
  raw.remove_prefix(used);
  // The first refusal wins: the head's fields are judged before the target, and both before the
  // body loop below.
  if (const int status = wire::CheckHead(req, parser.version())) return status;
  if (!wire::ParseTarget(req.target, req.path, req.query)) return 400;
  while (!parser.is_done()) {
    used = parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
    // need_more is no refusal here, since the parser may have taken part of the body and want
    // another call.
    if (ec && ec != bhttp::error::need_more) return wire::RefusalFor(ec, {});
    // Without progress another round would see the same bytes again, so this is what ends the loop
    // on a body cut short.
    if (used == 0) return -1;
    raw.remove_prefix(used);
  }
  return 0;
}

// n short header fields, each on a line of its own.
std::string fields(std::size_t n) {
  std::string out;
  // The line break comes first in each field, so the result follows directly on a request line,
  // and the caller adds the end of the last field. fields(2) gives X0 and X1.
  for (std::size_t i = 0; i < n; ++i) out += "\r\nX" + std::to_string(i) + ": v";
  return out;
}

TEST(Request, HeadsAreCheckedAsStrictlyAsTheProtocolAsks) {
  struct Case {
    std::string head;  // request line and fields, without the empty line
    std::string body;
    int status;
  };
  // One chunk of five bytes, then the zero chunk and the empty line that end the body. It decodes
  // to "hello", the same body that other rows send plain.
  const std::string chunk = "5\r\nhello\r\n0\r\n\r\n";
  // With Transfer-Encoding, 501 is for a list that ends in a single "chunked" after another
  // coding: the framing is clear but the coding is not served. Where "chunked" is missing,
  // repeated or not last, the end of the body is in doubt and the answer is 400. For the size
  // limit, a value of kMaxHeaderBytes is over it once the request line is added, while 64 bytes
  // less leaves room for that line. The field count is tried at the limit and one above.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8787", "", 0},
      {"GET / HTTP/1.0", "", 0},
      // Host: one field, a host and an optional port of digits.
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a", "", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\nhost: b", "", 400},
      {"GET / HTTP/1.1\r\nHost: [::1]:8787", "", 0},
      {"GET / HTTP/1.1\r\nHost: localhost", "", 0},
      {"GET / HTTP/1.1\r\nHost: ", "", 0},
      {"GET / HTTP/1.1\r\nHost: a.example:", "", 0},
      {"GET / HTTP/1.1\r\nHost: %61b-c_d~e", "", 0},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:http", "", 400},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:80x", "", 400},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:-1", "", 400},
      {"GET / HTTP/1.1\r\nHost: [::1]x", "", 400},
      {"GET / HTTP/1.1\r\nHost: [::1", "", 400},
      {"GET / HTTP/1.1\r\nHost: []", "", 400},
      {"GET / HTTP/1.1\r\nHost: a:b:80", "", 400},
      {"GET / HTTP/1.1\r\nHost: a b", "", 400},
      {"GET / HTTP/1.1\r\nHost: a/b", "", 400},
      {"GET / HTTP/1.1\r\nHost: %4", "", 400},
      {"GET / HTTP/1.1\r\nHost: caf\xc3\xa9", "", 400},
      // Transfer-Encoding: "chunked" last and once; with a Content-Length only as the parser
      // allows.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked", chunk, 0},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: Chunked", chunk, 0},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 5", "hello", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: gzip", "hello", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5", chunk, 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked", chunk, 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\nContent-Length: 5", "hello",
       400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip", "hello", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip", chunk, 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked", chunk, 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked", chunk, 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: ,", chunk, 400},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked", chunk, 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked", chunk, 501},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked", chunk, 501},
      // Line ends: CRLF throughout; the version is judged only on a well-formed request line.
      {"GET / HTTP/1.1\nHost: a", "", 400},
      {"GET / HTTP/1.1\n", "", 400},
      {"GET / HTTP/1.1\r\nHost: a\n", "", 400},
      {"GET / HTTP/2.0\r\nHost: a", "", 505},
      {"GET / HTTP/2.0\nHost: a", "", 400},
      {"GET / HTTP/x.1\r\nHost: a", "", 400},
      {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBytes, 'x'), "", 431},
      {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBytes - 64, 'x'), "", 0},
      {"GET / HTTP/1.1" + fields(kMaxHeaderFields), "", 0},
      {"GET / HTTP/1.1" + fields(kMaxHeaderFields + 1), "", 431},
      {"GET / HTTP/1.1" + fields(200'000), "", 431},
      {"GET /%zz HTTP/1.1", "", 400},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so that no header or body from the row before can affect the result.
    Request req;
    EXPECT_EQ(Parse(c.head + "\r\n\r\n" + c.body, req), c.status) << c.head;
    // The body is compared only for served rows, where chunked framing must have been removed.
    if (c.status == 0 && !c.body.empty()) {
      EXPECT_EQ(req.body, "hello") << c.head;
    }
  }
}

}  // namespace
}  // namespace rw::http
