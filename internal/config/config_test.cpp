/*
 * Checks the configuration record on its way between file, JSON text and memory, mostly by writing
 * a text, loading or seeding from it, and comparing fields, messages or the bytes written back.
 * The fixture gives a test its own folder, with put and file as direct access to the configuration
 * file, so that Load, Seed and Save are judged against bytes they did not handle themselves.
 * Secrets are random, so tests match their form or compare two of them, and copy one over where
 * whole records must be equal. Several tests also look at the folder afterwards, to show that
 * reading or a failed save left nothing behind.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "testing/files.h"

namespace rw::config {
namespace {

namespace fs = std::filesystem;

// newSecret turns 24 random bytes into two hexadecimal digits each, hence 48. Used with
// regex_match, which must cover the whole text, so a longer secret fails too.
const std::regex kSecret("[0-9a-f]{48}");

// A fresh folder per test; the configuration file goes one folder below it, as in real use.
class ConfigTest : public ::testing::Test {
 protected:
  // Writes the file without going through Save, so a test can set up texts that Save would not
  // produce. The parent folder has to be made first, because the fixture starts with the root
  // folder alone.
  void put(const std::string& text) {
    fs::create_directories(fs::path(path_).parent_path());
    rw::testing::Put(path_, text);
  }
  std::string file() const { return rw::testing::Slurp(path_); }

  // The order of these three members matters: they are initialised as declared, and root_ is taken
  // from dir_, path_ from root_.
  rw::testing::TempDir dir_{"config"};
  const fs::path root_ = dir_.root();
  const std::string path_ = (root_ / "orbelo-connector" / "config.json").string();
};

TEST_F(ConfigTest, DefaultFileHasFiveLines) {
  Config cfg = Default().value();
  ASSERT_TRUE(Save(path_, cfg));
  // The empty allowed_origins and default_country are left out, while absent actions are still
  // written, as null. The pattern ends at the closing brace, so a line feed after it would fail
  // the match.
  const std::regex layout(
      "\\{\n"
      "  \"listen\": \"127\\.0\\.0\\.1:8787\",\n"
      "  \"secret\": \"[0-9a-f]{48}\",\n"
      "  \"actions\": null\n"
      "\\}");
  std::string text = file();
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  EXPECT_EQ(text, ToJSON(cfg, Layout::kIndented));

  Result<Config> back = Load(path_);
  ASSERT_TRUE(back) << back.error().message;
  // Equality holds because the saved secret is not empty: Load's defaults then leave it alone
  // instead of making a new one.
  EXPECT_EQ(*back, cfg);
}

// Sends each text through Load and Save and compares the bytes. The inputs give a non-empty listen
// and secret, so no default or random value gets into the expected text. Absent and null actions
// both come back as null, whereas [] stays [], which keeps "not configured" apart from "configured
// with none".
TEST_F(ConfigTest, LoadThenSaveWritesTheCanonicalForm) {
  struct Case {
    std::string in, out;
  };
  // The start shared by the expected texts; the last case spells out its own because its listen is
  // a single space, which counts as filled.
  const std::string head = "{\n  \"listen\": \"l\",\n  \"secret\": \"s\",\n";
  const Case cases[] = {
      {R"({"listen":"l","secret":"s"})", head + "  \"actions\": null\n}"},
      {R"({"listen":"l","secret":"s","actions":null})", head + "  \"actions\": null\n}"},
      {R"({"listen":"l","secret":"s","actions":[]})", head + "  \"actions\": []\n}"},
      // Every member, in canonical order; empty members are left out, [] included.
      {R"({"listen":"l","secret":"s","allowed_origins":["https://a.example"],)"
       R"("default_country":"33","actions":[{"name":"n","type":"exec","states":["ringing"],)"
       R"("directions":["inbound"],)"
       R"("path":"/bin/p","args":["-a","{number}"],"dir":"/tmp","url":"u"},)"
       R"({"name":"","type":"","states":[],"directions":[],"path":"","args":[],"dir":"",)"
       R"("url":""}]})",
       head + "  \"allowed_origins\": [\n"
              "    \"https://a.example\"\n"
              "  ],\n"
              "  \"default_country\": \"33\",\n"
              "  \"actions\": [\n"
              "    {\n"
              "      \"name\": \"n\",\n"
              "      \"type\": \"exec\",\n"
              "      \"states\": [\n"
              "        \"ringing\"\n"
              "      ],\n"
              "      \"directions\": [\n"
              "        \"inbound\"\n"
              "      ],\n"
              "      \"path\": \"/bin/p\",\n"
              "      \"args\": [\n"
              "        \"-a\",\n"
              "        \"{number}\"\n"
              "      ],\n"
              "      \"dir\": \"/tmp\",\n"
              "      \"url\": \"u\"\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"\",\n"
              "      \"type\": \"\"\n"
              "    }\n"
              "  ]\n"
              "}"},
      // Escapes: "&" stays \u0026, a raw "<" becomes \u003c.
      {R"({"listen":"l","secret":"s",)"
       R"("actions":[{"name":"a<b","type":"url","url":"x?a=1\u0026b=2"}]})",
       head + "  \"actions\": [\n"
              "    {\n"
              "      \"name\": \"a\\u003cb\",\n"
              "      \"type\": \"url\",\n"
              "      \"url\": \"x?a=1\\u0026b=2\"\n"
              "    }\n"
              "  ]\n"
              "}"},
      // Member names in any letter case; the later of two counts; unknown members go.
      {R"({"Listen":"x","LISTEN":"y","listen":"l","SECRET":"s","extra":{"a":[1]},)"
       R"("Actions":[{"NAME":"n","Type":"url","URL":"u","other":true}]})",
       head + "  \"actions\": [\n"
              "    {\n"
              "      \"name\": \"n\",\n"
              "      \"type\": \"url\",\n"
              "      \"url\": \"u\"\n"
              "    }\n"
              "  ]\n"
              "}"},
      {R"({"listen":" ","secret":"s"})",
       "{\n  \"listen\": \" \",\n  \"secret\": \"s\",\n  \"actions\": null\n}"},
  };
  for (const Case& c : cases) {
    put(c.in);
    Result<Config> cfg = Load(path_);
    ASSERT_TRUE(cfg) << c.in << ": " << cfg.error().message;
    // Save goes over the input file itself, so this also covers replacing a file whose text
    // differs from the canonical one.
    ASSERT_TRUE(Save(path_, *cfg)) << c.in;
    EXPECT_EQ(file(), c.out) << c.in;
  }
}

// Looks at the decoded values in memory, which the round trip above cannot show: there an escape
// that was read wrongly and written back the same way would pass unnoticed.
TEST_F(ConfigTest, LoadReadsEscapesAndLetterCase) {
  put(R"({"listen":"l","secret":"s","actions":[{"name":"a\u003cb","URL":"x?a=1\u0026b=2"}]})");
  Result<Config> cfg = Load(path_);
  ASSERT_TRUE(cfg) << cfg.error().message;
  // Actions is optional, and the lines below dereference it, so the test must stop here when it is
  // absent.
  ASSERT_TRUE(cfg->Actions.has_value());
  ASSERT_EQ(cfg->Actions->size(), 1u);
  EXPECT_EQ((*cfg->Actions)[0].Name, "a<b");
  EXPECT_EQ((*cfg->Actions)[0].URL, "x?a=1&b=2");
}

// Missing, null and "" all lead to the default, and a top-level null reads like {}. A single space
// is not empty and stays, and so does a secret as short as "short!": the defaults look at
// emptiness, not at quality.
TEST_F(ConfigTest, LoadFillsOnlyEmptyDefaults) {
  struct Case {
    std::string in;
    std::string listen;
    std::optional<std::string> secret;  // nullopt: a new one
  };
  const Case cases[] = {
      {"{}", "127.0.0.1:8787", std::nullopt},
      {"null", "127.0.0.1:8787", std::nullopt},
      {R"({"listen":"","secret":""})", "127.0.0.1:8787", std::nullopt},
      {R"({"listen":null,"secret":null})", "127.0.0.1:8787", std::nullopt},
      {R"({"listen":" ","secret":" "})", " ", " "},
      {R"({"listen":"0.0.0.0:1","secret":"short!"})", "0.0.0.0:1", "short!"},
  };
  for (const Case& c : cases) {
    put(c.in);
    Result<Config> cfg = Load(path_);
    ASSERT_TRUE(cfg) << c.in << ": " << cfg.error().message;
    EXPECT_EQ(cfg->Listen, c.listen) << c.in;
    if (c.secret) {
      EXPECT_EQ(cfg->Secret, *c.secret) << c.in;
    } else {
      EXPECT_TRUE(std::regex_match(cfg->Secret, kSecret)) << c.in << ": " << cfg->Secret;
    }
    EXPECT_TRUE(cfg->AllowedOrigins.empty()) << c.in;
    EXPECT_EQ(cfg->DefaultCountry, "") << c.in;
    // The defaults fill just the address and the secret; actions stay absent rather than becoming
    // an empty list.
    EXPECT_FALSE(cfg->Actions.has_value()) << c.in;
  }
}

// Offsets count bytes from the start of the file, mark included. In the mark followed by "{} x",
// the mark takes bytes 0 to 2, the braces 3 and 4, the space 5, so the stray x is at 6. This works
// because BlankBOM puts three spaces in place of the mark instead of removing it. Type errors name
// the member by its path, with list positions from 0.
TEST_F(ConfigTest, LoadRejectsBadFiles) {
  struct Case {
    std::string in, message;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n\t ", "unexpected end of JSON input"},
      {R"({"listen":"l")", "unexpected end of JSON input"},
      // A byte-order mark is blank at the start only; offsets count from the start of the file.
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}",
       R"(invalid character '\ufeff' looking for beginning of value at offset 3)"},
      {"{}\xEF\xBB\xBF", R"(invalid character '\ufeff' after top-level value at offset 2)"},
      {"\xEF\xBB\xBF{} x", "invalid character 'x' after top-level value at offset 6"},
      {"\xEF\xBB\xBF", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value at offset 3"},
      {"{}{}", "invalid character '{' after top-level value at offset 2"},
      {R"({"listen":8787})", "wrong type for listen: expected a string, got a number"},
      {R"({"secret":true})", "wrong type for secret: expected a string, got a boolean"},
      {R"({"allowed_origins":"*"})",
       "wrong type for allowed_origins: expected an array of strings, got a string"},
      {R"({"actions":[{"states":"ringing"}]})",
       "wrong type for actions[0].states: expected an array of strings, got a string"},
      {R"({"actions":[{},{"args":[1]}]})",
       "wrong type for actions[1].args[0]: expected a string, got a number"},
      {R"({"actions":{"name":"a"}})",
       "wrong type for actions: expected an array of objects, got an object"},
      {R"({"actions":[["a"]]})", "wrong type for actions[0]: expected an object, got an array"},
      {"[]", "wrong type for the top-level value: expected an object, got an array"},
  };
  for (const Case& c : cases) {
    put(c.in);
    Result<Config> cfg = Load(path_);
    ASSERT_FALSE(cfg) << c.in;
    // The whole message is compared: Load hands on the decoder's error as it is, whereas Seed puts
    // the file's path in front.
    EXPECT_EQ(cfg.error().message, c.message) << c.in;
  }
}

// Windows editors (Notepad) begin a file they save with a byte-order mark: it is read as blank,
// and the file written back has none.
TEST_F(ConfigTest, LoadAndSeedSkipALeadingByteOrderMarkAndSaveWritesNone) {
  const std::string json =
      R"({"listen": "127.0.0.1:9001", "secret": "s", "default_country": "33",)"
      R"( "actions": [{"name": "caf\u00e9", "type": "url", "url": "https://crm.example/"}]})";
  // The second text has a line feed right after the mark, and "{}" leaves every field to the
  // defaults.
  for (const std::string& text : {json, "\n" + json, std::string("{}")}) {
    put(std::string(kBOM) + text);
    Result<Config> loaded = Load(path_);
    ASSERT_TRUE(loaded) << text << ": " << loaded.error().message;
    put(text);
    Result<Config> plain = Load(path_);
    ASSERT_TRUE(plain) << text;
    if (text == "{}") plain->Secret = loaded->Secret;  // each load makes a new one
    EXPECT_EQ(*loaded, *plain) << text;

    // The unmarked text was written last, so the mark has to be put back for Save to meet a file
    // that begins with one.
    put(std::string(kBOM) + text);
    ASSERT_TRUE(Save(path_, *loaded)) << text;
    EXPECT_EQ(file(), ToJSON(*loaded, Layout::kIndented)) << text;  // no mark

    put(std::string(kBOM) + text);
    Result<Config> seeded = Seed(path_);
    ASSERT_TRUE(seeded) << text << ": " << seeded.error().message;
    // Whole records would differ here, since Seed draws a new secret even when the file has one.
    EXPECT_EQ(seeded->Actions, plain->Actions) << text;
  }
}

TEST_F(ConfigTest, MissingFileGivesDefaultsAndWritesNothing) {
  // "x" is not valid JSON and works as a marker: the check at the end shows that loading from the
  // paths around it left this file alone.
  put("x");
  const std::string paths[] = {
      (root_ / "absent" / "config.json").string(),
      (root_ / "orbelo-connector" / "absent.json").string(),
      path_ + "/config.json",  // a file where a folder should be
  };
  EXPECT_FALSE(Missing(path_));
  EXPECT_FALSE(Missing(root_.string()));  // a folder is something: Load then fails
  for (const std::string& p : paths) {
    // Missing and Load must agree on these paths: where Missing says true, Load returns defaults
    // instead of an error.
    EXPECT_TRUE(Missing(p)) << p;
    Result<Config> first = Load(p), second = Load(p);
    ASSERT_TRUE(first && second) << p;
    EXPECT_EQ(first->Listen, "127.0.0.1:8787");
    EXPECT_TRUE(std::regex_match(first->Secret, kSecret)) << first->Secret;
    // Nothing is saved, so two loads of a missing file give two different secrets; a caller that
    // wants to keep one has to save it.
    EXPECT_NE(first->Secret, second->Secret);
    EXPECT_TRUE(first->AllowedOrigins.empty());
    EXPECT_EQ(first->DefaultCountry, "");
    EXPECT_FALSE(first->Actions.has_value());
  }
  // A default-constructed directory_iterator is the end of the range, so the set holds the entries
  // of the root folder. Loading from "absent/config.json" must not have created "absent".
  EXPECT_EQ((std::set<fs::path>{fs::directory_iterator(root_), fs::directory_iterator()}),
            std::set<fs::path>{root_ / "orbelo-connector"});
  EXPECT_EQ(file(), "x");
}

TEST_F(ConfigTest, SeedTakesEverythingButTheSecretAndNamesTheFileInErrors) {
  put(R"({"LISTEN": "127.0.0.1:9001", "secret": "the-administrators", "other": 1,
          "allowed_origins": ["https://pbx.example"], "default_country": "+41",
          "actions": [{"name": "crm", "type": "url", "url": "https://crm.example/?n={e164}"}]})");
  const std::string before = file();
  // Seeding twice from one file stands for two users: the secrets must differ from each other, and
  // the pattern below rules out the administrator's own text.
  Result<Config> first = Seed(path_), second = Seed(path_);
  // Picks the result that failed for the message: if first succeeded, it was second.
  ASSERT_TRUE(first && second) << (first ? second : first).error().message;
  EXPECT_EQ(first->Listen, "127.0.0.1:9001");
  EXPECT_EQ(first->AllowedOrigins, std::vector<std::string>{"https://pbx.example"});
  EXPECT_EQ(first->DefaultCountry, "+41");
  ASSERT_TRUE(first->Actions && first->Actions->size() == 1);
  EXPECT_EQ(first->Actions->front().URL, "https://crm.example/?n={e164}");
  EXPECT_TRUE(std::regex_match(first->Secret, kSecret)) << first->Secret;
  EXPECT_NE(first->Secret, second->Secret);
  EXPECT_EQ(file(), before);

  // A file that sets nothing is still a valid source, and the defaults then complete it.
  put("null");
  Result<Config> empty = Seed(path_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Listen, "127.0.0.1:8787");
  EXPECT_TRUE(std::regex_match(empty->Secret, kSecret));

  // Every failure names the administrator's file, which is left as it was.
  for (const std::string bad : {"{\"listen\": 1}", "{,}"}) {
    put(bad);
    Result<Config> cfg = Seed(path_);
    ASSERT_FALSE(cfg) << bad;
    // A decoding error does not know its file, so Seed adds the path in front. Read errors, as for
    // the folder below, carry the path in their own wording, which is why that check searches for
    // it anywhere in the message.
    EXPECT_TRUE(cfg.error().message.starts_with(path_ + ": ")) << cfg.error().message;
    EXPECT_EQ(file(), bad);
  }
  // The file has to go first, because a folder of the same name cannot be made while it stands.
  fs::remove(path_);
  fs::create_directories(path_);
  Result<Config> folder = Seed(path_);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message.find(path_), std::string::npos) << folder.error().message;
}

// A folder at the file's path is neither "no such file" nor "not a directory", the two codes that
// Load answers with defaults, so it must come back as an error.
TEST_F(ConfigTest, LoadReportsOtherReadErrors) {
  fs::create_directories(path_);
  Result<Config> cfg = Load(path_);
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().message.find(path_), std::string::npos) << cfg.error().message;
}

TEST_F(ConfigTest, LoadRefusesAFileOverTheSizeLimitUnread) {
  std::string text = "{\"listen\": \"127.0.0.1:1\"}";
  // Pads the text with blanks to exactly 16 * 1024 * 1024 = 16777216 bytes. The limit itself is
  // still accepted, and blanks after the value are valid JSON, so size is the one thing that
  // changes when a byte is added below.
  text.resize(kMaxFileBytes, ' ');
  put(text);
  Result<Config> cfg = Load(path_);
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->Listen, "127.0.0.1:1");
  put(text + " ");
  cfg = Load(path_);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().code, std::errc::file_too_large);
  EXPECT_NE(cfg.error().message.find("larger than 16777216 bytes"), std::string::npos)
      << cfg.error().message;
}

// Two levels are missing here, "a" and "b", so making just the last folder would not be enough.
TEST_F(ConfigTest, SaveCreatesTheFolders) {
  std::string deep = (root_ / "a" / "b" / "config.json").string();
  ASSERT_TRUE(Save(deep, Default().value()));
  EXPECT_TRUE(fs::is_regular_file(deep));
  Result<Config> back = Load(deep);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->Listen, "127.0.0.1:8787");
}

TEST_F(ConfigTest, SaveLeavesAFileInCanonicalFormInPlace) {
  Config cfg = Default().value();
  ASSERT_TRUE(Save(path_, cfg));
  // A second name for the file tells whether a save replaced it or left it in place.
  const fs::path witness = root_ / "witness";
  // A hard link names the file itself, not its path. When Save puts a new file in place, path_
  // leads to the new one and witness still to the old, so equivalent turns false; after a save
  // that left the file alone, both names still lead to the same file.
  fs::create_hard_link(path_, witness);
  ASSERT_TRUE(Save(path_, cfg));  // same text: left in place
  EXPECT_TRUE(fs::equivalent(path_, witness));
  cfg.DefaultCountry = "33";
  ASSERT_TRUE(Save(path_, cfg));  // new text: replaced whole
  EXPECT_FALSE(fs::equivalent(path_, witness));
  EXPECT_EQ(file(), ToJSON(cfg, Layout::kIndented));
}

// The two cases stop Save at different steps. With a file in the way, making the parent folders
// fails; with a folder as the target, the parent exists, reading the current text fails, and the
// error comes from the write.
TEST_F(ConfigTest, SaveFailsWithoutTouchingAnything) {
  Config cfg = Default().value();
  put("old");
  struct Case {
    std::string path, culprit;  // the culprit is named in the message
  };
  const Case cases[] = {
      // A folder on the path cannot be made: a file stands there.
      {path_ + "/sub/config.json", path_},
      // The file cannot be opened for writing: it is a folder.
      {(root_ / "orbelo-connector").string(), (root_ / "orbelo-connector").string()},
  };
  for (const Case& c : cases) {
    Result<> saved = Save(c.path, cfg);
    ASSERT_FALSE(saved) << c.path;
    EXPECT_NE(saved.error().message.find(c.culprit), std::string::npos) << saved.error().message;
  }
  EXPECT_EQ(file(), "old");
  EXPECT_EQ((std::set<fs::path>{fs::directory_iterator(root_), fs::directory_iterator()}),
            std::set<fs::path>{root_ / "orbelo-connector"});
  // The failed write must also leave no temporary file beside the configuration.
  EXPECT_EQ((std::set<fs::path>{fs::directory_iterator(root_ / "orbelo-connector"),
                                fs::directory_iterator()}),
            std::set<fs::path>{path_});
}

TEST(ConfigJSONTest, CompactFormHasNoWhiteSpace) {
  // Unlike Default(), a Config built by hand gets no defaults, so the expected text can be written
  // out in full.
  Config cfg{.Listen = "l", .Secret = "s"};
  EXPECT_EQ(ToJSON(cfg, Layout::kCompact), R"({"listen":"l","secret":"s","actions":null})");
  cfg.AllowedOrigins = {"o"};
  // The spaces around +33 belong to the text, so the compact form has to keep them.
  cfg.DefaultCountry = " +33 ";
  cfg.Actions = std::vector<ActionConfig>{{.Name = "n", .Type = "url", .URL = "a&b"}};
  EXPECT_EQ(ToJSON(cfg, Layout::kCompact),
            R"({"listen":"l","secret":"s","allowed_origins":["o"],"default_country":" +33 ",)"
            R"("actions":[{"name":"n","type":"url","url":"a\u0026b"}]})");
  Result<Config> back = FromJSON(ToJSON(cfg, Layout::kCompact));
  ASSERT_TRUE(back) << back.error().message;
  // FromJSON applies no defaults, and members left out for being empty come back empty, so the
  // record equals the one it was written from.
  EXPECT_EQ(*back, cfg);
}

TEST(DefaultPathTest, IsConfigJSONInTheConnectorsFolder) {
  Result<std::string> dir = platform::UserConfigDir();
  Result<std::string> got = DefaultPath();
  // Whether a user folder exists depends on the environment the test runs in. Without one,
  // DefaultPath must hand on the same error, and there is no path left to check.
  if (!dir) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, dir.error().message);
    return;
  }
  ASSERT_TRUE(got) << got.error().message;
  fs::path p(*got);
  EXPECT_EQ(p, p.lexically_normal());
  EXPECT_EQ(p.filename(), "config.json");
  EXPECT_EQ(p.parent_path().filename(), "orbelo-connector");
  // DefaultPath normalises the joined path, so the folder has to be normalised as well before the
  // two can be compared.
  EXPECT_EQ(p.parent_path().parent_path(), fs::path(*dir).lexically_normal());
}

TEST(NewSecretTest, IsFreshLowercaseHex) {
  std::string a = newSecret().value(), b = newSecret().value();
  EXPECT_TRUE(std::regex_match(a, kSecret)) << a;
  EXPECT_TRUE(std::regex_match(b, kSecret)) << b;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace rw::config
