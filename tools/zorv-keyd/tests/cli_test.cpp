// The built zorv-keyd binary: application commands, errors and exit
// statuses, serving until a signal, a port already in use.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "drm/base64.hpp"
#include "drm/header.hpp"
#include "drm/key.hpp"
#include "process.hpp"
#include "temp_dir.hpp"


namespace {

// Output is what the tests judge. Child starts the real binary with both streams on pipes,
// collects the text here while it polls, and adds the status once the process is reaped. A short
// command goes through run(), which does all of that in one call. A server is held by Service,
// which learns its port from the first line on standard error and is stopped by a signal followed
// by finish(). tool_request() asks such a server for a key over HTTP, while stored_key() reads a
// store file without the binary.
struct Output {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// A child process running zorv-keyd with its standard output and error on
// pipes. Reading never waits longer than kGuardMs for a byte, so a hung
// child fails the test instead of hanging it.
class Child {
 public:
  // The limit applies to each poll, not to the whole run: a child that keeps writing may take far
  // longer.
  static constexpr int kGuardMs = 10'000;

  // `env`: NAME=VALUE entries added to (or replacing) this process's
  // environment. `stdin_fd`: the child's standard input (default: none,
  // read at once as end of file).
  Child(const std::vector<std::string>& args, const std::filesystem::path& cwd,
        const std::vector<std::string>& env = {}, int stdin_fd = -1) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps these descriptors out of other children. A process that inherited a
    // write end would hold the stream open, and finish() would not see its end.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv = {ZORV_KEYD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const zorv::test::Invocation invocation{argv, cwd, zorv::test::inherited_environment(env), {}};
    try {
      pid_ = zorv::test::start_process(ZORV_KEYD_BINARY, invocation,
                                       {stdin_fd, out_pipe[1], err_pipe[1]});
    } catch (...) {
      // The destructor does not run when a constructor throws, so all four descriptors have to be
      // closed here.
      for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
      throw;
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The write ends are closed in this process by now. With one still open here, read() would
    // never report end of file and finish() would run into its timeout.
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
  }

  ~Child() {
    // pid_ is positive only while the child has not been reaped. A test that leaves early through
    // an ASSERT ends up here, and the kill and wait keep its server from outliving it.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // A stream that ended was already closed by read_some(), which left -1 in its place. Closing
    // the old number again could hit a file opened since.
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  // Reads until standard error holds `text` or both streams end.
  bool wait_for_err(std::string_view text) {
    // What was collected earlier is searched before anything is read, so text that came with a
    // previous read counts. The search covers the whole buffer because the text may be split over
    // two reads.
    while (output_.err.find(text) == std::string::npos) {
      // A timeout gives false just as the end of both streams does. The child is not killed here;
      // that is left to finish() or the destructor.
      if (read_some() != Read::Data) return false;
    }
    return true;
  }

  // Call this before finish(), which sets pid_ to -1: kill() takes that value to mean every
  // process the caller may signal.
  void signal(int sig) { ::kill(pid_, sig); }

  // Reads both streams to their end and reaps the child. A child that goes
  // silent without ending is killed (status 128 + SIGKILL).
  Output finish() {
    // A timeout does not end the loop. The kill closes the child's ends of the pipes, and the next
    // rounds still collect what was buffered until both streams end.
    for (Read r = read_some(); r != Read::Ended; r = read_some()) {
      if (r == Read::TimedOut) ::kill(pid_, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The child is reaped, so its number may go to a new process; -1 tells the destructor that
    // nothing is left to kill.
    pid_ = -1;
    // A death by signal becomes 128 plus the signal, as in a shell: a child killed for silence
    // gives 128 + 9 = 137, which fails a check for 0, 1 or 2.
    output_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return output_;
  }

  // This refers to the live buffer: later reads change it, and it must not be used after the Child
  // is gone. Its status is still -1 before finish().
  const Output& so_far() const { return output_; }

 private:
  // Data means that poll() reported something, which may be the end of one stream without a new
  // byte. Ended means that both are closed. TimedOut stands for a failed poll() as well as for
  // silence.
  enum class Read { Data, Ended, TimedOut };

  Read read_some() {
    // poll() skips entries with a negative descriptor, so a stream that has ended can stay in the
    // array as -1 while the other is still read.
    std::array<pollfd, 2> fds = {pollfd{out_fd_, POLLIN, 0}, pollfd{err_fd_, POLLIN, 0}};
    // Without this check poll() would get two entries to skip, sleep for the full ten seconds and
    // report a timeout.
    if (out_fd_ < 0 && err_fd_ < 0) return Read::Ended;
    if (::poll(fds.data(), fds.size(), kGuardMs) <= 0) return Read::TimedOut;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any bit counts, not only POLLIN: a pipe whose writer has gone with nothing left to read is
      // reported as POLLHUP, and the read() below then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // These are references to the members, so that the -1 stored below marks the stream as ended
      // for the next call and for the destructor.
      int& fd = i == 0 ? out_fd_ : err_fd_;
      std::string& sink = i == 0 ? output_.out : output_.err;
      // Zero is end of file. A read error takes the same branch, so a broken descriptor cannot
      // keep the reading loops going.
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fd);
        fd = -1;
      }
    }
    return Read::Data;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  Output output_;
};

// The temporary Child lives until finish() has returned its copy of the output, so the process is
// reaped before the caller sees the result. No standard input is passed, so a command run this way
// has no terminal to ask on.
Output run(const std::vector<std::string>& args, const std::filesystem::path& cwd,
           const std::vector<std::string>& env = {}) {
  return Child(args, cwd, env).finish();
}

// The API key printed by a successful `app add` or `app rotate-key`.
std::string api_key_of(const Output& output) {
  // Without a line feed find() gives npos and the whole output is returned, so callers check the
  // exit status first.
  return output.out.substr(0, output.out.find('\n'));
}

// A running `zorv-keyd serve` on a free loopback port.
class Service {
 public:
  // Port 0 leaves the choice of a free port to the system, so tests running side by side do not
  // collide.
  Service(const std::filesystem::path& db, const std::filesystem::path& cwd, int port = 0)
      : child_({"serve", "--listen", "127.0.0.1:" + std::to_string(port), "--db", db.string()},
               cwd) {
    // The first complete line decides. If none comes, the constructor still succeeds with port_ at
    // 0, and the test can print what the child wrote.
    if (!child_.wait_for_err("\n")) return;
    constexpr std::string_view kLine = "zorv-keyd: listening on http://127.0.0.1:";
    const std::string& err = child_.so_far().err;
    // atoi() stops at the first character that is not a digit: a rest of "40123\n" gives 40123.
    // Any other first line, such as an error, leaves port_ at 0.
    if (err.starts_with(kLine)) port_ = std::atoi(err.c_str() + kLine.size());
  }

  // Zero when the service did not report listening.
  int port() const { return port_; }
  Child& child() { return child_; }

 private:
  Child child_;
  int port_ = 0;
};

std::expected<drm::SecretBytes, drm::DrmError> tool_request(int port, std::string_view app,
                                                            std::string_view key,
                                                            std::string_view id) {
  drm::ClientSettings settings;
  // The base URL carries the environment's path, so the requests arrive under /local/cp/, the
  // prefix the service answers.
  settings.base_url = "http://127.0.0.1:" + std::to_string(port) + "/local";
  drm::HttpClient client = drm::build_http_client(settings);
  return drm::request_content_key(client, app, key, "local", id);
}

// gtest builds a new fixture object for each test, so no test sees the store of another.
class KeydCli : public ::testing::Test {
 protected:
  drm::test::TempDir dir_;
  // Declared after dir_, from which it is built: members are initialized in order of declaration.
  // Only the path is formed here; the file appears when a command creates it.
  std::filesystem::path db_ = dir_ / "keys.db";
};

// One store is taken from its first application to a removal, and each step counts on what the
// earlier commands left, so the order of the commands matters.
TEST_F(KeydCli, AppAddListRemoveInTheDefaultStore) {
  // No --db: the store is $XDG_DATA_HOME/zorv-keyd/keys.db, else
  // $HOME/.local/share/zorv-keyd/keys.db.
  const std::vector<std::string> xdg = {"XDG_DATA_HOME=" + (dir_ / "data").string()};
  const Output added_b = run({"app", "add", "beta"}, dir_.path(), xdg);
  ASSERT_EQ(added_b.status, 0) << added_b.err;
  EXPECT_EQ(added_b.out.size(), 65u) << added_b.out;  // 64 hex digits and a line feed
  // The result is 64 only when the 64 characters before the line feed are all lower-case hex
  // digits; a capital letter would give a smaller position.
  EXPECT_EQ(added_b.out.find_first_not_of("0123456789abcdef"), 64u) << added_b.out;
  EXPECT_TRUE(added_b.out.ends_with('\n')) << added_b.out;
  const Output added_a = run({"app", "add", "alpha one"}, dir_.path(), xdg);
  ASSERT_EQ(added_a.status, 0) << added_a.err;
  EXPECT_NE(added_a.out, added_b.out);

  const auto db = dir_ / "data" / "zorv-keyd" / "keys.db";
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. Below, the folder created for the
  // store has to be just as private.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(db.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // beta was added first, so this order shows that the list is sorted by id and not by time of
  // adding.
  EXPECT_EQ(run({"app", "list"}, dir_.path(), xdg).out, "alpha one\nbeta\n");
  // Without XDG_DATA_HOME, under HOME.
  const std::vector<std::string> home = {"XDG_DATA_HOME=", "HOME=" + (dir_ / "home").string()};
  ASSERT_EQ(run({"app", "add", "gamma"}, dir_.path(), home).status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "home/.local/share/zorv-keyd/keys.db"));

  const Output again = run({"app", "add", "beta"}, dir_.path(), xdg);
  // Status 1 is for a command that was understood but failed. Status 2, as for the unconfirmed
  // removal below, is for one that was not given properly.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("zorv-keyd: application 'beta' already exists"), std::string::npos)
      << again.err;

  // Removal needs --yes when nobody can be asked.
  const Output unconfirmed = run({"app", "remove", "beta"}, dir_.path(), xdg);
  EXPECT_EQ(unconfirmed.status, 2);
  EXPECT_NE(unconfirmed.err.find("--yes"), std::string::npos) << unconfirmed.err;
  // The refusal has to come before any deletion, so both applications are still listed.
  EXPECT_EQ(run({"app", "list"}, dir_.path(), xdg).out, "alpha one\nbeta\n");

  const Output removed = run({"app", "remove", "beta", "--yes"}, dir_.path(), xdg);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "");
  EXPECT_NE(removed.err.find("zorv-keyd: removed application 'beta' and its 0 content keys"),
            std::string::npos)
      << removed.err;
  EXPECT_EQ(run({"app", "list"}, dir_.path(), xdg).out, "alpha one\n");

  // With -y the command gets past the confirmation and fails in the store, hence 1 and not the 2
  // of an unconfirmed removal.
  const Output missing = run({"app", "remove", "beta", "-y"}, dir_.path(), xdg);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no application 'beta'"), std::string::npos) << missing.err;
}

// Standard input is a pseudo-terminal here, while the question still arrives on the standard error
// pipe. Both refusals use the application "kept", and the list at the end shows that it survived
// them.
TEST_F(KeydCli, AppRemoveAsksOnATerminal) {
  ASSERT_EQ(run({"app", "add", "kept", "--db", db_.string()}, dir_.path()).status, 0);
  ASSERT_EQ(run({"app", "add", "gone", "--db", db_.string()}, dir_.path()).status, 0);
  for (const auto& [answer, app, removed] :
       {std::tuple{"n\n", "kept", false}, std::tuple{"\n", "kept", false},
        std::tuple{"y\n", "gone", true}}) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    Child child({"app", "remove", app, "--db", db_.string()}, dir_.path(), {}, slave);
    ::close(slave);
    // Nothing has been written to the terminal yet, so seeing the prompt proves that the question
    // comes before the answer is read.
    EXPECT_TRUE(child.wait_for_err("[y/N] ")) << child.so_far().err;
    EXPECT_NE(child.so_far().err.find("remove application '" + std::string(app) + "'"),
              std::string::npos);
    // The line feed in the answer matters: a terminal in its usual line mode hands input to the
    // reader only once the line is complete.
    ASSERT_EQ(::write(master, answer, std::strlen(answer)),
              static_cast<ssize_t>(std::strlen(answer)));
    // The master side stays open until the child has ended. Closing it earlier would hang up the
    // terminal, perhaps before the answer was read.
    const Output out = child.finish();
    ::close(master);
    EXPECT_EQ(out.status, removed ? 0 : 1) << answer << out.err;
  }
  EXPECT_EQ(run({"app", "list", "--db", db_.string()}, dir_.path()).out, "kept\n");
}

// One help text wherever -h or --help stands, without CLI11's per-command
// ones; the version on standard output.
TEST_F(KeydCli, HelpAndVersion) {
  // "app add --help" lacks the ID, which is a usage error with status 2 otherwise, so help has to
  // win over the check for required arguments.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"app", "add", "--help"}, {"serve", "-h"}}) {
    const Output help = run(args, dir_.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("A local key service for zorv-pkg")) << help.out;
    for (const char* line : {"Usage: zorv-keyd serve [--listen <HOST:PORT>] [--db <FILE>] [--tls-cert <FILE> --tls-key <FILE>]\n",
                             "       zorv-keyd app remove <ID> [-y|--yes] [--db <FILE>]\n",
                             "  -h, --help               Print help\n",
                             "  -V, --version            Print version\n"}) {
      EXPECT_NE(help.out.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(help.err, "");
  }
  const Output version = run({"--version"}, dir_.path());
  EXPECT_EQ(version.status, 0);
  // ZORV_VERSION is a string literal that the compiler joins with its neighbours, so the expected
  // line follows the version the test was built with.
  EXPECT_EQ(version.out, "zorv-keyd " ZORV_VERSION "\n");
}

TEST_F(KeydCli, BadInputIsAClearErrorWithNonZeroStatus) {
  drm::test::write_file(dir_ / "notes.txt", std::string(2048, 'n'));
  const std::string notes = (dir_ / "notes.txt").string();
  const std::string absent = (dir_ / "absent.db").string();
  // No file of this name is made; it tests how serve quotes a missing store's path in its hint. It
  // holds the double quote, dollar sign, backquote and backslash, which a shell treats specially
  // inside double quotes, besides a single quote, which it does not, and a line feed.
  const std::string odd = (dir_ / "it's \"$HOME\" `x`\\\n.db").string();
  // The cases that name db_ need a real store, so that they fail for the reason under test and not
  // because the store is missing.
  ASSERT_EQ(run({"app", "add", "app", "--db", db_.string()}, dir_.path()).status, 0);
  // The default store, where no case may find one.
  const std::string empty_data = (dir_ / "empty-data").string();
  // Every case gets this environment, so one without --db cannot find or change the store of the
  // user who runs the tests.
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + empty_data};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // The relative name notes.txt resolves because each child starts in dir_. Port 99999 is a number
  // but above 65535, so it is refused as wrong usage, while a host that cannot be resolved fails
  // only when listening is tried.
  const Case cases[] = {
      {{}, 2, "A subcommand is required"},
      {{"app"}, 2, "A subcommand is required"},
      {{"app", "add"}, 2, "ID is required"},
      {{"app", "add", "a?b", "--db", db_.string()}, 2, "'?'"},
      {{"app", "add", ""}, 2, "application id is empty"},
      {{"app", "list", "--db", absent}, 1, "cannot open key store '" + absent + "'"},
      {{"app", "remove", "x", "--db", absent}, 1, "No such file or directory"},
      {{"app", "list", "--db", "notes.txt"}, 1, "not a database"},
      {{"app", "add", "x", "--db", dir_.path().string()}, 1, "Is a directory"},
      {{"serve", "--listen", "9000", "--db", db_.string()}, 2, "expected HOST:PORT"},
      {{"serve", "--listen", "127.0.0.1:99999", "--db", db_.string()}, 2, "0 to 65535"},
      {{"serve", "--listen", "no-such-host.invalid:9000", "--db", db_.string()}, 1,
       "cannot listen on no-such-host.invalid:9000"},
      {{"frobnicate"}, 2, "unexpected argument 'frobnicate'"},
      {{"key"}, 2, "A subcommand is required"},
      // serve never makes an empty store: it would answer 401 to everything.
      {{"serve", "--listen", "127.0.0.1:0", "--db", absent}, 1,
       "no key store at '" + absent + "'; create one with 'zorv-keyd app add ID --db \"" +
           absent + "\"'"},
      // The hint's path is a shell word in double quotes: what is special
      // there is escaped, and a line feed cannot break the line.
      {{"serve", "--listen", "127.0.0.1:0", "--db", odd}, 1,
       "create one with 'zorv-keyd app add ID --db \"" + dir_.path().string() +
           "/it's \\\"\\$HOME\\\" \\`x\\`\\\\\\n.db\"'\n"},
      {{"serve", "--listen", "127.0.0.1:0"}, 1,
       "no key store at '" + empty_data + "/zorv-keyd/keys.db'; create one with "
       "'zorv-keyd app add ID'"},
      {{"serve", "--tls-cert", notes, "--db", db_.string()}, 2, "--tls-cert and --tls-key"},
      {{"serve", "--tls-cert", absent, "--tls-key", notes, "--db", db_.string()}, 1,
       "cannot read TLS certificate '" + absent + "'"},
      {{"serve", "--listen", "127.0.0.1:0", "--tls-cert", notes, "--tls-key", notes, "--db",
        db_.string()},
       1, "with TLS"},
      {{"app", "rotate-key", "nobody", "--db", db_.string()}, 1, "no application 'nobody'"},
      {{"key", "show", "nobody", "x", "--db", db_.string()}, 1, "no application 'nobody'"},
      {{"key", "show", "app", "x", "--db", db_.string()}, 1,
       "no content key for identifier 'x' of application 'app'"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "'" + a + "' ";
    const Output result = run(c.args, dir_.path(), env);
    EXPECT_EQ(result.status, c.status) << shown << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << shown << result.err;
    EXPECT_EQ(result.out, "") << shown;
    // Every message names the program, at the start of each line; a usage
    // error then shows the usage, which ends with the pointer to the help.
    const std::size_t usage = result.err.find("\nUsage: zorv-keyd ");
    if (usage != std::string::npos) {
      EXPECT_TRUE(result.err.ends_with("Try 'zorv-keyd --help' for more information.\n")) << shown;
    }
    // usage is the position of the line feed before "Usage", and adding 1 keeps that line feed
    // with the messages. For "zorv-keyd: x\nUsage: zorv-keyd ..." usage is 12 and messages_end is
    // 13.
    const std::size_t messages_end = usage == std::string::npos ? result.err.size() : usage + 1;
    std::size_t line = 0;
    while (line < messages_end) {
      // The prefix "zorv-keyd: " is 11 characters long. Comparing at each line's start also
      // catches a message that breaks over two lines without naming the program again.
      EXPECT_EQ(result.err.compare(line, 11, "zorv-keyd: "), 0) << shown << result.err;
      line = result.err.find('\n', line);
      // Moves to the character after the line feed. A last line without one ends the loop; npos +
      // 1 would wrap round to 0 and start over.
      line = line == std::string::npos ? result.err.size() : line + 1;
    }
  }
  // Usage errors name the argument, show the usage and end with a pointer
  // to the help.
  for (const auto& [args, first_line] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"frobnicate"}, "zorv-keyd: unexpected argument 'frobnicate'\n"},
           {{"--bogus-option"}, "zorv-keyd: unknown option '--bogus-option'\n"},
           {{"app", "list", "--bogus"}, "zorv-keyd: unknown option '--bogus'\n"},
       }) {
    const Output wrong = run(args, dir_.path());
    EXPECT_EQ(wrong.status, 2);
    // Joining the two texts checks that the usage follows directly on a single line of message.
    EXPECT_TRUE(wrong.err.starts_with(first_line + "Usage: zorv-keyd serve ")) << wrong.err;
    EXPECT_TRUE(wrong.err.ends_with("Try 'zorv-keyd --help' for more information.\n")) << wrong.err;
  }
  // A refused list, remove or serve did not create a store.
  EXPECT_FALSE(std::filesystem::exists(absent));
  // This was the default data folder of every case above, so its absence shows that none of them
  // made even the folder.
  EXPECT_FALSE(std::filesystem::exists(empty_data));
}

// The mode and kind of what `path` names, following a link: what a
// refused command must leave as it was.
std::optional<std::pair<mode_t, dev_t>> mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // stat() follows links, so a link is judged by its target. st_rdev tells one device node from
  // another, and a path that has vanished gives nothing, which differs from any value recorded
  // before.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_mode, st.st_rdev};
}

TEST_F(KeydCli, PathsThatAreNotAStoreAreRefusedAndLeftAsTheyWere) {
  // Run as root, the commands once narrowed whatever --db named to 0600: a
  // device that every user needs, a copy of the password file, a FIFO.
  std::vector<std::filesystem::path> targets;
  const auto device = dir_ / "zero";
  // Making a device node needs privileges. Without them the test goes on with the other targets
  // and only notes the missing case.
  if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0) {
    targets.push_back(device);
  } else {
    std::cerr << "(no device node case: mknod: " << std::strerror(errno) << ")\n";
  }
  const auto fifo = dir_ / "fifo";
  // Opening a FIFO for reading waits for a writer, so a command that opened it before looking at
  // its type would hang until finish() killed it, giving 137 instead of 1.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  targets.push_back(fifo);
  const auto text = dir_ / "passwd";
  drm::test::write_file(text, std::string("root:x:0:0:root:/root:/bin/bash\n"));
  targets.push_back(text);
  // A real store reached through a link is refused too: SQLite puts its
  // -wal and -shm files beside the link's target, out of our sight.
  ASSERT_EQ(run({"app", "add", "app", "--db", db_.string()}, dir_.path()).status, 0);
  // targets are the files whose state is compared, paths the names given to the commands. With the
  // device there are three targets and their three links, and the link to the store makes seven
  // names.
  std::vector<std::filesystem::path> paths = targets;
  for (const auto& target : targets) {
    paths.push_back(target.string() + "-link");
    std::filesystem::create_symlink(target, paths.back());
  }
  paths.push_back(dir_ / "store-link");
  std::filesystem::create_symlink(db_, paths.back());
  // The store joins targets only after paths is complete: under its own name the commands would
  // rightly accept it, so only its link is tried while its mode is watched too.
  targets.push_back(db_);
  // The modes are opened up on purpose, since a wrong change to 0600 shows only if the mode was
  // something else before. chmod() is used because, unlike mkfifo() and mknod(), it is not subject
  // to the umask.
  for (const auto& target : targets) ASSERT_EQ(::chmod(target.c_str(), target == db_ ? 0644 : 0666), 0);

  std::vector<std::optional<std::pair<mode_t, dev_t>>> before;
  for (const auto& target : targets) before.push_back(mode_of(target));
  const auto text_before = drm::test::read_file(text);
  for (const auto& path : paths) {
    // A serve that accepted its path would not end by itself; finish() would kill it after the
    // guard time, and the status check below would fail with 137.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"app", "list", "--db", path.string()},
          std::vector<std::string>{"app", "add", "new", "--db", path.string()},
          std::vector<std::string>{"key", "show", "app", "x", "--db", path.string()},
          std::vector<std::string>{"serve", "--listen", "127.0.0.1:0", "--db", path.string()}}) {
      const Output result = run(args, dir_.path());
      EXPECT_EQ(result.status, 1) << args[0] << " " << path << ": " << result.err;
      EXPECT_NE(result.err.find("'" + path.string() + "'"), std::string::npos)
          << args[0] << " " << path << ": " << result.err;
      // The status alone does not show when the refusal came. These two texts would reveal one
      // that came too late, after the mode was changed or the port opened.
      EXPECT_EQ(result.err.find("changed to 0600"), std::string::npos) << result.err;
      EXPECT_EQ(result.err.find("listening"), std::string::npos) << result.err;
    }
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(mode_of(targets[i]), before[i]) << targets[i];
  }
  EXPECT_EQ(drm::test::read_file(text), text_before);
}

TEST_F(KeydCli, TlsFilesMustBeSmallRegularFilesAndAMismatchIsOneLine) {
  ASSERT_EQ(run({"app", "add", "app", "--db", db_.string()}, dir_.path()).status, 0);
  const std::string cert = (dir_ / "cert.pem").string();
  const std::string key = (dir_ / "key.pem").string();
  const std::string other_key = (dir_ / "other-key.pem").string();
  // Two independent pairs: the mismatch case below joins the first certificate with the second
  // key, each of them valid by itself.
  const std::pair<std::string, std::string> pairs[] = {{cert, key},
                                                       {(dir_ / "other.pem").string(), other_key}};
  for (const auto& [c, k] : pairs) {
    // -nodes leaves the key unencrypted, as nobody is there to give the server a passphrase.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -keyout '" + k + "' -out '" + c + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a test certificate";
  }
  // Before: /dev/zero as the key was read without end, and a FIFO as the
  // certificate held the start until someone wrote to it.
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifo_link = (dir_ / "fifo-link").string();
  std::filesystem::create_symlink(fifo, fifo_link);
  const std::string big = (dir_ / "big.pem").string();
  // 1024 * 1024 + 1 = 1048577 bytes is the smallest size above the limit of 1 MiB.
  drm::test::write_file(big, std::string(1024 * 1024 + 1, 'b'));
  const std::string folder = dir_.path().string();
  struct Case {
    std::string cert, key, message;
  };
  // Links are followed for TLS files, unlike for the store: fifo_link is reported under its own
  // name but with the kind of its target.
  const Case cases[] = {
      {cert, "/dev/zero", "TLS key '/dev/zero' is a character device, not a file"},
      {"/dev/zero", key, "TLS certificate '/dev/zero' is a character device, not a file"},
      {fifo, key, "TLS certificate '" + fifo + "' is a FIFO, not a file"},
      {cert, fifo_link, "TLS key '" + fifo_link + "' is a FIFO, not a file"},
      {cert, folder, "TLS key '" + folder + "' is a directory, not a file"},
      {big, key, "TLS certificate '" + big + "' is larger than 1 MiB"},
      {cert, other_key,
       "cannot serve on 127.0.0.1:0 with TLS: GnuTLS failed to setup x509 certificate/key: The "
       "certificate and the given key do not match"},
  };
  for (const Case& c : cases) {
    const Output result = run({"serve", "--listen", "127.0.0.1:0", "--db", db_.string(),
                               "--tls-cert", c.cert, "--tls-key", c.key},
                              dir_.path());
    EXPECT_EQ(result.status, 1) << c.cert << " " << c.key << ": " << result.err;
    // One line, the whole message.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find("zorv-keyd: " + c.message), std::string::npos) << result.err;
  }
  // The right pair serves.
  Child good({"serve", "--listen", "127.0.0.1:0", "--db", db_.string(), "--tls-cert", cert,
              "--tls-key", key},
             dir_.path());
  EXPECT_TRUE(good.wait_for_err("listening on https://")) << good.so_far().err;
  // The signal is sent only after the startup line. Sent earlier, it could arrive before the
  // process handles it and end it with 128 + 15 = 143 instead of 0.
  good.signal(SIGTERM);
  EXPECT_EQ(good.finish().status, 0);
}

TEST_F(KeydCli, ServesUntilSignalledAndExitsZero) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    // Each signal gets a folder of its own: the second round adds "app" again, which a store that
    // already holds it would refuse.
    drm::test::TempDir dir;
    const auto db = dir / "keys.db";
    const Output added = run({"app", "add", "app", "--db", db.string()}, dir.path());
    ASSERT_EQ(added.status, 0) << added.err;
    const std::string api_key = added.out.substr(0, added.out.size() - 1);

    Service service(db, dir.path());
    ASSERT_NE(service.port(), 0) << service.child().so_far().err;
    const std::string id = drm::encode_base62(drm::test::pattern_bytes(32, 9));
    auto key = tool_request(service.port(), "app", api_key, id);
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->size(), 16u);
    // The content key for this identifier exists by now, so this also shows that an earlier issue
    // does not spare a request the API key check.
    auto refused = tool_request(service.port(), "app", "wrong", id);
    ASSERT_FALSE(refused);

    service.child().signal(sig);
    const Output out = service.child().finish();
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "");
    // The log gives the status after the path, so the same path has to appear with 200 for the
    // first request and with 401 for the second.
    EXPECT_NE(out.err.find("GET /local/cp/app/drm/" + id + " 200 "), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("GET /local/cp/app/drm/" + id + " 401 "), std::string::npos) << out.err;
    // Identifiers may appear in the log, but neither the API key nor the content key in the base
    // 64 form in which it is sent.
    EXPECT_EQ(out.err.find(api_key), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find(drm::encode_base64(key->bytes())), std::string::npos) << out.err;
  }
}

TEST_F(KeydCli, RotateKeyWhileServingKeepsTheContentKeys) {
  const Output added = run({"app", "add", "app", "--db", db_.string()}, dir_.path());
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string old_key = api_key_of(added);
  Service service(db_, dir_.path());
  ASSERT_NE(service.port(), 0) << service.child().so_far().err;
  const std::string id = drm::encode_base62(drm::test::pattern_bytes(32, 11));
  auto before = tool_request(service.port(), "app", old_key, id);
  ASSERT_TRUE(before) << before.error().text();
  const std::string content_key = drm::encode_base64(before->bytes());

  // The rotation runs in a second process while the service has the store open. The requests below
  // pass only if the service notices the new digest without a restart.
  const Output rotated = run({"app", "rotate-key", "app", "--db", db_.string()}, dir_.path());
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  const std::string new_key = api_key_of(rotated);
  EXPECT_EQ(new_key.size(), 64u) << rotated.out;
  EXPECT_NE(new_key, old_key);

  auto with_old = tool_request(service.port(), "app", old_key, id);
  ASSERT_FALSE(with_old);
  // The kind of error is checked too, since a lost connection or a failed store would also leave
  // the request without a key.
  EXPECT_NE(std::get_if<drm::Unauthorized>(&with_old.error().value), nullptr)
      << with_old.error().text();
  auto with_new = tool_request(service.port(), "app", new_key, id);
  ASSERT_TRUE(with_new) << with_new.error().text();
  EXPECT_EQ(drm::encode_base64(with_new->bytes()), content_key);

  // key show prints the same key, in the form zorv-unpack --key takes.
  const Output shown = run({"key", "show", "app", id, "--db", db_.string()}, dir_.path());
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, content_key + "\n");

  service.child().signal(SIGTERM);
  const Output log = service.child().finish();
  EXPECT_EQ(log.status, 0) << log.err;
  // The log covers a refused and an accepted request, made with different API keys, so it is
  // searched for both of them.
  for (const std::string& secret : {old_key, new_key, content_key}) {
    EXPECT_EQ(log.err.find(secret), std::string::npos) << log.err;
  }
}

TEST_F(KeydCli, PortInUseIsAClearError) {
  ASSERT_EQ(run({"app", "add", "app", "--db", db_.string()}, dir_.path()).status, 0);
  Service first(db_, dir_.path());
  ASSERT_NE(first.port(), 0) << first.child().so_far().err;

  // The port is taken from the first service, which still holds it, so the collision is certain
  // and needs no fixed number.
  const Output second = run({"serve", "--listen", "127.0.0.1:" + std::to_string(first.port()),
                             "--db", db_.string()},
                            dir_.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                            ": Address already in use"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.err.find("listening on"), std::string::npos) << second.err;

  first.child().signal(SIGTERM);
  EXPECT_EQ(first.child().finish().status, 0);
}

// The content key a store file holds for (app, identifier), read without
// changing the file; nothing when there is none or the file cannot be read.
std::optional<std::string> stored_key(const std::filesystem::path& db, const std::string& app,
                                      const std::string& id) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // sqlite3_open_v2() usually hands back a connection even when it fails, and that one has to be
  // closed as well, so it gets its owner before rc is examined.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> handle(raw, &sqlite3_close);
  if (rc != SQLITE_OK) return std::nullopt;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(raw, "SELECT key FROM content_keys WHERE app = ?1 AND content_id = ?2",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  // SQLite counts parameters from 1 but result columns from 0, as below. SQLITE_TRANSIENT makes it
  // take its own copy of the text.
  sqlite3_bind_text(stmt, 1, app.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, id.c_str(), -1, SQLITE_TRANSIENT);
  std::optional<std::string> key;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 0));
    const int size = sqlite3_column_bytes(stmt, 0);
    // The bytes belong to the statement and are gone once it is finalized, so they are encoded
    // before that.
    key = drm::encode_base64(std::span(bytes, static_cast<std::size_t>(size)));
  }
  // The statement has to go before handle closes the connection: sqlite3_close() refuses with
  // SQLITE_BUSY while one is left.
  sqlite3_finalize(stmt);
  return key;
}

// What a folder holds besides `expected`: leftovers of a copy.
std::vector<std::string> names_besides(const std::filesystem::path& folder,
                                       const std::vector<std::string>& expected) {
  std::vector<std::string> extra;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) extra.push_back(name);
  }
  return extra;
}

// A backup taken while serve answers new requests holds every key answered
// before it began, is private to its owner, and is one file.
TEST_F(KeydCli, BackupWhileServingHoldsEveryKeyAnsweredBeforeIt) {
  const Output added = run({"app", "add", "app", "--db", db_.string()}, dir_.path());
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string api_key = api_key_of(added);
  const auto copy = dir_ / "backup" / "keys.backup";
  std::filesystem::create_directory(copy.parent_path());
  // An older backup, open to others, is replaced by a private one.
  drm::test::write_file(copy, "an older backup");
  ::chmod(copy.c_str(), 0644);

  Service service(db_, dir_.path());
  ASSERT_NE(service.port(), 0) << service.child().so_far().err;
  // The service's log goes to a pipe nobody reads until the end: the
  // requests stay well under what the pipe holds.
  constexpr int kRequests = 400;
  constexpr std::size_t kBeforeBackup = 100;
  // The clients share this counter, and each takes the next number from it, so no two of them ask
  // for the same one.
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable answered_more;
  std::vector<std::pair<std::string, std::string>> answered;  // identifier, key
  std::vector<std::string> failures;
  const auto client = [&] {
    // stop is looked at only between requests, so one already under way is finished and its answer
    // recorded before the thread ends.
    for (int n = next++; n < kRequests && !stop; n = next++) {
      const std::string id =
          drm::encode_base62(drm::test::pattern_bytes(32, static_cast<std::uint32_t>(1000 + n)));
      auto key = tool_request(service.port(), "app", api_key, id);
      // The lock is taken after the request, not around it; otherwise the three clients would ask
      // one after another.
      const std::lock_guard lock(mutex);
      if (key) {
        answered.emplace_back(id, drm::encode_base64(key->bytes()));
      } else {
        failures.push_back(key.error().text());
      }
      // Failures wake the waiting thread too. Its condition also looks at next, and if the last
      // requests failed in silence it would sleep on.
      answered_more.notify_all();
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) clients.emplace_back(client);
  std::vector<std::pair<std::string, std::string>> before;
  {
    std::unique_lock lock(mutex);
    // The second condition ends the wait when the 400 numbers run out before 100 keys were
    // answered; the ASSERT_GE below then reports the shortage.
    answered_more.wait(lock, [&] { return answered.size() >= kBeforeBackup || next >= kRequests; });
    // Copied before the backup starts: these keys were handed out, and so committed, by then, and
    // the copy must hold each of them.
    before = answered;
  }
  const Output backup = run({"backup", copy.string(), "--db", db_.string()}, dir_.path());
  // The threads are stopped and joined before any ASSERT can leave the function, because
  // destroying a thread that is still joinable ends the whole program.
  stop = true;
  for (std::thread& t : clients) t.join();
  // gtest evaluates the streamed text only when the expectation fails, that is when failures has a
  // first element.
  EXPECT_TRUE(failures.empty()) << failures.front();
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_NE(backup.err.find("zorv-keyd: backed up the key store to '" + copy.string() +
                            "': 1 application, "),
            std::string::npos)
      << backup.err;
  ASSERT_GE(before.size(), kBeforeBackup);

  for (const auto& [id, key] : before) EXPECT_EQ(stored_key(copy, "app", id), key) << id;
  // A key in the copy is the one the service handed out.
  for (const auto& [id, key] : answered) {
    const auto kept = stored_key(copy, "app", id);
    // A key missing from the copy is fine here, as it may have been issued after the snapshot; a
    // different key for the same identifier is not.
    if (kept) {
      EXPECT_EQ(*kept, key) << id;
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits as well, so the mode has to be 0600
  // exactly.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(names_besides(copy.parent_path(), {"keys.backup"}), std::vector<std::string>{});

  service.child().signal(SIGTERM);
  EXPECT_EQ(service.child().finish().status, 0);
}

// Whatever name leads to the store or one of its files, a backup never
// replaces it, and leaves nothing behind.
TEST_F(KeydCli, BackupRefusesToOverwriteTheStore) {
  const Output added = run({"app", "add", "app", "--db", db_.string()}, dir_.path());
  ASSERT_EQ(added.status, 0) << added.err;
  Service service(db_, dir_.path());
  ASSERT_NE(service.port(), 0) << service.child().so_far().err;
  const std::string id = drm::encode_base62(drm::test::pattern_bytes(32, 5));
  auto key = tool_request(service.port(), "app", api_key_of(added), id);
  ASSERT_TRUE(key) << key.error().text();

  // Three ways to reach the same file under another name, which a plain comparison of path texts
  // would not notice.
  std::filesystem::create_symlink(db_, dir_ / "link.db");
  std::filesystem::create_hard_link(db_, dir_ / "hard.db");
  std::filesystem::create_directory_symlink(dir_.path(), dir_ / "again");
  struct Case {
    std::string target;
    std::string says;
  };
  // A store in WAL mode normally has no -journal file, yet that name is refused too, so looking
  // only at files that exist would not be enough.
  const Case cases[] = {
      {db_.string(), "is the key store itself"},
      {(dir_ / "link.db").string(), "is the key store '" + db_.string() + "' itself"},
      {(dir_ / "hard.db").string(), "is the key store '" + db_.string() + "' itself"},
      {(dir_ / "again" / "keys.db").string(), "is the key store '" + db_.string() + "' itself"},
      {db_.string() + "-wal", "a file of the key store"},
      {(dir_ / "again" / "keys.db-journal").string(), "a file of the key store"},
      {(dir_ / "." / "keys.db-shm").string(), "a file of the key store"},
      {dir_.path().string(), "is a directory"},
  };
  for (const Case& c : cases) {
    const Output refused = run({"backup", c.target, "--db", db_.string()}, dir_.path());
    EXPECT_EQ(refused.status, 1) << c.target;
    // The message opens with the target as the user typed it. The store's own path is added in the
    // cases where the two differ.
    EXPECT_TRUE(refused.err.starts_with("zorv-keyd: '" + c.target + "' is ")) << refused.err;
    EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
    EXPECT_TRUE(refused.err.ends_with("nothing was changed\n")) << refused.err;
  }
  // The store still answers with the key it handed out.
  auto again = tool_request(service.port(), "app", api_key_of(added), id);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(drm::encode_base64(again->bytes()), drm::encode_base64(key->bytes()));
  service.child().signal(SIGTERM);
  EXPECT_EQ(service.child().finish().status, 0);
  // The service has ended, so this reads the file now found under the store's name. A running
  // service could go on answering from the old file even if another had taken its place.
  EXPECT_EQ(run({"key", "show", "app", id, "--db", db_.string()}, dir_.path()).out,
            drm::encode_base64(key->bytes()) + "\n");
  // Checked only after the last connection has closed, when SQLite removes the -wal and -shm
  // files; while the service runs they would count as extra names.
  EXPECT_EQ(names_besides(dir_.path(), {"keys.db", "link.db", "hard.db", "again"}),
            std::vector<std::string>{});
}

// A backup restored where no store is gives the same keys; restore never
// writes over a store, nor from a file that is not one.
TEST_F(KeydCli, RestoreMakesTheStoreFromABackupWhereThereIsNone) {
  const Output added = run({"app", "add", "app", "--db", db_.string()}, dir_.path());
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string id = drm::encode_base62(drm::test::pattern_bytes(32, 6));
  std::string key;
  {
    // The block ends the service before the backup is made, so the key must come from the store
    // file and not from a running process.
    Service service(db_, dir_.path());
    ASSERT_NE(service.port(), 0) << service.child().so_far().err;
    auto issued = tool_request(service.port(), "app", api_key_of(added), id);
    ASSERT_TRUE(issued) << issued.error().text();
    key = drm::encode_base64(issued->bytes());
    service.child().signal(SIGTERM);
    EXPECT_EQ(service.child().finish().status, 0);
  }
  const auto copy = dir_ / "keys.backup";
  ASSERT_EQ(run({"backup", copy.string(), "--db", db_.string()}, dir_.path()).status, 0);
  const auto copy_bytes = drm::test::read_file(copy);

  const auto restored = dir_ / "new" / "keys.db";
  std::filesystem::create_directory(restored.parent_path());
  const Output made = run({"restore", copy.string(), "--db", restored.string()}, dir_.path());
  ASSERT_EQ(made.status, 0) << made.err;
  // The whole message is compared, which also fixes the singular forms for one application and one
  // content key.
  EXPECT_EQ(made.err, "zorv-keyd: restored the key store '" + restored.string() + "' from '" +
                          copy.string() + "': 1 application, 1 content key\n");
  struct stat st {};
  ASSERT_EQ(::stat(restored.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(run({"key", "show", "app", id, "--db", restored.string()}, dir_.path()).out,
            key + "\n");

  // Over an existing store, a stray -wal file, from a file that is not a
  // store: refused, and the backup and the store stay as they were.
  drm::test::write_file(dir_ / "stray.db-wal", "wal");
  drm::test::write_file(dir_ / "notes.txt", std::string(4096, 'n'));
  struct Case {
    std::string from;
    std::string to;
    std::string says;
  };
  // other.db is the target of two cases and must not exist after the first; otherwise the second
  // would be refused for the wrong reason.
  const Case cases[] = {
      {copy.string(), db_.string(), "a key store exists at '" + db_.string() + "'"},
      {copy.string(), (dir_ / "stray.db").string(), "exists without its key store"},
      {(dir_ / "notes.txt").string(), (dir_ / "other.db").string(), "not a database"},
      {db_.string() + ".absent", (dir_ / "other.db").string(), "No such file or directory"},
  };
  for (const Case& c : cases) {
    const Output refused = run({"restore", c.from, "--db", c.to}, dir_.path());
    EXPECT_EQ(refused.status, 1) << c.from << " -> " << c.to;
    EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "stray.db"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other.db"));
  // The backup was the source of one successful and two refused restores, and comparing its bytes
  // shows that none of them wrote to it.
  EXPECT_EQ(drm::test::read_file(copy), copy_bytes);
  EXPECT_EQ(run({"key", "show", "app", id, "--db", db_.string()}, dir_.path()).out, key + "\n");
}

}  // namespace
