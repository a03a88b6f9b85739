/*
 * Pins down the exact text of log lines and checks that fields can be read back from them. Most
 * cases format a record at the fixed time kT and compare either the whole line or, through Tail,
 * just the attributes after the common prefix. The clock cases instead switch the process's time
 * zone through TZ, whose scope must enclose the conversion to local time. The limits on outside
 * values are tested through the constants themselves, while the cases on maps with many values
 * also rely on the current number of listed values.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "log/log.h"
#include "testing/env.h"
#include "text/text.h"

namespace rw::log {
namespace {

using namespace std::chrono;

// The last number is the offset in seconds: 2 * 3600 is the "+02:00" in kPrefix, so the two
// constants must change together.
constexpr platform::LocalTime kT{2026, 7, 7, 8, 50, 46, 123, 2 * 3600};
constexpr std::string_view kPrefix = "time=2026-07-07T08:50:46.123+02:00 level=INFO msg=m";

// The part of a line after the fixed prefix, without the line feed.
std::string Tail(std::initializer_list<Attr> attrs) {
  std::string line = FormatLine(kT, Level::Info, "m", attrs);
  EXPECT_TRUE(line.starts_with(kPrefix)) << line;
  EXPECT_TRUE(line.ends_with("\n")) << line;
  // Takes one byte off for the line feed; the space before the first attribute stays, which is why
  // expected tails start with one.
  return line.substr(kPrefix.size(), line.size() - kPrefix.size() - 1);
}

// Sets the zone for the whole process during one scope, so nothing else may depend on local time
// meanwhile.
class TZ {
 public:
  explicit TZ(const char* tz) {
    env_.Set("TZ", tz);
    ::tzset();
  }
  ~TZ() {
    // Restored by hand, because members are destroyed after this body, too late for the tzset
    // below to read the old value.
    env_.Restore();
    ::tzset();
  }

 private:
  rw::testing::ScopedEnv env_;
};

sys_time<milliseconds> At(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         milliseconds{ms};
}

TEST(FormatLine, StartEventExample) {
  // Needs a name: the attribute value holds a pointer to the list, which must live until the line
  // is formatted.
  List types{"exec", "url"};
  std::string line =
      FormatLine(kT, Level::Info, "connector started",
                 {{"version", "0.1.9"},
                  {"listen", "127.0.0.1:8787"},
                  {"config", R"(C:\Users\user\AppData\Roaming\orbelo-connector\config.json)"},
                  {"ui", "http://127.0.0.1:8787/"},
                  {"action_types", types}});
  EXPECT_EQ(
      line,
      R"(time=2026-07-07T08:50:46.123+02:00 level=INFO msg="connector started" version=0.1.9 )"
      R"(listen=127.0.0.1:8787 config=C:\Users\user\AppData\Roaming\orbelo-connector\config.json )"
      R"(ui=http://127.0.0.1:8787/ action_types="[exec url]")"
      "\n");
}

TEST(FormatLine, Time) {
  struct Case {
    platform::LocalTime t;
    std::string want;
  };
  // The offsets cover both signs and partial hours: 13 * 3600 + 45 * 60 is 825 minutes, so 13:45;
  // -1800 keeps its minus although the hour is 00; 561 is 9 minutes and 21 seconds, of which the
  // 21 are dropped. Year 999 and millisecond 7 check the zero padding.
  const Case cases[] = {
      {{2026, 7, 7, 8, 50, 46, 123, 0}, "2026-07-07T08:50:46.123Z"},
      {{2026, 7, 7, 8, 50, 46, 123, 7200}, "2026-07-07T08:50:46.123+02:00"},
      {{2026, 1, 2, 3, 4, 5, 7, -5 * 3600}, "2026-01-02T03:04:05.007-05:00"},
      {{2026, 12, 31, 23, 59, 59, 999, 5 * 3600 + 1800}, "2026-12-31T23:59:59.999+05:30"},
      {{2026, 12, 31, 0, 0, 0, 0, -(3 * 3600 + 1800)}, "2026-12-31T00:00:00.000-03:30"},
      {{1970, 1, 1, 0, 0, 0, 40, 13 * 3600 + 45 * 60}, "1970-01-01T00:00:00.040+13:45"},
      {{2026, 6, 1, 0, 0, 0, 0, -1800}, "2026-06-01T00:00:00.000-00:30"},
      {{999, 6, 1, 0, 0, 0, 0, 561}, "0999-06-01T00:00:00.000+00:09"},  // seconds of offset cut
  };
  for (const auto& c : cases) {
    std::string line = FormatLine(c.t, Level::Info, "m", {});
    EXPECT_EQ(line, "time=" + c.want + " level=INFO msg=m\n");
  }
}

TEST(FormatLine, TimeFromClock) {
  {
    TZ tz("UTC0");
    // Milliseconds are cut off, not rounded.
    auto t = At(2026, 7, 7, 8, 50, 46, 123) + microseconds{999};
    EXPECT_EQ(FormatLine(t, Level::Info, "m", {}),
              "time=2026-07-07T08:50:46.123Z level=INFO msg=m\n");
    // One microsecond before the epoch must round down to .999 of the previous second; cutting
    // towards zero would give 1970 instead.
    auto before = sys_days{year{1970} / 1 / 1} - microseconds{1};
    EXPECT_EQ(FormatLine(before, Level::Info, "m", {}),
              "time=1969-12-31T23:59:59.999Z level=INFO msg=m\n");
  }
  {
    // In POSIX zone strings the sign is reversed: "-1" is one hour east of UTC. Summer time runs
    // from the last Sunday of March to the last Sunday of October.
    TZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(FormatLine(At(2026, 7, 7, 6, 50, 46, 123), Level::Info, "m", {}),
              "time=2026-07-07T08:50:46.123+02:00 level=INFO msg=m\n");
    // 23:30 UTC plus one hour falls on the next day, so the date must come from local time as
    // well.
    EXPECT_EQ(FormatLine(At(2026, 1, 7, 23, 30, 0, 5), Level::Info, "m", {}),
              "time=2026-01-08T00:30:00.005+01:00 level=INFO msg=m\n");
  }
  {
    // West of UTC the date moves back: 02:00 less four hours of summer offset is 22:00 the day
    // before.
    TZ tz("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(FormatLine(At(2026, 7, 7, 2, 0, 0, 999), Level::Info, "m", {}),
              "time=2026-07-06T22:00:00.999-04:00 level=INFO msg=m\n");
  }
  {
    // The angle brackets let a zone name hold a sign and digits.
    TZ tz("<+0530>-5:30");
    platform::LocalTime lt = platform::ToLocalTime(At(2026, 7, 7, 0, 0, 0, 1));
    EXPECT_EQ(lt.offset_seconds, 5 * 3600 + 1800);
    EXPECT_EQ(lt.hour, 5);
    EXPECT_EQ(lt.minute, 30);
    EXPECT_EQ(lt.millisecond, 1);
  }
}

TEST(FormatLine, Levels) {
  EXPECT_EQ(levelName(Level::Debug), "DEBUG");
  EXPECT_EQ(levelName(Level::Info), "INFO");
  EXPECT_EQ(levelName(Level::Warn), "WARN");
  EXPECT_EQ(levelName(Level::Error), "ERROR");
  // Values between and beyond the named levels: 12 is four above Error, and -6 is two below Debug,
  // the lowest name.
  EXPECT_EQ(levelName(static_cast<Level>(2)), "INFO+2");
  EXPECT_EQ(levelName(static_cast<Level>(-6)), "DEBUG-2");
  EXPECT_EQ(levelName(static_cast<Level>(12)), "ERROR+4");
  EXPECT_EQ(FormatLine(kT, Level::Warn, "w", {}),
            "time=2026-07-07T08:50:46.123+02:00 level=WARN msg=w\n");
  EXPECT_EQ(FormatLine(kT, Level::Error, "e", {}),
            "time=2026-07-07T08:50:46.123+02:00 level=ERROR msg=e\n");
  EXPECT_EQ(FormatLine(kT, Level::Debug, "d", {}),
            "time=2026-07-07T08:50:46.123+02:00 level=DEBUG msg=d\n");
}

TEST(FormatLine, Messages) {
  EXPECT_EQ(FormatLine(kT, Level::Info, "shutting down", {}),
            "time=2026-07-07T08:50:46.123+02:00 level=INFO msg=\"shutting down\"\n");
  EXPECT_EQ(FormatLine(kT, Level::Info, "", {}),
            "time=2026-07-07T08:50:46.123+02:00 level=INFO msg=\"\"\n");
  EXPECT_EQ(FormatLine(kT, Level::Info, "plugin handshake (hello)",
                       {{"remote", "127.0.0.1:51234"}, {"origin", ""}}),
            "time=2026-07-07T08:50:46.123+02:00 level=INFO msg=\"plugin handshake (hello)\" "
            "remote=127.0.0.1:51234 origin=\"\"\n");
  // A line feed in the message must come out escaped, or one record would take two lines.
  EXPECT_EQ(FormatLine(kT, Level::Info, "line\n", {}),
            "time=2026-07-07T08:50:46.123+02:00 level=INFO msg=\"line\\n\"\n");
}

TEST(FormatLine, Values) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {R"(C:\Users\x\config.json)", R"(C:\Users\x\config.json)"},
      {R"(C:\Program Files\x.exe)", R"("C:\\Program Files\\x.exe")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"("a\"b")"},
      {"two\nlines", R"("two\nlines")"},
      {"tab\there", R"("tab\there")"},
      {"\x01", R"("\x01")"},
      {"del\x7f", R"("del\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"cut\xc3", R"("cut\xc3")"},
      {"nb\u00a0sp", R"("nb\u00a0sp")"},
      {"ideo\u3000sp", R"("ideo\u3000sp")"},
      {"zw\u200bsp", R"("zw\u200bsp")"},
      {"\u00c9lodie", "\u00c9lodie"},
      {"\u00c9lodie Dupr\u00e9", "\"\u00c9lodie Dupr\u00e9\""},
      {"\U0001f4de", "\U0001f4de"},
      {"back\\slash", "back\\slash"},
      {"+33 1 23 45 67 89", R"("+33 1 23 45 67 89")"},
      {"+33123456789", "+33123456789"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tail({{"k", c.value}}), " k=" + c.want) << c.want;
  }
}

TEST(FormatLine, Keys) {
  // Keys follow the same quoting rule as values; a bare space or equals sign would blur where the
  // key ends.
  EXPECT_EQ(Tail({{"a b", "v"}}), R"( "a b"=v)");
  EXPECT_EQ(Tail({{"", "v"}}), R"( ""=v)");
  EXPECT_EQ(Tail({{"k=", "v"}}), R"( "k="=v)");
  EXPECT_EQ(Tail({{"default_country", "33"}}), " default_country=33");
}

TEST(FormatLine, Integers) {
  EXPECT_EQ(Tail({{"actions", 3}}), " actions=3");
  EXPECT_EQ(Tail({{"n", 0}}), " n=0");
  EXPECT_EQ(Tail({{"n", -42}}), " n=-42");
  EXPECT_EQ(Tail({{"n", std::int64_t{9223372036854775807}}}), " n=9223372036854775807");
  // Taken from numeric_limits because a literal cannot express it: the digits are read before the
  // minus and do not fit a signed 64-bit integer.
  EXPECT_EQ(Tail({{"n", std::numeric_limits<std::int64_t>::min()}}), " n=-9223372036854775808");
  EXPECT_EQ(Tail({{"n", std::size_t{17}}}), " n=17");
}

TEST(FormatLine, Lists) {
  List two{"exec", "url"}, one{"exec"}, none{}, oneEmpty{""}, spaced{"a b"}, quote{"a\"b"};
  EXPECT_EQ(Tail({{"action_types", two}}), R"( action_types="[exec url]")");
  EXPECT_EQ(Tail({{"action_types", one}}), " action_types=[exec]");
  EXPECT_EQ(Tail({{"l", none}}), " l=[]");
  // A list holding one empty string looks the same as an empty list, since elements are joined
  // without quotes of their own.
  EXPECT_EQ(Tail({{"l", oneEmpty}}), " l=[]");
  EXPECT_EQ(Tail({{"l", spaced}}), R"( l="[a b]")");
  EXPECT_EQ(Tail({{"l", quote}}), R"( l="[a\"b]")");
}

TEST(FormatLine, Maps) {
  FieldMap form{{"number", {"42"}}, {"name", {"Ann"}}};
  // The map was filled with "number" first; the output follows key order, so "name" leads.
  EXPECT_EQ(Tail({{"fields", form}, {"origin", ""}}),
            R"( fields="map[name:[Ann] number:[42]]" origin="")");
  FieldMap empty;
  EXPECT_EQ(Tail({{"fields", empty}}), " fields=map[]");
  FieldMap single{{"number", {"42"}}};
  EXPECT_EQ(Tail({{"fields", single}}), " fields=map[number:[42]]");
  // Ascending byte order: upper case before lower case, shorter prefix first.
  FieldMap order{{"b", {"1", "2"}}, {"B", {}}, {"a", {""}}, {"ab", {"x\ny"}}, {"\u00e9", {"e"}}};
  // The accented key comes last because its first UTF-8 byte is above the ASCII range.
  EXPECT_EQ(Tail({{"fields", order}}), " fields=\"map[B:[] a:[] ab:[x\\ny] b:[1 2] \u00e9:[e]]\"");
  FieldMap weird{{"k", {"v=1"}}};
  // The equals sign within a value puts quotes around the whole map, not around that value.
  EXPECT_EQ(Tail({{"fields", weird}}), R"( fields="map[k:[v=1]]")");
}

TEST(FormatLine, OutsideValuesAreBounded) {
  const std::string mark(text::kCutMark);
  // The longest text that is kept whole, and one that is a byte longer.
  const std::string exact(kMaxOutsideBytes, 'x'), over = exact + "y";
  EXPECT_EQ(Tail({{"n", Cut{"0612"}}, {"e", Cut{""}}}), R"( n=0612 e="")");
  EXPECT_EQ(Tail({{"n", Cut{exact}}}), " n=" + exact);
  EXPECT_EQ(Tail({{"n", Cut{over}}}), " n=" + exact + mark);
  // Cut before a character that would not fit whole; control bytes are then quoted as always.
  const std::string accents = std::string(kMaxOutsideBytes - 1, '\x01') + "\u00e9";
  // The two-byte letter starts at the last allowed byte, so it is dropped whole. The limit counts
  // bytes before quoting: the kept control bytes grow to four characters apiece afterwards.
  EXPECT_EQ(
      Tail({{"n", Cut{accents}}}), " n=\"" + [] {
        std::string s;
        for (std::size_t i = 0; i + 1 < kMaxOutsideBytes; ++i) s += "\\x01";
        return s;
      }() + mark + "\"");

  FieldMap small{{"number", {"42"}}, {"name", {"Ann"}}};
  EXPECT_EQ(Tail({{"fields", CutMap{&small}}}), R"( fields="map[name:[Ann] number:[42]]")");
  EXPECT_EQ(Tail({{"fields", CutMap{nullptr}}}), " fields=map[]");

  // 40 short values under 3 keys: the first 32 in key order, then the count of the others.
  FieldMap many{{"a", {}}, {"b", {}}, {"c", {}}};
  // The 30 values of "a" leave room for two of "b". The other three of "b" and the five of "c"
  // make the 8 in the count, and "c" itself is not shown.
  for (int i = 0; i < 30; ++i) many["a"].push_back(std::to_string(i));
  for (int i = 0; i < 5; ++i) many["b"].push_back("b" + std::to_string(i));
  for (int i = 0; i < 5; ++i) many["c"].push_back("c");
  std::string want = " fields=\"map[a:[";
  for (int i = 0; i < 30; ++i) want += (i ? " " : "") + std::to_string(i);
  want += "] b:[b0 b1] (+8 more)]\"";
  EXPECT_EQ(Tail({{"fields", CutMap{&many}}}), want);

  // Long keys and values: each cut, and the whole kept to a few kilobytes.
  FieldMap big;
  // These keys differ only in their last digits, which the cut removes, so they look alike in the
  // output.
  for (int i = 0; i < 100; ++i) big[std::string(1000, 'k') + std::to_string(i)] = {over, "v"};
  const std::string line = Tail({{"fields", CutMap{&big}}});
  // The size is tested before an entry is begun, so one cut key and one cut value may go past the
  // limit; the 64 leaves room for the field name, punctuation and the count.
  EXPECT_LT(line.size(), kMaxOutsideFormBytes + 2 * (kMaxOutsideBytes + mark.size()) + 64);
  EXPECT_NE(line.find("k" + mark + ":[" + exact + mark + " v]"), std::string::npos);
  EXPECT_TRUE(line.ends_with(" more)]\"")) << line.substr(line.size() - 40);
}

TEST(FormatLine, ErrorsAndOrder) {
  // Attributes keep the order in which they are passed, unlike the keys of a map, and the quotes
  // inside the error text are escaped.
  rw::Error err("exec action \"x\": empty path");
  EXPECT_EQ(
      FormatLine(kT, Level::Error, "action failed",
                 {{"action", "x"}, {"type", "exec"}, {"err", err}}),
      "time=2026-07-07T08:50:46.123+02:00 level=ERROR msg=\"action failed\" action=x type=exec "
      "err=\"exec action \\\"x\\\": empty path\"\n");
}

TEST(FormatLine, AppendLineAppends) {
  // Text already in the string must survive.
  std::string out = "x";
  appendLine(out, kT, Level::Info, "m", {{"a", 1}});
  EXPECT_EQ(out, "xtime=2026-07-07T08:50:46.123+02:00 level=INFO msg=m a=1\n");
}

// A field read back from a line as the logger writes it, whatever its value held.
TEST(FieldValue, ReadsBackWhatWasWritten) {
  const List types = {"exec", "url"};
  // The zone of the machine decides how this time prints, so the fields are checked one by one
  // instead of the whole line.
  const std::string line =
      FormatLine(std::chrono::system_clock::time_point{}, Level::Error, "start failed",
                 {{"step", "http server"},
                  {"err", "listen: \"x\" step=fake\tend"},
                  {"types", types},
                  {"bare", "C:\\x"}});
  EXPECT_EQ(FieldValue(line, "msg"), "start failed");
  EXPECT_EQ(FieldValue(line, "step"), "http server");
  // This value holds a quote, a tab and something that looks like a field, so it comes back right
  // only if the escapes are undone and the closing quote is found correctly.
  EXPECT_EQ(FieldValue(line, "err"), "listen: \"x\" step=fake\tend");
  EXPECT_EQ(FieldValue(line, "types"), "[exec url]");
  EXPECT_EQ(FieldValue(line, "bare"), "C:\\x");
  EXPECT_EQ(FieldValue(line, "fake"), std::nullopt) << "a key inside a quoted value is no field";
  // A quoted value without its closing quote gives nothing, not the part that is there.
  EXPECT_EQ(FieldValue("level=ERROR err=\"cut", "err"), std::nullopt);
}

}  // namespace
}  // namespace rw::log
