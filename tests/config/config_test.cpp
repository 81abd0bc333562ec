/*
 * Exercises config::Store, which lays values given to Set over those of a loaded file over
 * built-in defaults, and config::ReadSettings, which turns a store into typed settings or refuses
 * bad values. Each test gets a fresh directory from mkdtemp, writes candidate files into it and
 * calls Load with the standard name and type. TearDown removes the directory afterwards. The tests
 * pin down which file a search picks, that a failed Load keeps what the store held before, that
 * keys ignore letter case, and how text, integer and boolean lookups convert each stored value.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so the template must be a writable array. The resulting
  // path is copied into dir before tmpl goes out of scope.
  void SetUp() override {
    char tmpl[] = "/tmp/qor-config-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next Load reads it.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
  }
  util::Status load(config::Store& store) {
    return store.Load(dir.string(), config::kConfigName, config::kConfigType);
  }

  fs::path dir;
};

TEST_F(ConfigTest, BuiltInDefaults) {
  config::Store store;
  struct {
    const char* key;
    const char* text;
  } texts[] = {
      {"server.listen", "0.0.0.0:10109"}, {"server.address", ""},
      {"server.logfile", "/var/log/qoraudit.log"}, {"server.loglevel", "info"},
      {"server.admin_group", ""}, {"db.type", "mysql"},
      {"db.addr", "127.0.0.1:3306"}, {"db.user", "qor"},
      {"db.passwd", ""}, {"syslog.network", ""},
      {"syslog.addr", ""}, {"cache.interval", "10"},
      {"syslog.enable", "false"},
  };
  // Numbers and booleans can be read as text too: cache.interval reads as "10" and syslog.enable
  // as "false".
  for (const auto& c : texts) EXPECT_EQ(store.GetString(c.key), c.text) << c.key;
  struct {
    const char* key;
    int64_t value;
  } ints[] = {{"cache.interval", 10},   {"cache.maxcount", 1000}, {"cache.batch_size", 1000},
              {"cache.goprocess", 800}, {"rotate.interval", 15}};
  for (const auto& c : ints) EXPECT_EQ(store.GetInt(c.key), c.value) << c.key;
  EXPECT_FALSE(store.GetBool("syslog.enable"));
  // An empty UsedFile means no file has been loaded and only defaults are in effect.
  EXPECT_EQ(store.UsedFile(), "");
}

TEST_F(ConfigTest, FileOverlaysDefaults) {
  // The [other] table has no default counterpart and must not stop the load.
  write("qorauditd.toml",
        "[server]\naddress = \"/tmp/qoraudit.sock\"\n[db]\npasswd = \"s3cret\"\n"
        "[cache]\nmaxcount = 50000\n[syslog]\nenable = true\n[other]\nunused = 1\n");
  config::Store store;
  ASSERT_TRUE(load(store));
  EXPECT_EQ(store.UsedFile(), (dir / "qorauditd.toml").string());
  EXPECT_EQ(store.GetString("server.address"), "/tmp/qoraudit.sock");
  EXPECT_EQ(store.GetString("db.passwd"), "s3cret");
  EXPECT_EQ(store.GetInt("cache.maxcount"), 50000);
  EXPECT_TRUE(store.GetBool("syslog.enable"));
  // Keys the file leaves out keep their defaults.
  EXPECT_EQ(store.GetString("db.type"), "mysql");
  EXPECT_EQ(store.GetInt("cache.batch_size"), 1000);
  EXPECT_EQ(store.GetString("server.logfile"), "/var/log/qoraudit.log");
}

TEST_F(ConfigTest, FileSearchOrder) {
  struct {
    std::vector<std::string> present;
    // From these cases: .json comes before .toml, .toml before .ini and the bare name, .env before
    // .ini, .yml before .hcl and .dotenv, and .ini before the bare name. Files with another base
    // name or an unknown extension are never chosen.
    std::string chosen;
  } cases[] = {
      {{"qorauditd.toml", "qorauditd.ini", "qorauditd"}, "qorauditd.toml"},
      {{"qorauditd.json", "qorauditd.toml"}, "qorauditd.json"},  // parsed as TOML all the same
      {{"qorauditd.ini", "qorauditd.env"}, "qorauditd.env"},
      {{"qorauditd.yml", "qorauditd.hcl", "qorauditd.dotenv"}, "qorauditd.yml"},
      {{"qorauditd.ini", "qorauditd"}, "qorauditd.ini"},
      {{"qorauditd", "other.toml", "qorauditd.txt"}, "qorauditd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Each file stores its own name as server.address, so the value read back shows which file was
    // actually parsed, not only which one was reported.
    for (const auto& f : c.present) write(f, "[server]\naddress = \"" + f + "\"\n");
    config::Store store;
    ASSERT_TRUE(load(store));
    EXPECT_EQ(store.UsedFile(), (dir / c.chosen).string());
    EXPECT_EQ(store.GetString("server.address"), c.chosen);
  }
}

TEST_F(ConfigTest, DirectoryWithTheFileNameIsSkipped) {
  // A directory carrying a config file name that would otherwise be picked first is passed over in
  // favour of the real file.
  fs::create_directory(dir / "qorauditd.json");
  write("qorauditd.toml", "[db]\ntype = \"sqlite3\"\n");
  config::Store store;
  ASSERT_TRUE(load(store));
  EXPECT_EQ(store.GetString("db.type"), "sqlite3");
}

TEST_F(ConfigTest, LoadFailuresLeaveTheStoreAsItWas) {
  config::Store store;
  auto st = load(store);
  // With an empty directory the search finds nothing and Load fails.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "config file \"qorauditd\" not found in [" + dir.string() + "]");

  write("qorauditd.toml", "[server]\naddress = \"/a.sock\"\n");
  ASSERT_TRUE(load(store));

  // The line and column of the fault are named along with the parser's description.
  write("qorauditd.toml", "[server]\naddress = \"/b.sock\"\nloglevel = \n");
  st = load(store);
  ASSERT_FALSE(st);
  std::string prefix = "parse " + (dir / "qorauditd.toml").string() + ": ";
  EXPECT_TRUE(st.error().msg.starts_with(prefix)) << st.error().msg;
  EXPECT_TRUE(st.error().msg.ends_with("(line 3, column 12)")) << st.error().msg;
  // There must be some text between the prefix and the position, namely the parser's own
  // description of the fault.
  EXPECT_GT(st.error().msg.size(), prefix.size() + std::string("(line 3, column 12)").size() + 2);
  EXPECT_EQ(store.GetString("server.address"), "/a.sock");

  // An unsupported type is refused and also leaves the store untouched.
  st = store.Load(dir.string(), config::kConfigName, "yaml");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "unsupported config type \"yaml\"");
  EXPECT_EQ(store.GetString("server.address"), "/a.sock");
}

TEST_F(ConfigTest, NameChangeSearchesAgain) {
  fs::create_directory(dir / "second");
  write("qorauditd.toml", "[db]\nuser = \"first\"\n");
  write("second/other.toml", "[db]\nuser = \"second\"\n");
  config::Store store;
  ASSERT_TRUE(load(store));
  // The first directory stays on the search path; the new name is looked for in both.
  ASSERT_TRUE(store.Load((dir / "second").string(), "other", ""));
  EXPECT_EQ(store.GetString("db.user"), "second");
  EXPECT_EQ(store.UsedFile(), (dir / "second" / "other.toml").string());
}

TEST_F(ConfigTest, KeysIgnoreLetterCase) {
  write("qorauditd.toml",
        "[Server]\nAddress = \"/x.sock\"\n[CACHE]\nBatch_Size = 5\n[a.B]\nc = \"deep\"\n");
  config::Store store;
  ASSERT_TRUE(load(store));
  EXPECT_EQ(store.GetString("server.address"), "/x.sock");
  EXPECT_EQ(store.GetString("SERVER.ADDRESS"), "/x.sock");
  EXPECT_EQ(store.GetInt("cache.batch_size"), 5);
  EXPECT_EQ(store.GetInt("Cache.Batch_size"), 5);
  EXPECT_EQ(store.GetString("a.b.c"), "deep");
  // Set normalises letter case the same way, so the mixed-case key overwrites the lowercase one.
  store.Set("DB.User", "root");
  EXPECT_EQ(store.GetString("db.user"), "root");
}

TEST_F(ConfigTest, Conversions) {
  write("qorauditd.toml",
        "[t]\n"
        "int = 12\nneg = -7\nnum_text = \"12\"\nneg_text = \"-7\"\nplus_text = \"+3\"\n"
        "word = \"abc\"\nmixed = \"12abc\"\nspaced = \" 12\"\nhuge = \"99999999999999999999\"\n"
        "yes = true\nno = false\nt_true = \"true\"\nt_one = \"1\"\nt_t = \"T\"\nt_false = \"false\"\n"
        "t_zero = \"0\"\nt_yes = \"yes\"\nfloat = 2.5\nnegfloat = -2.9\nzero = 0\n"
        "list = [1, 2]\nday = 1979-05-27\nempty = \"\"\n");
  config::Store store;
  ASSERT_TRUE(load(store));
  // GetInt gives integers as they are and cuts floats toward zero (-2.9 gives -2). Boolean true
  // gives 1. Whole decimal strings with an optional sign are parsed. Everything else gives 0,
  // including leading spaces, trailing letters, overflowing digits, dates and arrays.
  struct {
    const char* key;
    const char* text;
    int64_t number;
    bool flag;
  } cases[] = {
      {"t.int", "12", 12, true},
      {"t.neg", "-7", -7, true},
      {"t.num_text", "12", 12, false},
      {"t.neg_text", "-7", -7, false},
      {"t.plus_text", "+3", 3, false},
      {"t.word", "abc", 0, false},
      {"t.mixed", "12abc", 0, false},
      {"t.spaced", " 12", 0, false},
      {"t.huge", "99999999999999999999", 0, false},
      {"t.yes", "true", 1, true},
      {"t.no", "false", 0, false},
      {"t.t_true", "true", 0, true},
      {"t.t_one", "1", 1, true},
      {"t.t_t", "T", 0, true},
      {"t.t_false", "false", 0, false},
      {"t.t_zero", "0", 0, false},
      {"t.t_yes", "yes", 0, false},
      {"t.float", "2.5", 2, true},
      {"t.negfloat", "-2.9", -2, true},
      {"t.zero", "0", 0, false},
      {"t.list", "", 0, false},
      {"t.day", "1979-05-27", 0, false},
      {"t.empty", "", 0, false},
      {"t.missing", "", 0, false},
      {"t", "", 0, false},  // a table is not a value
  };
  // GetBool is true for true, nonzero numbers and the strings "true", "1" and "T", but false for
  // "yes". GetString prints scalars, and gives empty text for arrays, tables and missing keys.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(store.GetString(c.key), c.text);
    EXPECT_EQ(store.GetInt(c.key), c.number);
    EXPECT_EQ(store.GetBool(c.key), c.flag);
  }
}

// Values given to Set beat both the file and the defaults, whether they were set before or after
// Load.
TEST_F(ConfigTest, SetWinsOverFileAndDefaults) {
  write("qorauditd.toml", "[cache]\nmaxcount = 1999\ninterval = 3\n");
  config::Store store;
  store.Set("cache.interval", int64_t{7});  // survives a later Load
  ASSERT_TRUE(load(store));
  EXPECT_EQ(store.GetInt("cache.maxcount"), 1999);
  store.Set("cache.maxcount", int64_t{2000});
  EXPECT_EQ(store.GetInt("cache.maxcount"), 2000);
  // An integer set this way reads back as its decimal text.
  EXPECT_EQ(store.GetString("cache.maxcount"), "2000");
  EXPECT_EQ(store.GetInt("cache.interval"), 7);
  store.Set("db.type", "sqlite3");
  EXPECT_EQ(store.GetString("db.type"), "sqlite3");
  store.Set("rotate.interval", "30");  // text set, read as an integer
  EXPECT_EQ(store.GetInt("rotate.interval"), 30);
}

TEST_F(ConfigTest, GlobalIsOneStoreWithDefaults) {
  // Each call returns the same store, which already holds the defaults without any Load.
  EXPECT_EQ(&config::Global(), &config::Global());
  EXPECT_EQ(config::Global().GetString("server.loglevel"), "info");
}

TEST_F(ConfigTest, ReadSettingsTypedValues) {
  write("qorauditd.toml",
        "[server]\naddress = \"/tmp/q.sock\"\nadmin_group = \"audit\"\nloglevel = \"debug\"\n"
        "[db]\ntype = \"sqlite3\"\naddr = \"/var/lib/q.db\"\npasswd = \"pw\"\n"
        "[cache]\ninterval = 3\nmaxcount = 50000\nbatch_size = 10\ngoprocess = 4\n"
        "[rotate]\ninterval = 2\n[syslog]\nenable = true\nnetwork = \"udp\"\naddr = \"127.0.0.1:514\"\n");
  config::Store store;
  ASSERT_TRUE(load(store));
  // Keys the file leaves out, such as logfile and db.user, come from the defaults. cache.goprocess
  // lands in Server.GoProcess, and the interval integers become seconds for cache and minutes for
  // rotate.
  auto s = config::ReadSettings(store);
  ASSERT_TRUE(s) << s.error().msg;
  EXPECT_EQ(s->Server.Address, "/tmp/q.sock");
  EXPECT_EQ(s->Server.Logfile, "/var/log/qoraudit.log");
  EXPECT_EQ(s->Server.Loglevel, "debug");
  EXPECT_EQ(s->Server.AdminGroup, "audit");
  EXPECT_EQ(s->Server.GoProcess, 4);
  EXPECT_EQ(s->Db.Type, "sqlite3");
  EXPECT_EQ(s->Db.Addr, "/var/lib/q.db");
  EXPECT_EQ(s->Db.User, "qor");
  EXPECT_EQ(s->Db.Passwd, "pw");
  EXPECT_EQ(s->Cache.MaxCount, 50000);
  EXPECT_EQ(s->Cache.BatchSize, 10);
  EXPECT_EQ(s->Cache.Interval, std::chrono::seconds(3));
  EXPECT_EQ(s->Rotate.Interval, std::chrono::minutes(2));
  EXPECT_TRUE(s->Syslog.Enable);
  EXPECT_EQ(s->Syslog.Network, "udp");
  EXPECT_EQ(s->Syslog.Addr, "127.0.0.1:514");
}

TEST_F(ConfigTest, ReadSettingsRefusals) {
  struct {
    const char* key;
    std::string value;
    std::string want;
  } cases[] = {
      {"server.address", "", "invalid server.address \"\": must name the socket path"},
      {"cache.goprocess", "0",
       "invalid cache.goprocess \"0\": must be an integer of at least 1"},
      {"cache.goprocess", "-5",
       "invalid cache.goprocess \"-5\": must be an integer of at least 1"},
      {"cache.goprocess", "many",
       "invalid cache.goprocess \"many\": must be an integer of at least 1"},
      {"cache.interval", "0", "invalid cache.interval \"0\": must be an integer of at least 1"},
      {"rotate.interval", "-1",
       "invalid rotate.interval \"-1\": must be an integer of at least 1"},
  };
  // Each case overrides one key with text on an otherwise valid store. The refusal names the key
  // and quotes its raw text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + std::string("=") + c.value);
    config::Store store;
    // server.address defaults to empty, which ReadSettings refuses, so every case must set it
    // first to reach the key under test.
    store.Set("server.address", "/tmp/q.sock");
    store.Set(c.key, c.value);
    auto s = config::ReadSettings(store);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().msg, c.want);
  }
  // The lowest accepted values.
  config::Store store;
  // 1 is the lowest value accepted for each of the three integer keys.
  store.Set("server.address", "/tmp/q.sock");
  store.Set("cache.goprocess", int64_t{1});
  store.Set("cache.interval", int64_t{1});
  store.Set("rotate.interval", int64_t{1});
  EXPECT_TRUE(config::ReadSettings(store));
}

}  // namespace
