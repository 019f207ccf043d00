// First issues of content keys through the service from many threads at
// once: grouped into shared commits, each answered key the stored one, one
// key per pair, and a failing store failing every request without a key.
#include "zorv/keyd/service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "drm/base64.hpp"
#include "drm/header.hpp"
#include "temp_dir.hpp"

namespace zorv::keyd {
namespace {

constexpr std::string_view kApp = "app";
constexpr std::string_view kApiKey = "7d2b-api-key-of-app";
constexpr std::size_t kConnections = 4;  // as zorv-keyd serve: one per serving thread

std::string id_text(std::uint32_t seed) {
  return drm::encode_base62(drm::test::pattern_bytes(drm::kContentIdSize, seed));
}

std::vector<std::uint8_t> bytes_of(const drm::SecretBytes& secret) {
  return {secret.bytes().begin(), secret.bytes().end()};
}

// The status of a reply and, for a 200, the key it carries.
struct Answer {
  int status = 0;
  std::vector<std::uint8_t> key;
  std::string body;
};

// A raw connection to the store file, holding its write lock while it lives
// from hold() on: first issues queue up behind it.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& db) {
    EXPECT_EQ(sqlite3_open(db.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~WriteLock() {
    release();
    sqlite3_close(db_);
  }
  void exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
  }
  void hold() {
    exec("BEGIN IMMEDIATE");
    held_ = true;
  }
  void release() {
    if (held_) exec("COMMIT");
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

class KeydService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<KeyStore> stores;
    for (std::size_t i = 0; i < kConnections; ++i) {
      auto store = KeyStore::open(db_, OpenMode::CreateIfMissing);
      ASSERT_TRUE(store) << store.error().message;
      if (i == 0) {
        ASSERT_TRUE(store->add_app(kApp, kApiKey));
      }
      stores.push_back(std::move(*store));
    }
    service_ = std::make_unique<KeyService>(std::move(stores));
  }

  Answer ask(const std::string& id) {
    const std::string path =
        std::string(kKeyPathPrefix) + std::string(kApp) + "/drm/" + id;
    Reply reply = service_->handle("GET", path, kApiKey);
    Answer answer{reply.status, {}, reply.body};
    if (reply.status == 200) {
      const auto doc = nlohmann::json::parse(reply.body);
      auto key = drm::decode_base64(doc.at("data").at("key").get<std::string>());
      if (key) answer.key = bytes_of(*key);
    }
    return answer;
  }

  // `threads` threads started together, thread t asking for ids(t) one
  // after the other; the answers by thread, in order. The write lock is
  // held until every thread sleeps in its first request (queued behind the
  // commit, or leading it and waiting for the lock), so that the first
  // requests of all threads queue up behind it.
  std::vector<std::vector<Answer>> burst(int threads,
                                         const std::function<std::vector<std::string>(int)>& ids,
                                         WriteLock& lock,
                                         const std::function<void()>& while_held = {}) {
    std::vector<std::vector<Answer>> answers(threads);
    std::vector<std::atomic<pid_t>> tids(threads);
    std::barrier start(threads + 1);
    std::vector<std::thread> workers;
    lock.hold();
    if (while_held) while_held();
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        tids[t] = gettid();
        start.arrive_and_wait();
        for (const std::string& id : ids(t)) answers[t].push_back(ask(id));
      });
    }
    start.arrive_and_wait();
    // Twice in a row, so that a thread passing a contended mutex on its way
    // to the queue is not taken for one waiting in it.
    for (int quiet = 0; quiet < 2;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      quiet = std::all_of(tids.begin(), tids.end(), [](const auto& tid) { return sleeping(tid); })
                  ? quiet + 1
                  : 0;
    }
    lock.release();
    for (auto& worker : workers) worker.join();
    return answers;
  }

  // Whether the thread sleeps (or is gone): its state in /proc.
  static bool sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto end_of_name = line.rfind(')');
    return end_of_name != std::string::npos && end_of_name + 2 < line.size() &&
           (line[end_of_name + 2] == 'S' || line[end_of_name + 2] == 'D');
  }

  KeyStore reader() { return KeyStore::open(db_, OpenMode::MustExist).value(); }

  drm::test::TempDir dir_;
  std::filesystem::path db_ = dir_ / "keys.db";
  std::unique_ptr<KeyService> service_;
};

TEST_F(KeydService, ManyDistinctFirstRequestsShareCommitsAndGetTheStoredKeys) {
  constexpr int kThreads = 32;
  constexpr int kPerThread = 8;
  WriteLock lock(db_);
  const auto answers = burst(
      kThreads,
      [](int t) {
        std::vector<std::string> ids;
        for (int i = 0; i < kPerThread; ++i) ids.push_back(id_text(1000 + t * kPerThread + i));
        return ids;
      },
      lock);

  KeyStore store = reader();
  std::set<std::vector<std::uint8_t>> distinct;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(answers[t].size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) {
      const Answer& answer = answers[t][i];
      ASSERT_EQ(answer.status, 200) << answer.body;
      ASSERT_EQ(answer.key.size(), kContentKeySize);
      auto stored = store.find_content_key(kApp, id_text(1000 + t * kPerThread + i));
      ASSERT_TRUE(stored && *stored) << "thread " << t << ", id " << i;
      EXPECT_EQ(bytes_of(**stored), answer.key) << "thread " << t << ", id " << i;
      distinct.insert(answer.key);
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(store.count_content_keys(kApp).value(), static_cast<std::size_t>(kThreads * kPerThread));

  const KeyService::IssueCounts counts = service_->issue_counts();
  EXPECT_EQ(counts.keys, static_cast<std::uint64_t>(kThreads * kPerThread));
  EXPECT_GE(counts.commits, 1u);
  EXPECT_LT(counts.commits, counts.keys) << "no two first issues shared a commit";

  // Asked again: the same keys, read without a commit.
  const Answer again = ask(id_text(1000));
  EXPECT_EQ(again.key, answers[0][0].key);
  EXPECT_EQ(service_->issue_counts().commits, counts.commits);
}

TEST_F(KeydService, ConcurrentRequestsForOnePairGetOneKeyEvenWhenAnotherConnectionWins) {
  // Half the threads ask for "mine", half for "theirs", which another
  // connection stores inside the transaction holding the write lock: the
  // group commits after it, and everybody asking for "theirs" gets that key.
  const std::string mine = id_text(1);
  const std::string theirs = id_text(2);
  WriteLock lock(db_);
  const auto answers = burst(
      16, [&](int t) { return std::vector<std::string>{t % 2 == 0 ? mine : theirs}; }, lock,
      [&] {
        lock.exec("INSERT INTO content_keys(app, content_id, key) VALUES('app', '" + theirs +
                  "', x'" + std::string(2 * kContentKeySize, 'A') + "')");
      });

  KeyStore store = reader();
  const auto stored_mine = bytes_of(store.find_content_key(kApp, mine).value().value());
  const auto stored_theirs = bytes_of(store.find_content_key(kApp, theirs).value().value());
  EXPECT_EQ(stored_theirs, std::vector<std::uint8_t>(kContentKeySize, 0xAA));
  for (std::size_t t = 0; t < answers.size(); ++t) {
    ASSERT_EQ(answers[t].at(0).status, 200) << answers[t].at(0).body;
    EXPECT_EQ(answers[t].at(0).key, t % 2 == 0 ? stored_mine : stored_theirs) << "thread " << t;
  }
}

TEST_F(KeydService, AFailingStoreFailsTheGroupWithoutAKeyAndTheServiceRecovers) {
  WriteLock lock(db_);
  lock.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON content_keys "
      "BEGIN SELECT RAISE(ROLLBACK, 'refused by the test'); END");
  constexpr int kThreads = 16;
  const auto ids = [](int t) { return std::vector<std::string>{id_text(500 + t), id_text(600 + t)}; };
  const auto failed = burst(kThreads, ids, lock);
  for (const auto& per_thread : failed) {
    for (const Answer& answer : per_thread) {
      EXPECT_EQ(answer.status, 500);
      EXPECT_EQ(answer.body.find("\"key\""), std::string::npos) << answer.body;
      EXPECT_NE(answer.body.find("InternalError"), std::string::npos) << answer.body;
    }
  }
  EXPECT_EQ(reader().count_content_keys(kApp).value(), 0u);
  EXPECT_EQ(service_->issue_counts().keys, 0u);

  // Nothing is left waiting or leading: the same requests succeed once the
  // store accepts writes again.
  lock.exec("DROP TRIGGER refuse");
  const auto answered = burst(kThreads, ids, lock);
  for (const auto& per_thread : answered) {
    for (const Answer& answer : per_thread) EXPECT_EQ(answer.status, 200) << answer.body;
  }
  EXPECT_EQ(reader().count_content_keys(kApp).value(), static_cast<std::size_t>(2 * kThreads));
}

}  // namespace
}  // namespace zorv::keyd
