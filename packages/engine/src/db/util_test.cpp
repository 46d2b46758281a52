#include "db/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "logging.h"

namespace engine::db::util {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pandrel-util-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void make_db(const fs::path& path, const char* sql) {
  auto c = Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->execute(sql).ok());
}

TEST(OpenReadOnly, ReportsEachWayAPathCanFail) {
  TempDir dir;
  fs::create_directory(dir.path() / "folder");
  std::ofstream(dir.path() / "empty.db").close();
  std::ofstream(dir.path() / "junk.db") << "this is not a database, just some text that is long enough to look like a header";

  struct Case {
    fs::path path;
    const char* display;  // nullptr when the open succeeds
  } cases[] = {
      {dir.path() / "missing.db", "the Messages database was not found"},
      {dir.path() / "missing" / "chat.db", "the Messages database was not found"},
      {dir.path() / "folder", "the Messages database path is not a file"},
      {dir.path() / "empty.db", nullptr},
      {dir.path() / "junk.db", nullptr},
  };
  for (const Case& c : cases) {
    auto r = open_read_only_connection(c.path.string());
    if (c.display) {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().display(), c.display);
    } else {
      EXPECT_TRUE(r.ok()) << c.path << " " << r.error().display();
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "missing.db"));  // never created
}

TEST(OpenReadOnly, ForeignContentFailsAtTheFirstQuery) {
  TempDir dir;
  std::ofstream(dir.path() / "junk.db") << std::string(4096, 'x');
  auto c = open_read_only_connection((dir.path() / "junk.db").string());
  ASSERT_TRUE(c.ok());
  auto cols = table_columns(**c, "message");
  ASSERT_FALSE(cols.ok());
  EXPECT_EQ(to_engine_error(cols.error()).display(), "sqlite error: file is not a database");
}

TEST(OpenReadOnly, DeniedParentDirectory) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  TempDir dir;
  fs::create_directory(dir.path() / "locked");
  make_db(dir.path() / "locked" / "chat.db", "CREATE TABLE t(a);");
  fs::permissions(dir.path() / "locked", fs::perms::none);
  auto r = open_read_only_connection((dir.path() / "locked" / "chat.db").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "access to the Messages database was denied");
}

TEST(OpenReadOnly, ConnectionIsReadOnlyAndTuned) {
  TempDir dir;
  fs::path db = dir.path() / "chat.db";
  make_db(db, "CREATE TABLE message(ROWID INTEGER PRIMARY KEY, text TEXT);");
  logging::ScopedCapture capture("trace");
  auto c = open_read_only_connection(db.string());
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ((*c)->prepared_statement_cache_capacity(), 64u);
  auto w = (*c)->execute("INSERT INTO message(text) VALUES ('x')");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().code, SQLITE_READONLY);

  auto s = (*c)->prepare("PRAGMA cache_size");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(*s->get_int64(0), -262144);
  auto t = (*c)->prepare("PRAGMA temp_store");
  ASSERT_TRUE(*t->step());
  EXPECT_EQ(*t->get_int64(0), 2);  // MEMORY
}

TEST(SchemaProbes, ColumnsAndMissingTables) {
  TempDir dir;
  fs::path db = dir.path() / "chat.db";
  make_db(db, "CREATE TABLE message(ROWID INTEGER PRIMARY KEY, text TEXT, date_edited INTEGER);"
              "CREATE TABLE \"it's\"(x INTEGER);");
  auto c = open_read_only_connection(db.string());
  ASSERT_TRUE(c.ok());
  auto cols = table_columns(**c, "message");
  ASSERT_TRUE(cols.ok());
  EXPECT_EQ(*cols, (std::unordered_set<std::string>{"ROWID", "text", "date_edited"}));
  EXPECT_TRUE(table_columns(**c, "nope")->empty());
  EXPECT_TRUE(*table_has_column(**c, "message", "date_edited"));
  EXPECT_FALSE(*table_has_column(**c, "message", "DATE_EDITED"));  // case-sensitive
  EXPECT_FALSE(*table_has_column(**c, "nope", "text"));
  EXPECT_TRUE(*table_has_column(**c, "it's", "x"));  // quote doubled inside the literal
  EXPECT_EQ(*table_columns(**c, "it's"), (std::unordered_set<std::string>{"x"}));
}

TEST(Statements, StrictColumnReadsAndCache) {
  TempDir dir;
  fs::path db = dir.path() / "t.db";
  make_db(db, "CREATE TABLE t(i INTEGER, s TEXT, b BLOB, r REAL); INSERT INTO t VALUES (7, 'héllo', x'00ff', 1.5);"
              "INSERT INTO t VALUES (NULL, NULL, NULL, NULL);");
  auto c = open_read_only_connection(db.string());
  ASSERT_TRUE(c.ok());
  {
    auto s = (*c)->prepare_cached("SELECT i AS num, s AS str, b AS bin, r AS real FROM t ORDER BY rowid");
    ASSERT_TRUE(s.ok());
    auto map = ColumnMap::resolve(*s, {"str", "num", "bin", "real"});
    ASSERT_TRUE(map.ok());
    EXPECT_EQ((*map)["str"], 1);
    ASSERT_TRUE(*s->step());
    EXPECT_EQ(*s->get_int64((*map)["num"]), 7);
    EXPECT_EQ(*s->get_text((*map)["str"]), "héllo");
    EXPECT_EQ(**s->get_optional_blob((*map)["bin"]), (std::vector<std::uint8_t>{0x00, 0xff}));
    EXPECT_DOUBLE_EQ(*s->get_double((*map)["real"]), 1.5);
    EXPECT_FALSE(s->get_text((*map)["num"]).ok());  // an integer is not text
    ASSERT_TRUE(*s->step());
    EXPECT_FALSE(s->get_int64(0).ok());
    EXPECT_FALSE(s->get_optional_int64(0)->has_value());
    EXPECT_FALSE(s->get_optional_text(1)->has_value());
    EXPECT_FALSE(*s->step());
  }
  // The statement went back to the cache and comes out reset.
  auto again = (*c)->prepare_cached("SELECT i AS num, s AS str, b AS bin, r AS real FROM t ORDER BY rowid");
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(*again->step());
  EXPECT_EQ(*again->get_int64(0), 7);
  EXPECT_FALSE(ColumnMap::resolve(*again, {"missing"}).ok());
}

TEST(EngineErrorDisplay, EveryKind) {
  EXPECT_EQ(EngineError::cancelled().display(), "operation cancelled");
  EXPECT_EQ(EngineError::sqlite(SqliteError::failure(1, "no such table: message")).display(),
            "sqlite error: no such table: message");
  EXPECT_EQ(EngineError::chat_db(ChatDbErrorKind::OpenFailed, "cause").display(),
            "the Messages database could not be opened");
  EXPECT_EQ(EngineError::sqlite_init(21).display(), "sqlite init failed: 21");
  EXPECT_EQ(EngineError::upload("chat db path missing").display(), "upload failed: chat db path missing");
  EXPECT_EQ(EngineError::serialization("bad").display(), "serialization failed: bad");
  EXPECT_EQ(EngineError::io(std::error_code(ENOSPC, std::generic_category())).display(),
            "i/o failure: No space left on device (os error 28)");
  EXPECT_EQ(EngineError::crypto("sync key must be 32 bytes").display(), "crypto failure: sync key must be 32 bytes");
}

}  // namespace
}  // namespace engine::db::util
