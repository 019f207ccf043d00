// The key store on its own: what is kept on disk, how, and that concurrent
// first requests from separate connections agree on one key.
#include "zorv/keyd/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace zorv::keyd {
namespace {

// Drives KeyStore against a SQLite file in a temporary directory, then checks the outcome from
// outside: file modes, raw bytes, a second connection, or a trigger installed through the SQLite
// API. Each test runs on its own fixture, so it starts without a store and creates one with its
// first open_store(). An app has to be added before content keys are asked for, because an unknown
// app gives NotFound. Connections are closed by scope: several tests end a block or drop a
// temporary to reach the state a closed store leaves on disk.
constexpr std::string_view kApiKey = "3f1c0a9e-this-is-the-api-key-of-app";

std::vector<std::uint8_t> bytes_of(const drm::SecretBytes& secret) {
  return {secret.bytes().begin(), secret.bytes().end()};
}

// Compares uint8_t with char, so the needle has to be ASCII: where char is signed, a needle byte
// above 0x7F is negative and never matches.
bool contains(const std::vector<std::uint8_t>& haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

class KeydStore : public ::testing::Test {
 protected:
  // Throws instead of asserting, because a fatal gtest assertion can't be used in a function that
  // returns a value; gtest reports the exception as a failure of the test. Used as a temporary,
  // the store closes at the end of the statement.
  KeyStore open_store(OpenMode mode = OpenMode::CreateIfMissing) {
    auto store = KeyStore::open(db_, mode);
    if (!store) throw std::runtime_error(store.error().message);
    return std::move(*store);
  }

  drm::test::TempDir dir_;
  // Built from dir_, so it must stay declared after it. Only the path is set here; no file exists
  // until a test opens the store.
  std::filesystem::path db_ = dir_ / "keys.db";
};

TEST_F(KeydStore, FilesAreOwnerOnlyAndHoldOnlyTheApiKeyDigest) {
  // Under this mask a file created with 0666 comes out as 0644, so the 0600 expected below can't
  // be owed to a strict umask. The mask belongs to the whole process, hence the restore after the
  // block.
  const mode_t old_mask = ::umask(022);  // the usual, group- and world-readable
  {
    KeyStore store = open_store();
    ASSERT_TRUE(store.add_app("app", kApiKey));
    ASSERT_TRUE(store.content_key("app", "id"));

    // While the connection is open the WAL file exists beside the store.
    for (const char* suffix : {"", "-wal"}) {
      const std::filesystem::path file = db_.string() + suffix;
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
      // Recent commits may sit in the WAL alone, so both files are searched for the plain key.
      EXPECT_FALSE(contains(drm::test::read_file(file), kApiKey)) << file;
    }
  }
  ::umask(old_mask);
  // Closing the last connection moves the WAL's pages into the main file, so that file is searched
  // once more in its final state.
  EXPECT_FALSE(contains(drm::test::read_file(db_), kApiKey));
}

TEST_F(KeydStore, StoreOpenToOthersIsNarrowedWithItsWalAndShm) {
  KeyStore first = open_store();  // keeps the -wal and -shm files there
  ASSERT_TRUE(first.add_app("app", kApiKey));
  ASSERT_TRUE(first.content_key("app", "id"));
  // Three ways of being too open: 0644 lets group and others read, 0660 only the group, 0604 only
  // the others. A check of just one of the two classes would miss a file.
  const std::pair<const char*, mode_t> files[] = {{"", 0644}, {"-wal", 0660}, {"-shm", 0604}};
  for (const auto& [suffix, mode] : files) {
    ASSERT_EQ(::chmod((db_.string() + suffix).c_str(), mode), 0) << suffix;
  }

  // Narrowing happens on open and with `first` still connected, so it has to work on files that
  // are in use.
  KeyStore second = open_store(OpenMode::MustExist);
  for (const auto& [suffix, mode] : files) {
    struct stat st {};
    ASSERT_EQ(::stat((db_.string() + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
  // One notice for each changed file, in the order store, -wal, -shm.
  ASSERT_EQ(second.notices().size(), 3u);
  EXPECT_EQ(second.notices()[0],
            "'" + db_.string() + "' had mode 0644, open to other users; changed to 0600");
  EXPECT_NE(second.notices()[1].find("-wal' had mode 0660"), std::string::npos);
  EXPECT_NE(second.notices()[2].find("-shm' had mode 0604"), std::string::npos);
  // All three files are at 0600 by now, so a further open has nothing to report.
  EXPECT_TRUE(open_store().notices().empty());
}

TEST_F(KeydStore, WalOrShmThatIsALinkOrNotAFileIsRefusedAndNothingChanged) {
  // SQLite opens, writes and maps its -wal and -shm files through links; a
  // link planted there must not lead it, or a narrowing chmod, elsewhere.
  const auto victim = dir_ / "victim";
  drm::test::write_file(victim, std::string("precious\n"));
  ASSERT_TRUE(open_store().add_app("app", kApiKey));
  for (const char* suffix : {"-wal", "-shm"}) {
    for (const bool link : {true, false}) {
      SCOPED_TRACE(std::string(suffix) + (link ? " link" : " FIFO"));
      open_store();  // the last connection to go removes the -wal and -shm files
      // Widened on purpose: an open that narrowed the store before looking at its companions would
      // leave 0600 here, and the 0644 check below would catch it.
      ASSERT_EQ(::chmod(db_.c_str(), 0644), 0);
      ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
      const std::string companion = db_.string() + suffix;
      // A leftover companion would make create_symlink or mkfifo fail, so the close above must
      // really have removed it.
      ASSERT_FALSE(std::filesystem::exists(companion));
      if (link) {
        std::filesystem::create_symlink(victim, companion);
      } else {
        // Neither a link nor a regular file. A blocking read-only open of a FIFO waits for a
        // writer, so a check that opened it that way would hang here.
        ASSERT_EQ(::mkfifo(companion.c_str(), 0644), 0);
      }
      // Being allowed to create files must not become leave to replace or follow the companion, so
      // both modes give the same refusal.
      for (const OpenMode mode : {OpenMode::MustExist, OpenMode::CreateIfMissing}) {
        auto store = KeyStore::open(db_, mode);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().message,
                  "'" + companion + "' is " + (link ? "a symbolic link" : "a FIFO") +
                      ", not a key store file" + (link ? " (give the store's own path)" : "") +
                      "; nothing was changed");
      }
      struct stat st {};
      ASSERT_EQ(::stat(db_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
      // A chmod that followed the planted link would show on the victim, not on the link.
      ASSERT_EQ(::stat(victim.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
      // Removes the link itself and not its target, so the victim is still there for the next
      // round and for the final content check.
      std::filesystem::remove(companion);
    }
  }
  EXPECT_EQ(drm::test::read_file(victim),
            std::vector<std::uint8_t>({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's', '\n'}));
  // Once the files are the store's own, it opens, narrowed (with the -wal
  // and -shm files SQLite made in the store's mode on the way).
  KeyStore store = open_store(OpenMode::MustExist);
  // The last round left the store at 0644. Only the first notice is pinned down, since the number
  // depends on which companions SQLite has made by then.
  ASSERT_FALSE(store.notices().empty());
  EXPECT_EQ(store.notices()[0],
            "'" + db_.string() + "' had mode 0644, open to other users; changed to 0600");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((db_.string() + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

TEST_F(KeydStore, RotatedApiKeyReplacesTheOldAndKeepsTheContentKeys) {
  KeyStore store = open_store();
  ASSERT_TRUE(store.add_app("app", kApiKey));
  auto issued = store.content_key("app", "id");
  ASSERT_TRUE(issued);
  // The result has two layers: the outer one says the lookup worked, the inner one whether a key
  // exists. Looking up makes no key, which the count of 1 further down confirms.
  auto none = store.find_content_key("app", "other");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(store.set_api_key("app", "new-key"));
  EXPECT_FALSE(store.check_api_key("app", kApiKey).value());
  EXPECT_TRUE(store.check_api_key("app", "new-key").value());
  auto found = store.find_content_key("app", "id");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(bytes_of(**found), bytes_of(*issued));
  EXPECT_EQ(store.count_content_keys("app").value(), 1u);

  // An unknown app is an error, unlike an unknown content id of a known app, which is an empty
  // result.
  EXPECT_EQ(store.set_api_key("nobody", "k").error().kind, StoreError::Kind::NotFound);
  EXPECT_EQ(store.find_content_key("nobody", "id").error().kind, StoreError::Kind::NotFound);
}

TEST_F(KeydStore, ApiKeyCheck) {
  KeyStore store = open_store();
  ASSERT_TRUE(store.add_app("app", kApiKey));
  ASSERT_TRUE(store.add_app("other", "other-key"));

  // Together with the key cut by one byte, this catches a comparison that stops at the shorter
  // length.
  const std::string longer = std::string(kApiKey) + " ";
  struct Case {
    std::string_view app;
    std::string_view key;
    bool allowed;
  };
  const Case cases[] = {
      {"app", kApiKey, true},
      {"other", "other-key", true},
      {"app", "other-key", false},                         // another app's key
      {"app", longer, false},                              // one byte longer
      {"app", kApiKey.substr(0, kApiKey.size() - 1), false},  // one byte shorter
      {"app", "", false},
      {"APP", kApiKey, false},  // ids are exact
      {"nobody", kApiKey, false},
  };
  for (const Case& c : cases) {
    auto allowed = store.check_api_key(c.app, c.key);
    // A wrong key or an unknown app is a plain `false`, not an error; the outer result fails only
    // if the check itself could not be made.
    ASSERT_TRUE(allowed) << c.app;
    EXPECT_EQ(*allowed, c.allowed) << "app '" << c.app << "', key '" << c.key << "'";
  }
}

TEST_F(KeydStore, ContentKeyIsMadeOnceAndKeptPerAppAndIdentifier) {
  // Declared outside the block so that the key can be compared after the first connection has
  // closed.
  std::vector<std::uint8_t> first;
  {
    KeyStore store = open_store();
    ASSERT_TRUE(store.add_app("a", "ka"));
    ASSERT_TRUE(store.add_app("b", "kb"));
    auto key = store.content_key("a", "id1");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), kContentKeySize);
    first = bytes_of(*key);

    auto again = store.content_key("a", "id1");
    ASSERT_TRUE(again);
    EXPECT_EQ(bytes_of(*again), first);

    auto other_id = store.content_key("a", "id2");
    auto other_app = store.content_key("b", "id1");
    ASSERT_TRUE(other_id && other_app);
    // Each of these differs from ("a", "id1") in one half of the pair, so a key looked up by app
    // alone or by id alone would come out equal.
    EXPECT_NE(bytes_of(*other_id), first);
    EXPECT_NE(bytes_of(*other_app), first);
  }
  // Kept across connections (a restart of the service).
  KeyStore reopened = open_store(OpenMode::MustExist);
  auto key = reopened.content_key("a", "id1");
  ASSERT_TRUE(key);
  EXPECT_EQ(bytes_of(*key), first);
}

TEST_F(KeydStore, ConcurrentFirstRequestsFromSeparateConnectionsAgree) {
  // Creates the file and the app first, then closes, so the threads can all open with MustExist
  // and race only for the content key.
  ASSERT_TRUE(open_store().add_app("app", kApiKey));
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    // A fresh id every round; with a repeated one, only the first round would race to create a
    // key.
    const std::string id = "identifier-" + std::to_string(round);
    std::vector<std::vector<std::uint8_t>> keys(kThreads);
    // Every thread writes only its own slot of `keys` and `errors`, so no lock is needed, and the
    // main thread reads them after the joins.
    std::vector<std::string> errors(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto store = KeyStore::open(db_, OpenMode::MustExist);
        // Comes before the check of `store`: the barrier waits for all kThreads, so a thread that
        // returned early on a failed open would leave the others blocked.
        start.arrive_and_wait();
        if (!store) {
          errors[t] = store.error().message;
          return;
        }
        auto key = store->content_key("app", id);
        if (key) {
          keys[t] = bytes_of(*key);
        } else {
          errors[t] = key.error().message;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(errors[t], "") << "round " << round << ", thread " << t;
      ASSERT_EQ(keys[t].size(), kContentKeySize);
      EXPECT_EQ(keys[t], keys[0]) << "round " << round << ", thread " << t;
    }
  }
}

// A group of first issues in one transaction: each request answered with
// the key that was stored (an earlier one of the group, another
// connection's), an unknown application or a failed insert failing that
// request alone, and a failure that ends the transaction failing the whole
// group with nothing stored. The failures are injected with a trigger on
// content_id "bad".
TEST_F(KeydStore, IssueContentKeysAnswersEachRequestOfTheGroup) {
  struct Case {
    const char* name;
    const char* trigger;      // nullptr: none
    bool others_stored;       // the requests besides "bad" succeed
  };
  const Case cases[] = {
      {"no failure", nullptr, true},
      {"one insert refused", "SELECT RAISE(ABORT, 'refused by the test')", true},
      {"one insert ends the transaction", "SELECT RAISE(ROLLBACK, 'rolled back by the test')",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stores of the previous case closed at the end of its iteration. Starting from no file
    // also drops that case's trigger and keys; removing a file that isn't there is no error.
    std::filesystem::remove(db_);
    std::filesystem::remove(db_.string() + "-wal");
    std::filesystem::remove(db_.string() + "-shm");
    KeyStore store = open_store();
    ASSERT_TRUE(store.add_app("app", kApiKey));
    // Stored before the group by another connection: that key must win.
    KeyStore other = open_store(OpenMode::MustExist);
    // Also the one key that must survive when the whole group is rolled back, hence the count of 1
    // in that case.
    const std::vector<std::uint8_t> earlier = bytes_of(other.content_key("app", "earlier").value());
    if (c.trigger != nullptr) {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
      // RAISE(ABORT) undoes just the insert and leaves the transaction open, while RAISE(ROLLBACK)
      // ends it. The trigger is part of the database schema, so it acts on `store` too, although
      // another connection creates it.
      const std::string sql = std::string("CREATE TRIGGER fail BEFORE INSERT ON content_keys ") +
                              "WHEN NEW.content_id = 'bad' BEGIN " + c.trigger + "; END";
      ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(raw);
      sqlite3_close(raw);
    }

    // Results are matched by position: 0 and 3 are the same new pair, 1 is already stored, 2 is
    // the one the trigger refuses, 4 names an unknown app, and 5 is another new pair that must
    // still succeed after those failures.
    const std::vector<ContentKeyRequest> requests = {
        {"app", "a"}, {"app", "earlier"}, {"app", "bad"}, {"app", "a"}, {"gone", "a"}, {"app", "b"}};
    std::vector<ContentKeyResult> results = store.issue_content_keys(requests);
    ASSERT_EQ(results.size(), requests.size());

    if (!c.others_stored) {
      // Even "earlier", whose key is already stored, and the unknown app report Failed here: once
      // the transaction is gone, no request of the group gets an answer of its own.
      for (const auto& result : results) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, StoreError::Kind::Failed);
      }
      EXPECT_EQ(store.count_content_keys("app").value(), 1u) << "only 'earlier' stays";
      continue;
    }
    // Each answered key is the stored one.
    for (std::size_t i : {0u, 1u, 3u, 5u}) {
      ASSERT_TRUE(results[i]) << i << ": " << results[i].error().message;
      EXPECT_EQ(bytes_of(*results[i]),
                bytes_of(store.find_content_key("app", requests[i].content_id).value().value()))
          << i;
    }
    EXPECT_EQ(bytes_of(*results[1]), earlier);
    EXPECT_EQ(bytes_of(*results[0]), bytes_of(*results[3])) << "one pair, one key";
    EXPECT_NE(bytes_of(*results[0]), bytes_of(*results[5]));
    ASSERT_FALSE(results[4]);
    EXPECT_EQ(results[4].error().kind, StoreError::Kind::NotFound);
    if (c.trigger != nullptr) {
      ASSERT_FALSE(results[2]);
      EXPECT_EQ(results[2].error().kind, StoreError::Kind::Failed);
      // The lookup itself succeeds and finds nothing, so the refused insert left no row.
      EXPECT_FALSE(store.find_content_key("app", "bad").value());
    } else {
      ASSERT_TRUE(results[2]);
    }
  }
}

TEST_F(KeydStore, RemovingAnAppRemovesItsKeys) {
  KeyStore store = open_store();
  ASSERT_TRUE(store.add_app("app", kApiKey));
  ASSERT_TRUE(store.add_app("keep", "k"));
  auto old_key = store.content_key("app", "id");
  ASSERT_TRUE(old_key);
  ASSERT_TRUE(store.content_key("app", "id2"));
  auto kept = store.content_key("keep", "id");
  ASSERT_TRUE(kept);

  auto removed = store.remove_app("app");
  ASSERT_TRUE(removed);
  // Counts the removed app's keys, "id" and "id2"; the key of "keep" is not among them.
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(store.check_api_key("app", kApiKey).value(), false);
  // Asking for a key must not bring a removed app back, even for an id that had one.
  auto gone = store.content_key("app", "id");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, StoreError::Kind::NotFound);

  // Registered anew, the same id gets a new key: the old one is gone.
  ASSERT_TRUE(store.add_app("app", "new-key"));
  auto new_key = store.content_key("app", "id");
  ASSERT_TRUE(new_key);
  EXPECT_NE(bytes_of(*new_key), bytes_of(*old_key));
  // Other applications are untouched.
  EXPECT_EQ(bytes_of(store.content_key("keep", "id").value()), bytes_of(*kept));
}

TEST_F(KeydStore, AddRemoveAndListErrors) {
  KeyStore store = open_store();
  ASSERT_TRUE(store.add_app("b", "1"));
  ASSERT_TRUE(store.add_app("a b/c", "2"));
  ASSERT_TRUE(store.add_app("a", "3"));

  auto again = store.add_app("a", "4");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, StoreError::Kind::AlreadyExists);
  EXPECT_TRUE(store.check_api_key("a", "3").value()) << "a failed add must not replace the key";

  auto missing = store.remove_app("zzz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StoreError::Kind::NotFound);

  // Sorted by name, not by order of adding: "b" was added first but comes last, and "a" precedes
  // "a b/c" as its prefix. Spaces and slashes are allowed in app ids.
  EXPECT_EQ(store.list_apps().value(), (std::vector<std::string>{"a", "a b/c", "b"}));
}

TEST_F(KeydStore, OpenRefusesWhatIsNotAKeyStore) {
  // Missing file when it must exist.
  auto missing = KeyStore::open(db_, OpenMode::MustExist);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("No such file"), std::string::npos)
      << missing.error().message;
  // A refused MustExist open must not leave an empty file behind, or the next one would find
  // something to open.
  EXPECT_FALSE(std::filesystem::exists(db_));

  // Not a database at all.
  const auto text = dir_ / "notes.txt";
  // Long enough to hold a full SQLite header but without its signature, so it is rejected for its
  // content and not for being empty, which SQLite would accept as a new database.
  drm::test::write_file(text, std::string(4096, 'x'));
  auto not_db = KeyStore::open(text, OpenMode::CreateIfMissing);
  ASSERT_FALSE(not_db);
  EXPECT_NE(not_db.error().message.find("not a database"), std::string::npos)
      << not_db.error().message;

  // Someone else's SQLite database is left as it was.
  const auto foreign = dir_ / "other.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const auto before = drm::test::read_file(foreign);
  auto other = KeyStore::open(foreign, OpenMode::CreateIfMissing);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message.find("not a zorv-keyd key store"), std::string::npos)
      << other.error().message;
  // Compares every byte, because merely switching the database to WAL mode would already rewrite
  // part of its header.
  EXPECT_EQ(drm::test::read_file(foreign), before);
}

}  // namespace
}  // namespace zorv::keyd
