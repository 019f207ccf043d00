// zorv-pkg end to end: the built binary in a directory of its own, with its
// own HOME, against the test's key service for the "local" environment.
// The binary is zorv-pkg-e2e, zorv-pkg's test build, which reaches the
// "local" environment wherever ZORV_PKG_TEST_SERVICE_URL says (here
// http://localhost:<the service's free port>/local) in place of the fixed
// port 9000, so the tests run side by side. Checks exact standard output,
// standard error, exit status and output bytes (header, identifier, decrypted payload).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "drm/base64.hpp"
#include "drm/header.hpp"
#include "key_service.hpp"
#include "oracle.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

namespace zorv::test {
namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kAppId = "app-1";
constexpr const char* kApiKey = "secret-1";

// The test's key service for the "local" environment, on a free port,
// serving the one application kAppId. The fixture points the binary at the
// service of the running test (one at a time in a test).
class KeyService : public drm::test::FakeKeyService {
 public:
  KeyService(std::string app_id, std::string api_key)
      : KeyService(Options{.api_key = std::move(api_key), .app_id = std::move(app_id)}) {}
  explicit KeyService(Options options) : FakeKeyService(std::move(options)) { live = this; }
  ~KeyService() { live = nullptr; }
  KeyService(const KeyService&) = delete;
  KeyService& operator=(const KeyService&) = delete;

  // The request paths so far, in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> paths;
    for (const auto& request : requests()) paths.push_back(request.path);
    return paths;
  }

  // "ZORV_PKG_TEST_SERVICE_URL=..." for the running test's service; none
  // without one (the binary then aims at port 9000, where nothing answers
  // inside the tests' network namespace; such tests never get that far).
  static std::vector<std::string> address_variable() {
    if (live == nullptr) return {};
    return {"ZORV_PKG_TEST_SERVICE_URL=http://localhost:" + std::to_string(live->port()) + "/local"};
  }

 private:
  inline static const KeyService* live = nullptr;
};

// ---- the protected file, checked with OpenSSL directly ----

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Checks that `output` is the protected form of `input` under kAppId and the
// test service's key, and that the service was asked for its identifier.
void expect_protected(const fs::path& output, const Bytes& input, const KeyService& service) {
  SCOPED_TRACE(output.string());
  ASSERT_TRUE(fs::is_regular_file(output));
  const Bytes file = drm::test::read_file(output);
  ASSERT_EQ(file.size(), 52 + input.size());

  const Bytes id = drm::test::sha256_of(input, kAppId);
  Bytes header = {0, 0, 0, 52, 'z', 'o', 'r', 'v', 0, 0, 0, 1, 0, 0, 0, 40, 'c', 't', 'i', 'd'};
  header.insert(header.end(), id.begin(), id.end());
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 52), header);

  const std::string id_text = drm::encode_base62(id);
  const std::string path = std::string("/local/cp/") + kAppId + "/drm/" + id_text;
  const auto paths = service.paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end()) << "no request for " << path;

  const auto [key, iv] = drm::test::key_and_iv_of(service.content_key(id_text));
  EXPECT_TRUE(drm::test::aes128_ctr(key, iv, Bytes(file.begin() + 52, file.end())) == input)
      << "the payload does not decrypt to the input";
}

// ---- what a directory holds ----

// The names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool is_temporary_name(const std::string& name) {
  return name.starts_with('.') && name.ends_with(".tmp");
}

// Waits (at most 60 s) until `dir` holds a temporary output of at least
// `size` bytes; false when none came.
bool wait_for_temporary(const fs::path& dir, std::uintmax_t size) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::error_code ec;
      if (is_temporary_name(entry.path().filename().string()) &&
          fs::file_size(entry.path(), ec) >= size && !ec) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// ---- the fixture: a work directory and a home with a "local" profile ----

class ZorvPkg : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    fs::create_directory(work());
    fs::create_directory(home());
    write_text(home() / ".zorvconfig",
               std::string("[default]\nid = ") + kAppId + "\nkey = " + kApiKey + "\nenv = local\n" +
                   "[wrong]\nid = " + kAppId + "\nkey = not-the-key\nenv = local\n");
  }

  fs::path work() const { return root_ / "work"; }
  fs::path home() const { return root_ / "home"; }

  static void write_text(const fs::path& path, const std::string& text) {
    drm::test::write_file(path, text);
  }
  Bytes make_input(const std::string& name, std::size_t size, std::uint32_t seed = 1) const {
    Bytes bytes = drm::test::pattern_bytes(size, seed);
    drm::test::write_file(work() / name, bytes);
    return bytes;
  }

  Invocation invocation(std::vector<std::string> args) const {
    args.insert(args.begin(), "zorv-pkg");
    std::vector<std::string> env{"HOME=" + home().string()};
    for (auto& variable : KeyService::address_variable()) env.push_back(std::move(variable));
    return Invocation{std::move(args), work(), std::move(env), std::nullopt};
  }
  ProcessResult pkg(std::vector<std::string> args) const {
    return run_process(ZORV_PKG_BINARY, invocation(std::move(args)));
  }

  drm::test::TempDir dir_;
  fs::path root_;
};

std::string completed(int done, int total) {
  return "\nCompleted: " + std::to_string(done) + " / " + std::to_string(total) + "\n\n";
}

TEST_F(ZorvPkg, PackagesFilesOfEveryEdgeSize) {
  KeyService service(kAppId, kApiKey);
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"empty", 0}, {"one", 1}, {"chunk", 16384}, {"chunk+1", 16385}, {"large", (3u << 20) + 7}};
  std::vector<std::string> args;
  std::string expected_out = "\n";
  for (const auto& [name, size] : files) {
    args.push_back(name);
    expected_out += name + " ...Done\n";
  }
  std::vector<Bytes> inputs;
  for (std::size_t i = 0; i < files.size(); ++i) {
    inputs.push_back(make_input(files[i].first, files[i].second, static_cast<std::uint32_t>(i + 1)));
  }

  const auto result = pkg(args);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, expected_out + completed(5, 5));
  EXPECT_EQ(result.err, "");
  for (std::size_t i = 0; i < files.size(); ++i) {
    expect_protected(work() / (files[i].first + ".drm"), inputs[i], service);
  }
  EXPECT_EQ(service.paths().size(), files.size()) << "one key request per file";
}

TEST_F(ZorvPkg, OutputNamingAndSkips) {
  KeyService service(kAppId, kApiKey);
  fs::create_directory(work() / "clips");
  const Bytes clip = make_input("clips/a.mp4", 1000);
  const Bytes drm_named = make_input("a.mp4.drm", 1000, 2);

  const struct {
    std::vector<std::string> args;
    std::string file;    // the file argument
    std::string output;  // relative to the work directory
  } cases[] = {
      {{"clips/a.mp4"}, "clips/a.mp4", "clips/a.mp4.drm"},
      {{"-o", "out", "clips/a.mp4"}, "clips/a.mp4", "out/a.mp4"},
      {{"clips/a.mp4", "--out-dir=clips"}, "clips/a.mp4", "clips/a.mp4.drm"},
      {{"-o", "out", "a.mp4.drm"}, "a.mp4.drm", "out/a.mp4.drm"},
      {{"a.mp4.drm"}, "a.mp4.drm", "a.mp4.drm.drm"},
      {{"-o", "", "clips/a.mp4"}, "clips/a.mp4", "a.mp4"},
      {{"--out-dir", "new/deep/er", "clips/a.mp4"}, "clips/a.mp4", "new/deep/er/a.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    fs::remove(work() / c.output);
    const auto result = pkg(c.args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "\n" + c.file + " ...Done\n" + completed(1, 1));
    EXPECT_EQ(result.err, "");
    expect_protected(work() / c.output, c.file.starts_with("clips") ? clip : drm_named, service);
  }

  // Skipped silently and not counted: a directory, a missing path, a dangling
  // link, the empty text. A link to a regular file is followed, and a file
  // named twice is packaged twice.
  fs::create_symlink(work() / "nowhere", work() / "dangling");
  fs::create_symlink(work() / "clips/a.mp4", work() / "link.mp4");
  const auto result = pkg({"clips", "missing", "link.mp4", "dangling", "", "link.mp4"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "\nlink.mp4 ...Done\nlink.mp4 ...Done\n" + completed(2, 2));
  EXPECT_EQ(result.err, "");
  expect_protected(work() / "link.mp4.drm", clip, service);
  EXPECT_FALSE(fs::exists(work() / "missing.drm"));
  EXPECT_FALSE(fs::exists(work() / "clips.drm"));
}

TEST_F(ZorvPkg, FailedFileIsCountedAndTheRunGoesOn) {
  KeyService service(kAppId, kApiKey);
  const Bytes a = make_input("a.bin", 100, 1);
  make_input("b.bin", 100, 2);
  const Bytes c = make_input("c.bin", 100, 3);
  fs::create_directory(work() / "out");
  // Writes to /dev/full fail with ENOSPC: the header write of b.bin fails.
  fs::create_symlink("/dev/full", work() / "out/b.bin");

  const auto result = pkg({"a.bin", "b.bin", "-o", "out", "c.bin"});
  EXPECT_EQ(result.status, 0);
  // The failed file's path has no line end on standard output, so the next
  // path follows it directly; its outcome is on standard error.
  EXPECT_EQ(result.out, "\na.bin ...Done\nb.binc.bin ...Done\n" + completed(2, 3));
  EXPECT_EQ(result.err, " ...Error: No space left on device (os error 28)\n");
  expect_protected(work() / "out/a.bin", a, service);
  expect_protected(work() / "out/c.bin", c, service);
}

// A file that fails leaves nothing new behind and an existing output
// exactly as it was.
TEST_F(ZorvPkg, RefusedKeyLeavesExistingOutputsAsTheyWereAndCreatesNothing) {
  KeyService service(kAppId, kApiKey);
  make_input("a.bin", 5000);
  make_input("b.bin", 5000, 2);
  write_text(work() / "a.bin.drm", "an older protected file");

  const auto result = pkg({"-p", "wrong", "a.bin", "b.bin"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "\na.binb.bin" + completed(0, 2));
  EXPECT_EQ(result.err, " ...Error: Unauthorized: bad key\n ...Error: Unauthorized: bad key\n");
  EXPECT_TRUE(drm::test::read_file(work() / "a.bin.drm") == bytes_of("an older protected file"));
  EXPECT_EQ(names_in(work()), (std::vector<std::string>{"a.bin", "a.bin.drm", "b.bin"}));
}

// Stopped in the encryption pass of a large file: a handled signal removes
// the temporary file and exits with 128 + its number, printing nothing more
// on a pipe; SIGKILL cannot be handled and leaves at most the hidden
// temporary file. The previous output stays in every case.
TEST_F(ZorvPkg, AStoppedRunLeavesNoPartialOutput) {
  KeyService service(kAppId, kApiKey);
  // Sparse, so it costs no disk; big enough to be caught mid-way.
  std::ofstream(work() / "big.bin").close();
  fs::resize_file(work() / "big.bin", std::uintmax_t{256} << 20);
  write_text(work() / "big.bin.drm", "the previous output");

  const struct {
    int signo;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}, {SIGKILL, 137}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signo));
    bool caught = false;
    const auto result = run_process(ZORV_PKG_BINARY, invocation({"big.bin"}), [&](int pid) {
      // Past the header and the first megabyte: the encryption pass runs.
      caught = wait_for_temporary(work(), 52 + (1u << 20));
      ::kill(pid, c.signo);
    });
    EXPECT_TRUE(caught) << "no temporary output was seen";
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "\nbig.bin");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(drm::test::read_file(work() / "big.bin.drm") == bytes_of("the previous output"));
    std::vector<std::string> left;
    for (const auto& name : names_in(work())) {
      if (name == "big.bin" || name == "big.bin.drm") continue;
      left.push_back(name);
      if (c.signo == SIGKILL && is_temporary_name(name)) fs::remove(work() / name);
    }
    if (c.signo == SIGKILL) {
      EXPECT_LE(left.size(), 1u);
    } else {
      EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
    }
  }
}

// Different inputs whose outputs would be one path: the later fails and the
// earlier output stays; the same file named again is packaged again.
TEST_F(ZorvPkg, InputsSharingAnOutputPathDoNotReplaceEachOther) {
  KeyService service(kAppId, kApiKey);
  fs::create_directory(work() / "a");
  fs::create_directory(work() / "b");
  const Bytes a = make_input("a/clip.bin", 3000, 1);
  make_input("b/clip.bin", 3000, 2);

  const auto result = pkg({"-o", "out", "a/clip.bin", "b/clip.bin", "./a//clip.bin"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "\na/clip.bin ...Done\nb/clip.bin./a//clip.bin ...Done\n" + completed(2, 3));
  EXPECT_EQ(result.err, " ...Error: output path is also the output of 'a/clip.bin'\n");
  expect_protected(work() / "out/clip.bin", a, service);
  EXPECT_EQ(names_in(work() / "out"), std::vector<std::string>{"clip.bin"});
}

// The same guard when the later output is the earlier one only through a
// link: the run knows the file it wrote, new or replaced, by its identity.
TEST_F(ZorvPkg, AnOutputReachedThroughALinkIsTakenToo) {
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "output existed" : "new output");
    KeyService service(kAppId, kApiKey);
    fs::remove_all(work() / "a");
    fs::remove_all(work() / "b");
    fs::create_directory(work() / "a");
    fs::create_directory(work() / "b");
    const Bytes a = make_input("a/clip.bin", 3000, 1);
    make_input("b/clip.bin", 3000, 2);
    if (existed) write_text(work() / "a/clip.bin.drm", "old");
    fs::create_symlink("../a/clip.bin.drm", work() / "b/clip.bin.drm");

    const auto result = pkg({"a/clip.bin", "b/clip.bin"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "\na/clip.bin ...Done\nb/clip.bin" + completed(1, 2));
    EXPECT_EQ(result.err, " ...Error: output path is also the output of 'a/clip.bin'\n");
    expect_protected(work() / "a/clip.bin.drm", a, service);
    EXPECT_TRUE(fs::is_symlink(work() / "b/clip.bin.drm"));
  }
}

// The batch use the README shows: processes in parallel over inputs that
// share file names, into one directory. Each output is one whole protected
// file, which zorv-unpack verifies, and nothing else is left.
TEST_F(ZorvPkg, ParallelRunsIntoOneDirectoryLeaveOnlyWholeOutputs) {
  // One content key for every file, which zorv-unpack is given: it checks
  // the outputs without a service of its own.
  const Bytes content_key = drm::test::pattern_bytes(16, 5);
  KeyService service({.api_key = kApiKey, .app_id = kAppId, .content_key = content_key});
  // Eight inputs, two names: four processes at a time write one name.
  std::string list;
  for (int d = 1; d <= 4; ++d) {
    const std::string dir = "d" + std::to_string(d);
    const auto n = static_cast<unsigned>(d);
    fs::create_directory(work() / dir);
    make_input(dir + "/clip.bin", (12u << 20) + 100u * n, n);
    make_input(dir + "/song.bin", (4u << 20) + 100u * n, 10 + n);
    list += dir + "/clip.bin ";
  }
  for (int d = 1; d <= 4; ++d) list += "d" + std::to_string(d) + "/song.bin ";
  list += list;  // each file twice: more writers at once
  Invocation shell{{"sh", "-c",
                    "printf '%s\\n' " + list + "| xargs -P 4 -n 1 '" + ZORV_PKG_BINARY + "' -o out"},
                   work(),
                   invocation({}).env,
                   std::nullopt};
  shell.env.push_back("PATH=/usr/bin:/bin");
  Invocation unpack{{"zorv-unpack", "--force", "--key", drm::encode_base64(content_key), "-p",
                     "default", "-o", "plain", "out/clip.bin", "out/song.bin"},
                    work(),
                    {"HOME=" + home().string()},
                    std::nullopt};
  // Whether writers interleave depends on the scheduler: a few rounds make
  // a fault that lets them show up almost surely.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(work() / "out");
    const auto run = run_process("/bin/sh", shell);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(names_in(work() / "out"), (std::vector<std::string>{"clip.bin", "song.bin"}));

    const auto verified = run_process(ZORV_UNPACK_BINARY, unpack);
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.out, "out/clip.bin ...Done (verified)\nout/song.bin ...Done (verified)\n" +
                                completed(2, 2));
  }
}

// An output that is a symbolic link to a file: the file is replaced and
// keeps its permission bits, the link stays as it was.
TEST_F(ZorvPkg, AnOutputLinkKeepsPointingAtItsReplacedFile) {
  KeyService service(kAppId, kApiKey);
  const Bytes a = make_input("a.bin", 3000);
  fs::create_directory(work() / "out");
  fs::create_directory(work() / "keep");
  write_text(work() / "keep/a.bin", "old");
  fs::permissions(work() / "keep/a.bin", fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read);
  fs::create_symlink("../keep/a.bin", work() / "out/a.bin");

  const auto result = pkg({"-o", "out", "a.bin"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "\na.bin ...Done\n" + completed(1, 1));
  ASSERT_TRUE(fs::is_symlink(work() / "out/a.bin"));
  EXPECT_EQ(fs::read_symlink(work() / "out/a.bin"), "../keep/a.bin");
  expect_protected(work() / "keep/a.bin", a, service);
  EXPECT_EQ(fs::status(work() / "keep/a.bin").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(names_in(work() / "keep"), std::vector<std::string>{"a.bin"});
}

// A rewrite between the two passes that keeps the length and puts the
// modification time back still changes the change time.
TEST_F(ZorvPkg, ARewriteThatRestoresTheModificationTimeIsCaught) {
  KeyService service(kAppId, kApiKey);
  service.set_delay(std::chrono::milliseconds(700));
  make_input("a.bin", 100000, 1);
  struct stat before {};
  ASSERT_EQ(::stat((work() / "a.bin").c_str(), &before), 0);

  const auto result = run_process(ZORV_PKG_BINARY, invocation({"a.bin"}), [&](int) {
    // The key request comes after the digest pass; the service holds it.
    while (service.paths().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    drm::test::write_file(work() / "a.bin", drm::test::pattern_bytes(100000, 2));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, (work() / "a.bin").c_str(), times, 0);
  });
  struct stat after {};
  ASSERT_EQ(::stat((work() / "a.bin").c_str(), &after), 0);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  ASSERT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "\na.bin" + completed(0, 1));
  EXPECT_EQ(result.err, " ...Error: input changed while it was being packaged\n");
  EXPECT_FALSE(fs::exists(work() / "a.bin.drm"));
}

// A change of the input's status alone (chmod, touch -a, a new link)
// during the key request moves its change time but not its content: the
// file is hashed once more and succeeds.
TEST_F(ZorvPkg, AStatusChangeDuringTheKeyRequestKeepsTheFile) {
  KeyService service(kAppId, kApiKey);
  service.set_delay(std::chrono::milliseconds(700));
  const Bytes a = make_input("a.bin", 100000, 1);
  const std::function<void()> changes[] = {
      [&] { fs::permissions(work() / "a.bin", fs::perms::owner_read | fs::perms::owner_write); },
      [&] { fs::create_hard_link(work() / "a.bin", work() / "a-link.bin"); },
  };
  for (const auto& change : changes) {
    fs::remove(work() / "a.bin.drm");
    const auto result = run_process(ZORV_PKG_BINARY, invocation({"a.bin"}), [&](int) {
      const auto asked = service.paths().size();
      while (service.paths().size() == asked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      change();
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "\na.bin ...Done\n" + completed(1, 1));
    expect_protected(work() / "a.bin.drm", a, service);
  }
}

// An existing output with two names: a refused key leaves the old bytes
// under both; a success reaches both; two runs writing it at once leave one
// whole protected file (zorv-unpack verifies it), never a mix.
TEST_F(ZorvPkg, AnOutputWithTwoNamesIsNeverLeftEmptyOrMixed) {
  // One content key for every file, which zorv-unpack is given: it checks
  // the output without a service of its own.
  const Bytes content_key = drm::test::pattern_bytes(16, 7);
  KeyService service({.api_key = kApiKey, .app_id = kAppId, .content_key = content_key});
  fs::create_directory(work() / "out");
  const Bytes a = make_input("a.bin", (8u << 20) + 17, 1);
  fs::create_directory(work() / "b");
  make_input("b/a.bin", (8u << 20) + 33, 2);
  write_text(work() / "out/a.bin", "the previous output");
  fs::create_hard_link(work() / "out/a.bin", work() / "snapshot.bin");

  const auto refused = pkg({"-p", "wrong", "-o", "out", "a.bin"});
  EXPECT_EQ(refused.err, " ...Error: Unauthorized: bad key\n");
  for (const char* name : {"out/a.bin", "snapshot.bin"}) {
    EXPECT_TRUE(drm::test::read_file(work() / name) == bytes_of("the previous output")) << name;
  }
  EXPECT_EQ(names_in(work() / "out"), std::vector<std::string>{"a.bin"});

  {
    // Another process holds the output's lock (reading is enough to take
    // it): that file fails after a bounded wait, the next one is packaged.
    // Through pipes nothing but the outcome says it waited.
    make_input("c.bin", 100, 3);
    LockHolder holder(work() / "snapshot.bin");
    const auto blocked = pkg({"-o", "out", "a.bin", "c.bin"});
    holder.release();
    EXPECT_EQ(blocked.err,
              " ...Error: the existing output stays as it was: the file is locked by another "
              "process (flock); gave up after waiting 5 s\n");
    EXPECT_EQ(blocked.out, "\na.binc.bin ...Done\n" + completed(1, 2));
    EXPECT_TRUE(drm::test::read_file(work() / "snapshot.bin") == bytes_of("the previous output"));
    fs::remove(work() / "out/c.bin");
  }

  const auto done = pkg({"-o", "out", "a.bin"});
  EXPECT_EQ(done.out, "\na.bin ...Done\n" + completed(1, 1));
  expect_protected(work() / "snapshot.bin", a, service);

  Invocation shell{{"sh", "-c",
                    "for i in 1 2 3; do for f in a.bin b/a.bin; do '" + std::string(ZORV_PKG_BINARY) +
                        "' -o out $f >/dev/null & done; done; wait"},
                   work(),
                   invocation({}).env,
                   std::nullopt};
  shell.env.push_back("PATH=/usr/bin:/bin");
  Invocation unpack{{"zorv-unpack", "--force", "--key", drm::encode_base64(content_key), "-p",
                     "default", "-o", "plain", "snapshot.bin"},
                    work(),
                    {"HOME=" + home().string()},
                    std::nullopt};
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto run = run_process("/bin/sh", shell);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(fs::hard_link_count(work() / "out/a.bin"), 2u);
    const auto verified = run_process(ZORV_UNPACK_BINARY, unpack);
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.out, "snapshot.bin ...Done (verified)\n" + completed(1, 1));
  }
  EXPECT_EQ(names_in(work() / "out"), std::vector<std::string>{"a.bin"});
}

// Replacing an output keeps who owns it; an output the caller may write in
// a folder it may not write is staged elsewhere and still written.
TEST_F(ZorvPkg, AnExistingOutputKeepsItsOwnerAndNeedsNoWritableFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: to chown, and to run as another user";
  KeyService service(kAppId, kApiKey);
  const Bytes a = make_input("a.bin", 5000);
  fs::create_directory(work() / "out");
  write_text(work() / "out/a.bin", "old");
  ASSERT_EQ(::chown((work() / "out/a.bin").c_str(), 65534, 65534), 0);

  // Root packages into a file nobody owns.
  const auto as_root = pkg({"-o", "out", "a.bin"});
  EXPECT_EQ(as_root.out, "\na.bin ...Done\n" + completed(1, 1));
  expect_protected(work() / "out/a.bin", a, service);
  struct stat st {};
  ASSERT_EQ(::stat((work() / "out/a.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);

  // Nobody may write out/a.bin (its own file) but not out/ (root's).
  Invocation call = invocation({"-o", "out", "a.bin"});
  call.run_as = 65534;
  for (const fs::path& dir : {root_, work(), home()}) fs::permissions(dir, fs::perms::all);
  fs::permissions(work() / "out", fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
  fs::permissions(home() / ".zorvconfig", fs::perms::all);
  const std::string binary = (root_ / "zorv-pkg").string();
  fs::copy_file(ZORV_PKG_BINARY, binary);
  fs::permissions(binary, fs::perms::all);
  write_text(work() / "out/a.bin", "old");
  const auto as_nobody = run_process(binary, call);
  EXPECT_EQ(as_nobody.err, "");
  EXPECT_EQ(as_nobody.out, "\na.bin ...Done\n" + completed(1, 1));
  expect_protected(work() / "out/a.bin", a, service);
  EXPECT_EQ(names_in(work() / "out"), std::vector<std::string>{"a.bin"});
}

TEST_F(ZorvPkg, UnreadableInputCreatesNoOutput) {
  KeyService service(kAppId, kApiKey);
  make_input("a.bin", 100);
  fs::permissions(work() / "a.bin", fs::perms::none);
  Invocation call = invocation({"a.bin"});
  std::string binary = ZORV_PKG_BINARY;
  if (::geteuid() == 0) {
    // Root reads any file: run the tool as "nobody", in folders it may use,
    // from a copy of the binary, since the build tree may be closed to it.
    call.run_as = 65534;
    for (const fs::path& dir : {root_, work(), home()}) {
      fs::permissions(dir, fs::perms::all);
    }
    binary = (root_ / "zorv-pkg").string();
    fs::copy_file(ZORV_PKG_BINARY, binary);
    fs::permissions(binary, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                fs::perms::group_read | fs::perms::others_read);
  }
  const auto result = run_process(binary, call);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "\na.bin" + completed(0, 1));
  EXPECT_EQ(result.err, " ...Error: Permission denied (os error 13)\n");
  EXPECT_FALSE(fs::exists(work() / "a.bin.drm"));
}

TEST_F(ZorvPkg, NeverOverwritesTheInput) {
  KeyService service(kAppId, kApiKey);
  fs::create_directory(work() / "sub");
  fs::create_directory(work() / "out");
  const Bytes a = make_input("a", 3000);
  const Bytes b = make_input("sub/b", 3000, 2);
  fs::create_directory_symlink(work(), work() / "here");
  fs::create_hard_link(work() / "a", work() / "out/a");

  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string file;
  } cases[] = {
      {"'./a' against 'a'", {"-o", ".", "a"}, "a"},
      {"'a' against './a'", {"-o", "", "./a"}, "./a"},
      {"a '..' form", {"-o", "sub/../sub", "sub/b"}, "sub/b"},
      {"a trailing '/..' form", {"-o", "sub/..", "a"}, "a"},
      {"a symbolic link", {"-o", "here", "a"}, "a"},
      {"a hard link", {"-o", "out", "a"}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = pkg(c.args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "\n" + c.file + completed(0, 1));
    EXPECT_EQ(result.err, " ...Error: output path is the input file\n");
  }
  EXPECT_TRUE(drm::test::read_file(work() / "a") == a) << "input a changed";
  EXPECT_TRUE(drm::test::read_file(work() / "sub/b") == b) << "input sub/b changed";
  EXPECT_TRUE(service.paths().empty()) << "nothing should reach the service";
}

TEST_F(ZorvPkg, RunErrorsAreReportedTwice) {
  make_input("a.bin", 10);
  write_text(work() / "file", "x");
  const fs::path cwd_config = work() / ".zorvconfig";

  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string text;
    std::string debug;
    bool no_config = false;
    bool config_in_cwd = false;
  } cases[] = {
      {"no configuration", {"a.bin"}, "Cannot find .zorvconfig or zorvconfig",
       "\"Cannot find .zorvconfig or zorvconfig\"", true},
      {"profile missing in the file that is found first", {"a.bin"},
       "Missing '[default]' profile in '" + cwd_config.string() + "'",
       "\"Missing '[default]' profile in '" + cwd_config.string() + "'\"", false, true},
      {"output directory is a file", {"-o", "file", "a.bin"}, "File exists (os error 17)",
       "Os { code: 17, kind: AlreadyExists, message: \"File exists\" }"},
      {"output directory under a file", {"-o", "file/sub", "a.bin"}, "Not a directory (os error 20)",
       "Os { code: 20, kind: NotADirectory, message: \"Not a directory\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(cwd_config);
    if (c.config_in_cwd) write_text(cwd_config, "[other]\nid = x\nkey = y\n");
    if (c.no_config) fs::rename(home() / ".zorvconfig", home() / "saved");
    const auto result = pkg(c.args);
    if (c.no_config) fs::rename(home() / "saved", home() / ".zorvconfig");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "\n");
    EXPECT_EQ(result.err, "Error: " + c.text + "\n\nError: " + c.debug + "\n");
    EXPECT_FALSE(fs::exists(work() / "a.bin.drm"));
  }

  // Without HOME (and USERPROFILE) the run fails before any file is read.
  auto no_home = invocation({"a.bin"});
  no_home.env.clear();
  const auto result = run_process(ZORV_PKG_BINARY, no_home);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "Error: Missing 'HOME' or 'USERPROFILE' env var.\n\n"
            "Error: \"Missing 'HOME' or 'USERPROFILE' env var.\"\n");
}

TEST_F(ZorvPkg, ExitStatusesWithoutARun) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out_start;
    std::string err_start;
  } cases[] = {
      {{}, 2, "\n", "Usage: zorv-pkg [OPTIONS] [FILES]..."},
      {{"--help"}, 0, "\nUsage: zorv-pkg [OPTIONS] [FILES]...", ""},
      {{"-V"}, 0, "\nzorv-pkg 0.1.2\n", ""},
      {{"a", "-p", "x", "-p", "y"}, 2, "\n", "zorv-pkg: option '-p, --profile <PROFILE>' given more than once\n"},
      {{"a", "-o"}, 2, "\n", "zorv-pkg: option '-o, --out-dir <OUT_DIR>' needs a value\n"},
      {{"a", "\xFF"}, 2, "\n", "zorv-pkg: argument '\xEF\xBF\xBD' is not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto result = pkg(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_TRUE(result.out.starts_with(c.out_start)) << result.out;
    EXPECT_TRUE(result.err.starts_with(c.err_start)) << result.err;
    if (c.status == 2) {
      EXPECT_EQ(result.out, "\n");
    } else {
      EXPECT_EQ(result.err, "");
    }
  }
}

TEST_F(ZorvPkg, OutputDirectoryIsMadeEvenWithoutFiles) {
  const auto result = pkg({"-o", "new/deep", "-p", "default"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string("\n").append(completed(0, 0)));
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(fs::is_directory(work() / "new/deep"));
}

// A file that takes more than half a second (the service answers after
// 0.7 s) shows progress on a terminal, here 40 columns wide with a name that
// is not ASCII, which is gone from the final screen; through pipes the same
// run prints exactly the plain lines.
TEST_F(ZorvPkg, ProgressOnATerminalOnly) {
  KeyService service(kAppId, kApiKey);
  service.set_delay(std::chrono::milliseconds(700));
  const std::string name = "Caf\xC3\xA9 \xE2\x80\x94 \xC3\xA9pisode 1.bin";
  const Bytes clip = make_input(name, 1 << 20);
  make_input("bad.bin", 1000, 2);
  fs::create_directory(work() / "out");
  fs::create_symlink("/dev/full", work() / "out/bad.bin");
  const std::vector<std::string> args = {"-o", "out", name, "bad.bin"};

  const auto screen = run_in_terminal(ZORV_PKG_BINARY, invocation(args), 40);
  EXPECT_EQ(screen.status, 0);
  EXPECT_NE(screen.out.find("1/2 encrypting 1.0 MiB:"), std::string::npos)
      << "no progress was drawn:\n" << screen.out;
  // The screen the same lines leave without any progress.
  EXPECT_EQ(screen_rows(screen.out, 40),
            screen_rows("\r\n" + name + " ...Done\r\nbad.bin ...Error: No space left on device "
                        "(os error 28)\r\n\r\nCompleted: 1 / 2\r\n\r\n", 40));
  expect_protected(work() / "out" / name, clip, service);

  const auto piped = pkg(args);
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, "\n" + name + " ...Done\nbad.bin" + completed(1, 2));
  EXPECT_EQ(piped.err, " ...Error: No space left on device (os error 28)\n");
}

// While another process holds the lock of an output that takes the bytes
// by copy, a terminal says what the file waits for; the lock let go, the
// file is packaged and the screen is that of a run without progress.
TEST_F(ZorvPkg, ALockWaitIsShownOnATerminal) {
  KeyService service(kAppId, kApiKey);
  const Bytes a = make_input("a.bin", 1000);
  fs::create_directory(work() / "out");
  write_text(work() / "out/a.bin", "old");
  fs::create_hard_link(work() / "out/a.bin", work() / "twin.bin");

  LockHolder holder(work() / "twin.bin");
  bool shown = false;
  const auto screen = run_in_terminal_until_shown(
      ZORV_PKG_BINARY, invocation({"-o", "out", "a.bin"}), 80,
      "a.bin  waiting for the lock on the existing output", holder, shown);
  EXPECT_TRUE(shown) << screen.out;
  EXPECT_EQ(screen.status, 0);
  EXPECT_EQ(screen_rows(screen.out, 80),
            screen_rows("\r\na.bin ...Done\r\n\r\nCompleted: 1 / 1\r\n\r\n", 80));
  expect_protected(work() / "twin.bin", a, service);
}

// A key service whose reply body never ends: the file fails as a body error
// once the reply passes 1 MiB, and the tool's memory stays flat (an uncapped
// read would hold the whole 256 MiB the service sends before it gives up).
TEST_F(ZorvPkg, EndlessReplyBodyFailsTheFileInFlatMemory) {
  KeyService service({.api_key = kApiKey, .app_id = kAppId, .flood_bytes = 256u << 20});
  make_input("a.bin", 1000);
  const auto result = pkg({"a.bin"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "\na.bin" + completed(0, 1));
  EXPECT_EQ(result.err, " ...Error: request or response body error\n");
  EXPECT_LT(result.peak_rss_kib, 64 * 1024) << "peak memory in KiB";
}

// File names and the service's message come from outside: a line feed, a
// carriage return or an escape sequence in them is shown escaped, so none can
// forge a "...Done" or erase a line. Printable non-ASCII names stay as they are.
TEST_F(ZorvPkg, TextFromOutsideIsShownEscaped) {
  KeyService service(
      {.api_key = kApiKey,
       .app_id = kAppId,
       .refusal = R"({"error":{"name":"Unauthorized\u001b[2K","message":)"
                  R"("\r\u001b[1A\u001b[2Kcaf\u00e9.bin ...Done\n\nCompleted: 1 / 1\n\u009b"}})"});
  const std::string cafe = "caf\xC3\xA9.bin";
  const Bytes a = make_input("new\nline.bin", 100, 1);
  const Bytes b = make_input("esc\x1b[2K\x7f.bin", 100, 2);
  const Bytes c = make_input(cafe, 100, 3);

  const auto result = pkg({"new\nline.bin", "esc\x1b[2K\x7f.bin", cafe});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "\nnew\\nline.bin ...Done\nesc\\u{1b}[2K\\u{7f}.bin ...Done\n" + cafe +
                            " ...Done\n" + completed(3, 3));
  EXPECT_EQ(result.err, "");
  expect_protected(work() / "new\nline.bin.drm", a, service);
  expect_protected(work() / "esc\x1b[2K\x7f.bin.drm", b, service);
  expect_protected(work() / (cafe + ".drm"), c, service);

  const auto refused = pkg({"-p", "wrong", cafe});
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.out, "\n" + cafe + completed(0, 1));
  EXPECT_EQ(refused.err, " ...Error: Unauthorized: \\r\\u{1b}[1A\\u{1b}[2K" + cafe +
                             " ...Done\\n\\nCompleted: 1 / 1\\n\\u{9b}\n");
}

// A configuration that is not a sane file (a FIFO, a device, a huge file)
// fails the run at once with "Cannot load": no blocking on the FIFO, no
// reading of the device. The path in the message holds a line feed here and
// is shown escaped in both forms.
TEST_F(ZorvPkg, ConfigurationThatIsNoSaneFileCannotLoad) {
  const fs::path cwd = work() / "odd\ndir";
  fs::create_directory(cwd);
  drm::test::write_file(cwd / "a.bin", Bytes(10, 1));
  const fs::path config = cwd / ".zorvconfig";
  std::string shown = config.string();
  shown.replace(shown.find('\n'), 1, "\\n");
  std::string huge =
      std::string("[default]\nid = ") + kAppId + "\nkey = " + kApiKey + "\nenv = local\n";
  huge.resize((1u << 20) + 1, '\n');

  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", config); }},
      {"larger than 1 MiB", [&] { write_text(config, huge); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(config);
    c.make();
    Invocation call = invocation({"a.bin"});
    call.cwd = cwd;
    const auto result = run_process(ZORV_PKG_BINARY, call);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "\n");
    EXPECT_EQ(result.err, "Error: Cannot load '" + shown + "'\n\nError: \"Cannot load '" + shown +
                              "'\"\n");
    EXPECT_FALSE(fs::exists(cwd / "a.bin.drm"));
  }
}

// With every plain-HTTP proxy variable pointing at a proxy, the "local"
// service (plain HTTP, API key in a header) is still reached directly:
// nothing, the key least of all, reaches the proxy.
TEST_F(ZorvPkg, LocalServiceIsNeverReachedThroughAProxy) {
  KeyService service(kAppId, kApiKey);
  drm::test::TestServer proxy([](drm::test::Connection& connection) {
    connection.read_head();
    connection.close();
  });
  const Bytes a = make_input("a.bin", 100);
  Invocation call = invocation({"a.bin"});
  for (const std::string name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    call.env.push_back(name + "=" + proxy.origin());
  }
  const auto result = run_process(ZORV_PKG_BINARY, call);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "\na.bin ...Done\n" + completed(1, 1));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(proxy.connections(), 0u);
  expect_protected(work() / "a.bin.drm", a, service);
}

}  // namespace
}  // namespace zorv::test
