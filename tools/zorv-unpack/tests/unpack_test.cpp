// zorv-unpack end to end: files packaged by the drm library against a key
// service of the test's own, then inspected and decrypted by the built
// binary, with exact console output, exit status and output bytes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "drm/base64.hpp"
#include "drm/file.hpp"
#include "drm/header.hpp"
#include "drm/packager.hpp"
#include "zorv/unpack/run.hpp"
#include "home.hpp"
#include "in_process.hpp"
#include "key_service.hpp"
#include "oracle.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "zorv/unpack/unpack.hpp"

namespace {

namespace fs = std::filesystem;
using drm::test::pattern_bytes;
using drm::test::read_file;
using drm::test::write_file;

const std::string kAppId = "app-1";
const std::string kApiKey = "api-key-1";
const std::vector<std::uint8_t> kContentKey = pattern_bytes(16, 77);
const std::string kMismatch =
    " ...Error: content does not match its identifier (wrong key or damaged file)\n";

std::string key_b64(const std::vector<std::uint8_t>& key) { return drm::encode_base64(key); }

struct Outcome {
  int status = -1;  // the exit status, or 128 + the signal that ended the process
  int signal = 0;   // the signal that ended the process, if one did
  std::string out;
  std::string err;
};

class UnpackTest : public testing::Test {
 protected:
  // Packages `content` as `name` + ".drm" in the temporary directory and
  // returns the protected file's path. The plain file goes to a folder of
  // its own, away from where outputs are written.
  fs::path package(const std::string& name, const std::vector<std::uint8_t>& content) {
    fs::create_directories(dir_ / "src");
    const fs::path plain = dir_ / "src" / name;
    const fs::path packed = dir_ / (name + ".drm");
    write_file(plain, content);
    drm::Packager packager(kAppId, kApiKey, "local", service_.settings());
    auto in = drm::File::open_read(plain);
    auto out = drm::File::create(packed);
    if (!in || !out) throw std::runtime_error("cannot open test files");
    auto total = packager.package(*in, *out);
    if (!total) throw std::runtime_error("packaging failed: " + total.error().text());
    return packed;
  }

  // Runs the built zorv-unpack in the temporary directory, HOME there too,
  // with the rest of this process's environment. `while_running` gets the
  // process id right after the start.
  Outcome unpack(const std::vector<std::string>& args,
                 const std::function<void(pid_t)>& while_running = {}) {
    // Files rather than pipes: nobody reads while `while_running` runs.
    const fs::path out_file = dir_ / ".stdout";
    const fs::path err_file = dir_ / ".stderr";
    const int out_fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot create the output files");
    zorv::test::Invocation invocation;
    invocation.args = {ZORV_UNPACK_BINARY};
    invocation.args.insert(invocation.args.end(), args.begin(), args.end());
    invocation.cwd = dir_.path();
    invocation.env = zorv::test::inherited_environment({"HOME=" + dir_.path().string()});
    const pid_t pid = zorv::test::start_process(ZORV_UNPACK_BINARY, invocation,
                                                {.out = out_fd, .err = err_fd});
    ::close(out_fd);
    ::close(err_fd);
    if (while_running) while_running(pid);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);

    Outcome outcome;
    outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    outcome.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    const auto out_bytes = read_file(out_file);
    const auto err_bytes = read_file(err_file);
    outcome.out.assign(out_bytes.begin(), out_bytes.end());
    outcome.err.assign(err_bytes.begin(), err_bytes.end());
    fs::remove(out_file);
    fs::remove(err_file);
    return outcome;
  }

  static std::string done_line(const std::string& path, bool verified = true) {
    return path + (verified ? " ...Done (verified)\n" : " ...Done (not verified)\n");
  }
  static std::string completed(int done, int total) {
    return "\nCompleted: " + std::to_string(done) + " / " + std::to_string(total) + "\n\n";
  }

  // Issues kContentKey to kAppId with kApiKey; 401 for anything else.
  drm::test::FakeKeyService service_{
      {.api_key = kApiKey, .app_id = kAppId, .content_key = kContentKey}};
  drm::test::TempDir dir_;
};

TEST_F(UnpackTest, RoundTripsFilesOfEverySizeAndVerifiesThem) {
  // Empty, one byte, one byte past a chunk, and a few MiB ending mid-block.
  const std::vector<std::size_t> sizes{0, 1, drm::kChunkSize + 1, 3 * 1024 * 1024 + 7};
  std::vector<std::string> args{"--key", key_b64(kContentKey), "--app-id", kAppId, "-o", "plain/deep"};
  std::string expected_out;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    package("clip" + std::to_string(i) + ".bin", pattern_bytes(sizes[i], static_cast<std::uint32_t>(i)));
    args.push_back("clip" + std::to_string(i) + ".bin.drm");
    expected_out += done_line(args.back());
  }

  const Outcome run = unpack(args);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, expected_out + completed(4, 4));
  EXPECT_EQ(run.err, "");
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE("size " + std::to_string(sizes[i]));
    const auto output = dir_ / "plain" / "deep" / ("clip" + std::to_string(i) + ".bin");
    ASSERT_TRUE(fs::exists(output));
    EXPECT_EQ(read_file(output), pattern_bytes(sizes[i], static_cast<std::uint32_t>(i)));
  }
}

TEST_F(UnpackTest, WithoutOutDirTheOutputLiesBesideTheInput) {
  fs::create_directory(dir_ / "clips");
  const auto packed = package("a.mp4", pattern_bytes(1000));
  fs::rename(packed, dir_ / "clips" / "a.mp4.drm");
  // A name without ".drm" gets ".out" appended.
  fs::copy_file(dir_ / "clips" / "a.mp4.drm", dir_ / "clips" / "b");

  const Outcome run = unpack({"--key", key_b64(kContentKey), "--app-id", kAppId,
                              "clips/a.mp4.drm", "clips/b"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, done_line("clips/a.mp4.drm") + done_line("clips/b") + completed(2, 2));
  EXPECT_EQ(read_file(dir_ / "clips" / "a.mp4"), pattern_bytes(1000));
  EXPECT_EQ(read_file(dir_ / "clips" / "b.out"), pattern_bytes(1000));
}

// File names come from outside: a line feed, an escape sequence or bytes
// that are not UTF-8 are shown escaped, in the file's line and in error
// texts that name a path; a printable non-ASCII name stays as it is.
TEST_F(UnpackTest, NamesAreShownEscaped) {
  const std::string cafe = "caf\xC3\xA9.bin";
  for (const std::string& name : {std::string("new\nline.bin"), std::string("esc\x1b]0;t\x07.bin"),
                                 std::string("\xFF\xFE.bin"), cafe}) {
    package(name, pattern_bytes(100));
  }
  write_file(dir_ / "new\nline.bin", std::string("keep me"));

  const Outcome info = unpack({"--info", "esc\x1b]0;t\x07.bin.drm"});
  EXPECT_EQ(info.status, 0);
  EXPECT_TRUE(info.out.starts_with("esc\\u{1b}]0;t\\u{7}.bin.drm\n")) << info.out;

  const Outcome run = unpack({"--key", key_b64(kContentKey), "--app-id", kAppId,
                              "new\nline.bin.drm", "esc\x1b]0;t\x07.bin.drm", "\xFF\xFE.bin.drm",
                              cafe + ".drm"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "new\\nline.bin.drm" + done_line("esc\\u{1b}]0;t\\u{7}.bin.drm") +
                         done_line("\\xff\\xfe.bin.drm") + done_line(cafe + ".drm") +
                         completed(3, 4));
  EXPECT_EQ(run.err, " ...Error: 'new\\nline.bin' already exists (--force replaces it)\n");
  EXPECT_EQ(read_file(dir_ / "\xFF\xFE.bin"), pattern_bytes(100));
  EXPECT_EQ(read_file(dir_ / cafe), pattern_bytes(100));
}

// Everything that makes the plaintext or the application identifier differ
// from what was packaged must be caught, and its output must not stay.
TEST_F(UnpackTest, DetectsWrongKeysAndDamagedContent) {
  struct Case {
    std::string name;
    std::string key;
    std::string app_id;
    std::function<void(const fs::path&)> damage;
  };
  const auto flip_payload_byte = [](const fs::path& p) {
    auto bytes = read_file(p);
    bytes[drm::kHeaderSize + 5000] ^= 0x01;
    write_file(p, bytes);
  };
  const auto cut_last_byte = [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 1); };
  const auto flip_id_byte = [](const fs::path& p) {
    auto bytes = read_file(p);
    bytes[20] ^= 0x80;
    write_file(p, bytes);
  };
  const std::vector<Case> cases{
      {"wrong key", key_b64(pattern_bytes(16, 78)), kAppId, {}},
      {"wrong application id", key_b64(kContentKey), "app-2", {}},
      {"payload byte flipped", key_b64(kContentKey), kAppId, flip_payload_byte},
      {"payload cut short", key_b64(kContentKey), kAppId, cut_last_byte},
      {"identifier byte flipped", key_b64(kContentKey), kAppId, flip_id_byte},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto packed = package("v.bin", pattern_bytes(20000));
    if (c.damage) c.damage(packed);

    const Outcome run = unpack({"--key", c.key, "--app-id", c.app_id, "v.bin.drm"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "v.bin.drm" + completed(0, 1));
    EXPECT_EQ(run.err, kMismatch);
    EXPECT_FALSE(fs::exists(dir_ / "v.bin")) << "a bad output was left behind";
    fs::remove(packed);
  }
}

TEST_F(UnpackTest, OneFailedFileDoesNotStopTheRun) {
  package("bad.bin", pattern_bytes(100, 1));
  package("good.bin", pattern_bytes(100, 2));
  // The bad file has its identifier damaged; the missing one cannot be opened.
  auto bytes = read_file(dir_ / "bad.bin.drm");
  bytes[30] ^= 0xff;
  write_file(dir_ / "bad.bin.drm", bytes);

  const Outcome run = unpack({"--key", key_b64(kContentKey), "--app-id", kAppId,
                              "bad.bin.drm", "missing.drm", "good.bin.drm"});
  EXPECT_EQ(run.status, 1);
  // Failed paths have no line end on stdout: their outcome is on stderr.
  EXPECT_EQ(run.out, "bad.bin.drmmissing.drm" + done_line("good.bin.drm") + completed(1, 3));
  EXPECT_EQ(run.err, kMismatch + " ...Error: No such file or directory (os error 2)\n");
  EXPECT_EQ(read_file(dir_ / "good.bin"), pattern_bytes(100, 2));
  EXPECT_FALSE(fs::exists(dir_ / "bad.bin"));
}

TEST_F(UnpackTest, AnOutDirThatCannotBeMadeEndsTheRunBeforeAnyFile) {
  package("d.bin", pattern_bytes(10));
  write_file(dir_ / "taken", std::string("a file"));
  const Outcome run = unpack({"--key", key_b64(kContentKey), "--app-id", kAppId, "-o", "taken/sub", "d.bin.drm"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: Not a directory (os error 20)\n");
}

// Output that cannot be verified (no application id) is written only when
// asked for with --no-verify, and then said to be unverified.
TEST_F(UnpackTest, UnverifiableOutputNeedsNoVerify) {
  package("n.bin", pattern_bytes(5000));
  const Outcome refused = unpack({"--key", key_b64(kContentKey), "n.bin.drm"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "Error: no application id to verify the output with: give --app-id or -p PROFILE, "
            "or --no-verify to write it unverified\n");
  EXPECT_FALSE(fs::exists(dir_ / "n.bin"));

  const Outcome run = unpack({"--no-verify", "--key", key_b64(kContentKey), "n.bin.drm"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, done_line("n.bin.drm", false) + completed(1, 1));
  EXPECT_EQ(read_file(dir_ / "n.bin"), pattern_bytes(5000));
}

// --force replaces a link itself and never writes through it; a failed
// run leaves an existing output (file or link) exactly as it was.
TEST_F(UnpackTest, ForceReplacesALinkNeverItsTarget) {
  package("l.bin", pattern_bytes(3000));
  write_file(dir_ / "target", std::string("not to be touched"));
  fs::create_symlink("target", dir_ / "l.bin");
  const auto untouched = read_file(dir_ / "target");

  const Outcome wrong = unpack({"--force", "--key", key_b64(pattern_bytes(16, 78)), "--app-id",
                                kAppId, "l.bin.drm"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, kMismatch);
  EXPECT_TRUE(fs::is_symlink(dir_ / "l.bin")) << "the link went away on a failed run";
  EXPECT_EQ(read_file(dir_ / "target"), untouched);

  const Outcome forced = unpack({"--force", "--key", key_b64(kContentKey), "--app-id", kAppId,
                                 "l.bin.drm"});
  EXPECT_EQ(forced.status, 0);
  EXPECT_EQ(forced.out, done_line("l.bin.drm") + completed(1, 1));
  EXPECT_FALSE(fs::is_symlink(dir_ / "l.bin"));
  EXPECT_EQ(read_file(dir_ / "l.bin"), pattern_bytes(3000));
  EXPECT_EQ(read_file(dir_ / "target"), untouched);

  write_file(dir_ / "l.bin", std::string("an older output"));
  const Outcome again = unpack({"--force", "--key", key_b64(pattern_bytes(16, 78)), "--app-id",
                                kAppId, "l.bin.drm"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(read_file(dir_ / "l.bin"), std::vector<std::uint8_t>(
                                           {'a', 'n', ' ', 'o', 'l', 'd', 'e', 'r', ' ', 'o', 'u',
                                            't', 'p', 'u', 't'}));
}

// A FIFO (or anything but a regular file) as input fails at once instead
// of waiting for a writer, when decrypting and with --info alike.
TEST_F(UnpackTest, InputsThatAreNoRegularFilesFailWithoutBlocking) {
  ASSERT_EQ(::mkfifo((dir_ / "f.drm").c_str(), 0600), 0);
  fs::create_directory(dir_ / "d.drm");
  const Outcome info = unpack({"--info", "f.drm", "d.drm"});
  EXPECT_EQ(info.status, 1);
  EXPECT_EQ(info.err, " ...Error: not a regular file\n ...Error: not a regular file\n");

  const Outcome run = unpack({"--key", key_b64(kContentKey), "--app-id", kAppId, "f.drm"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "f.drm" + completed(0, 1));
  EXPECT_EQ(run.err, " ...Error: not a regular file\n");
  EXPECT_FALSE(fs::exists(dir_ / "f"));
}

// Stopped while decrypting a large file: nothing is left but what was there
// before, and the status is 128 + the signal.
// Waits until a hidden temporary output of `name` in `dir` has more than
// 1 MiB in it: the tool is then decrypting. False after a minute without.
bool wait_for_temporary(const fs::path& dir, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string file = entry.path().filename().string();
      std::error_code ec;
      if (file.starts_with("." + name + ".") && file.ends_with(".tmp") &&
          fs::file_size(entry.path(), ec) > (1u << 20) && !ec) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::vector<fs::path> temporaries_in(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    if (file.starts_with(".") && file.ends_with(".tmp")) found.push_back(entry.path());
  }
  return found;
}

// Every signal whose default ends the process removes the unverified
// plaintext, keeps the existing output, and ends the process by that
// signal, so that whoever started it knows it was stopped.
TEST_F(UnpackTest, AStopSignalLeavesNoPlaintextAndEndsTheProcessByItself) {
  // SIGQUIT, SIGXCPU and SIGXFSZ dump core by default: not in the test's
  // folder.
  const rlimit no_core{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
  const auto packed = package("big", pattern_bytes(10));
  fs::resize_file(packed, drm::kHeaderSize + (std::uintmax_t{1} << 30));
  write_file(dir_ / "big", std::string("previous"));

  for (const int signo : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                          SIGXCPU, SIGXFSZ}) {
    SCOPED_TRACE(strsignal(signo));
    bool caught = false;
    const Outcome run =
        unpack({"--force", "--key", key_b64(kContentKey), "--app-id", kAppId, "big.drm"},
               [&](pid_t pid) {
                 caught = wait_for_temporary(dir_.path(), "big");
                 ::kill(pid, signo);
               });
    EXPECT_TRUE(caught) << "no temporary output was seen";
    EXPECT_EQ(run.signal, signo);
    EXPECT_EQ(run.out, "big.drm");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir_ / "big"),
              std::vector<std::uint8_t>({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
    EXPECT_EQ(temporaries_in(dir_.path()), std::vector<fs::path>{});
  }
}

// Ctrl-C in a shell loop reaches the loop's whole process group: the tool
// must die by SIGINT, for a shell goes on with the next file when its
// child merely exits (however high the status).
TEST_F(UnpackTest, SigintEndsAShellLoopRunningTheTool) {
  const auto packed = package("big", pattern_bytes(10));
  fs::resize_file(packed, drm::kHeaderSize + (std::uintmax_t{1} << 30));
  package("small", pattern_bytes(10));

  const std::string loop = "for f in big.drm small.drm; do \"$0\" --key " + key_b64(kContentKey) +
                           " --app-id " + kAppId + " \"$f\"; done; echo loop went on > ended";
  zorv::test::Invocation invocation;
  invocation.args = {"bash", "-c", loop, ZORV_UNPACK_BINARY};
  invocation.cwd = dir_.path();
  invocation.env = zorv::test::inherited_environment({});
  invocation.own_process_group = true;  // as a terminal's job is
  const pid_t shell =
      zorv::test::start_process("/bin/bash", invocation, {.err = STDERR_FILENO});

  EXPECT_TRUE(wait_for_temporary(dir_.path(), "big")) << "no temporary output was seen";
  ::kill(-shell, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(shell, &status, 0), shell);
  // bash ends itself by SIGINT exactly when its child died by it.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
  EXPECT_FALSE(fs::exists(dir_ / "small")) << "the loop went on to the next file";
  EXPECT_FALSE(fs::exists(dir_ / "ended"));
  EXPECT_FALSE(fs::exists(dir_ / "big"));
  EXPECT_EQ(temporaries_in(dir_.path()), std::vector<fs::path>{});
}

TEST_F(UnpackTest, InfoShowsIdentifierAndPayloadLength) {
  const auto content = pattern_bytes(12345);
  package("i.bin", content);

  // The identifier is SHA-256 over the content, then the application id.
  const std::vector<std::uint8_t> digest = drm::test::sha256_of(content, kAppId);
  std::string hex;
  char pair[3];
  for (auto b : digest) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  const std::string text = drm::ContentId(digest).text();

  const Outcome run = unpack({"--info", "i.bin.drm"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "i.bin.drm\n"
                     "  identifier (hex):  " + hex + "\n"
                     "  identifier (text): " + text + "\n"
                     "  payload:           12345 bytes\n");
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(fs::exists(dir_ / "i.bin.out"));
}

TEST_F(UnpackTest, InfoNamesWhatIsWrongWithAHeader) {
  const auto packed = package("h.bin", pattern_bytes(64));
  const auto good = read_file(packed);
  struct Case {
    std::string name;
    std::size_t offset;  // byte to replace, or the length to cut to
    std::uint8_t value;
    bool cut;
    std::string error;
  };
  const std::vector<Case> cases{
      {"outer size", 3, 53, false, "outer box size is 53, expected 52"},
      // Without the box type at its place it is no protected file at all.
      {"magic", 7, 'w', false, "not a protected file: no header"},
      {"unprintable magic", 4, 0x01, false, "not a protected file: no header"},
      {"too short for the box type", 7, 0, true, "not a protected file: no header"},
      {"version", 11, 2, false, "unsupported header version 2, expected 1"},
      {"inner size", 15, 41, false, "ctid box size is 41, expected 40"},
      {"inner type", 19, 'x', false, "inner box type is \"ctix\", expected \"ctid\""},
      {"truncated", 30, 0, true, "truncated header: 30 bytes, a header has 52"},
      {"box type only", 8, 0, true, "truncated header: 8 bytes, a header has 52"},
      {"empty", 0, 0, true, "not a protected file: no header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = good;
    if (c.cut) {
      bytes.resize(c.offset);
    } else {
      bytes[c.offset] = c.value;
    }
    write_file(dir_ / "bad.drm", bytes);

    const Outcome info = unpack({"--info", "bad.drm", "h.bin.drm"});
    EXPECT_EQ(info.status, 1);
    EXPECT_TRUE(info.out.starts_with("bad.drmh.bin.drm\n")) << info.out;
    EXPECT_EQ(info.err, " ...Error: " + c.error + "\n");

    // Decrypting refuses the same file before creating any output.
    const Outcome run = unpack({"--key", key_b64(kContentKey), "--app-id", kAppId, "bad.drm"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, " ...Error: " + c.error + "\n");
    EXPECT_FALSE(fs::exists(dir_ / "bad"));
  }
}

// --info --json: one object per file and line, all on standard output,
// read back here with a JSON parser.
TEST_F(UnpackTest, InfoAsJsonForScripts) {
  package("j.bin", pattern_bytes(4000));
  write_file(dir_ / "movie.mp4", std::string("....ftypisom and then a film"));
  const auto id = drm::parse_header(read_file(dir_ / "j.bin.drm"));
  ASSERT_TRUE(id);

  const Outcome run = unpack({"--info", "--json", "j.bin.drm", "movie.mp4", "missing.drm"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  std::vector<nlohmann::json> records;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(records.size(), 3u) << run.out;

  std::string hex;
  char pair[3];
  for (auto b : id->content_id.bytes()) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  EXPECT_EQ(records[0], nlohmann::json({{"path", "j.bin.drm"},
                                        {"header_valid", true},
                                        {"identifier_hex", hex},
                                        {"identifier_text", id->content_id.text()},
                                        {"payload_length", 4000}}));
  EXPECT_EQ(records[1], nlohmann::json({{"path", "movie.mp4"},
                                        {"header_valid", false},
                                        {"error", "not a protected file: no header"}}));
  EXPECT_EQ(records[2], nlohmann::json({{"path", "missing.drm"},
                                        {"header_valid", false},
                                        {"error", "No such file or directory (os error 2)"}}));
}

TEST_F(UnpackTest, HelpAndVersion) {
  const Outcome help = unpack({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Inspect, decrypt and verify protected files.\n\n"
                                   "Usage: zorv-unpack [OPTIONS] FILES...\n"))
      << help.out;
  for (const char* option : {"-p, --profile <PROFILE>", "--key <BASE64>", "--app-id <ID>",
                             "-o, --out-dir <OUT_DIR>", "--force", "--info", "--json",
                             "-h, --help", "-V, --version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(help.out.find("Excludes"), std::string::npos);

  const Outcome version = unpack({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "zorv-unpack " ZORV_VERSION "\n");

  // A usage error names the argument, as every tool's does.
  const Outcome wrong = unpack({"--bogus", "x.drm"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.err,
            "zorv-unpack: unknown option '--bogus'\n"
            "Usage: zorv-unpack [OPTIONS] FILES...\n"
            "       zorv-unpack --info [--json] FILES...\n"
            "Try 'zorv-unpack --help' for more information.\n");
}

TEST_F(UnpackTest, NeverReplacesAnExistingOutputWithoutForce) {
  package("o.bin", pattern_bytes(3000));
  write_file(dir_ / "o.bin", std::string("keep me"));
  const std::vector<std::string> base{"--key", key_b64(kContentKey), "--app-id", kAppId};

  auto args = base;
  args.push_back("o.bin.drm");
  const Outcome refused = unpack(args);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, " ...Error: 'o.bin' already exists (--force replaces it)\n");
  EXPECT_EQ(read_file(dir_ / "o.bin"), std::vector<std::uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));

  args.insert(args.begin(), "--force");
  const Outcome forced = unpack(args);
  EXPECT_EQ(forced.status, 0);
  EXPECT_EQ(forced.out, done_line("o.bin.drm") + completed(1, 1));
  EXPECT_EQ(read_file(dir_ / "o.bin"), pattern_bytes(3000));
}

// Even with --force, an output that names the input through a link is
// refused before anything is truncated.
TEST_F(UnpackTest, NeverWritesOverItsOwnInput) {
  const auto packed = package("s.bin", pattern_bytes(3000));
  const auto original = read_file(packed);
  const std::vector<std::pair<std::string, std::function<void()>>> cases{
      {"hard link", [&] { fs::create_hard_link(packed, dir_ / "s.bin"); }},
      {"symbolic link", [&] { fs::create_symlink("s.bin.drm", dir_ / "s.bin"); }},
  };
  for (const auto& [name, make_link] : cases) {
    SCOPED_TRACE(name);
    make_link();
    const Outcome run = unpack({"--force", "--key", key_b64(kContentKey), "--app-id", kAppId, "s.bin.drm"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, " ...Error: output path is the input file\n");
    EXPECT_EQ(read_file(packed), original);
    fs::remove(dir_ / "s.bin");
  }
}

TEST_F(UnpackTest, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases{
      {},
      {"--key", "not base64!", "x.drm"},
      {"--key", "AAA", "x.drm"},
      {"--info", "--key", key_b64(kContentKey), "x.drm"},
      {"--info", "-o", "out", "x.drm"},
      {"-p", "a", "-p", "b", "x.drm"},
      {"--key", key_b64(kContentKey)},
      {"--json", "x.drm"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    const Outcome run = unpack(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err, "");
    EXPECT_EQ(run.err.find(key_b64(kContentKey)), std::string::npos) << "the key was shown";
  }
}

// The key service path: the profile found through HOME gives the
// credentials and the application id, as it does for packaging. Run
// in-process so the client can be pointed at the test's service.
class UnpackProfileTest : public UnpackTest {
 protected:
  void SetUp() override { home_.emplace(dir_ / "home", dir_ / "work"); }
  void TearDown() override { home_.reset(); }
  void write_profile(const std::string& api_key) {
    write_file(dir_ / "home" / ".zorvconfig",
               "[default]\nid = " + kAppId + "\nkey = " + api_key + "\nenv = local\n");
  }
  Outcome run_in_process(const std::vector<std::string>& args,
                         std::optional<drm::ClientSettings> client = std::nullopt) {
    std::vector<std::string> full{"zorv-unpack"};
    full.insert(full.end(), args.begin(), args.end());
    auto ran = zorv::test::run_in_process([&](std::ostream& out, std::ostream& err) {
      return zorv::unpack::run(full, out, err, client ? *client : service_.settings());
    });
    Outcome outcome;
    outcome.status = ran.status;
    outcome.out = std::move(ran.out);
    outcome.err = std::move(ran.err);
    return outcome;
  }

  std::optional<zorv::test::HomeAndWork> home_;
};

TEST_F(UnpackProfileTest, FetchesTheKeyFromTheServiceAndVerifiesWithTheProfileId) {
  write_profile(kApiKey);
  package("p.bin", pattern_bytes(40000));
  fs::rename(dir_ / "p.bin.drm", dir_ / "work" / "p.bin.drm");
  const std::size_t before = service_.requests().size();

  const Outcome run = run_in_process({"p.bin.drm"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, done_line("p.bin.drm") + completed(1, 1));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(service_.requests().size(), before + 1);
  EXPECT_EQ(read_file(dir_ / "work" / "p.bin"), pattern_bytes(40000));
}

// With --key the service is not asked; a profile named with -p still gives
// the application id, and --app-id wins over it.
TEST_F(UnpackProfileTest, WithKeyAProfileGivesOnlyTheApplicationId) {
  write_profile("wrong-api-key");
  package("k.bin", pattern_bytes(700));
  fs::rename(dir_ / "k.bin.drm", dir_ / "work" / "k.bin.drm");
  const std::size_t before = service_.requests().size();

  const Outcome verified = run_in_process({"--key", key_b64(kContentKey), "-p", "default", "k.bin.drm"});
  EXPECT_EQ(verified.status, 0);
  EXPECT_EQ(verified.out, done_line("k.bin.drm") + completed(1, 1));

  const Outcome overridden = run_in_process(
      {"--force", "--key", key_b64(kContentKey), "-p", "default", "--app-id", "other", "k.bin.drm"});
  EXPECT_EQ(overridden.status, 1);
  EXPECT_EQ(overridden.err, kMismatch);
  EXPECT_EQ(service_.requests().size(), before);
}

TEST_F(UnpackProfileTest, ARefusedKeyFailsTheFileAndCreatesNothing) {
  write_profile("wrong-api-key");
  package("r.bin", pattern_bytes(100));
  fs::rename(dir_ / "r.bin.drm", dir_ / "work" / "r.bin.drm");

  const Outcome run = run_in_process({"r.bin.drm"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "r.bin.drm" + completed(0, 1));
  EXPECT_EQ(run.err, " ...Error: Unauthorized: bad key\n");
  EXPECT_FALSE(fs::exists(dir_ / "work" / "r.bin"));
}

TEST_F(UnpackProfileTest, AMissingProfileEndsTheRunBeforeAnyFile) {
  const Outcome run = run_in_process({"x.drm"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // It says where it looked, and what to put there.
  const fs::path work = fs::canonical(dir_ / "work");
  const fs::path home = dir_ / "home";
  EXPECT_EQ(run.err, "Error: Cannot find .zorvconfig or zorvconfig (looked for '" +
                         (work / ".zorvconfig").string() + "', '" + (work / "zorvconfig").string() +
                         "', '" + (home / ".zorvconfig").string() + "', '" +
                         (home / "zorvconfig").string() +
                         "'); create one with a [default] section holding id, key and env\n");
}

// A key service that cannot be reached fails the file with the reason
// beside the error's text.
TEST_F(UnpackProfileTest, AnUnreachableServiceSaysWhy) {
  write_profile(kApiKey);
  package("u.bin", pattern_bytes(100));
  fs::rename(dir_ / "u.bin.drm", dir_ / "work" / "u.bin.drm");
  drm::ClientSettings nowhere = service_.settings();
  nowhere.base_url = "http://127.0.0.1:1/local";  // nothing listens there

  const Outcome run = run_in_process({"u.bin.drm"}, nowhere);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "u.bin.drm" + completed(0, 1));
  EXPECT_TRUE(run.err.starts_with(" ...Error: error sending request for url (http://127.0.0.1:1/"))
      << run.err;
  EXPECT_TRUE(run.err.ends_with("): connection refused\n")) << run.err;
  EXPECT_FALSE(fs::exists(dir_ / "work" / "u.bin"));
}

}  // namespace
