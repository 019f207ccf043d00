// Whole zorv-batch invocations, in-process, against a key service of the
// test's own on a free loopback port: outputs compared byte for byte with
// what the library itself makes, reports read back as JSON, key requests
// counted at the service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "drm/file.hpp"
#include "drm/header.hpp"
#include "drm/packager.hpp"
#include "zorv/batch/entry.hpp"
#include "home.hpp"
#include "in_process.hpp"
#include "key_service.hpp"
#include "zorv/batch/manifest.hpp"
#include "zorv/batch/quick_check.hpp"
#include "zorv/batch/report.hpp"
#include "zorv/batch/run.hpp"
#include "zorv/batch/workers.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using drm::test::pattern_bytes;
using drm::test::read_file;
using drm::test::write_file;
using nlohmann::json;

// These two values have to agree in three places: the profile the tests write, the fake service
// the batch talks to, and the packager that makes the reference outputs. A test that wants a
// refusal writes another key into the profile and leaves the service as it is.
const std::string kAppId = "app-1";
const std::string kApiKey = "api-key-1";

using zorv::test::Outcome;

// Parses as strictly as the JSON library does: a line that is not JSON, a blank one included,
// throws and so fails the calling test. A last line without a line end still counts, and empty
// text gives an empty list.
std::vector<json> parse_lines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// Compared as a whole set, this catches a field too many as well as one missing, whatever order
// the fields were written in.
std::set<std::string> keys_of(const json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

// Gives each test its own folder tree, profile and pair of fake key services. Files are written
// under work() by full path, while the command lines name them relatively ("list", "src", "out"),
// so the tests depend on work being the current directory during a run.
class BatchTest : public testing::Test {
 protected:
  // The folder work/src is made first because home_ is built on work. The profile starts with the
  // right key, so a test that does nothing more gets successful key requests.
  void SetUp() override {
    fs::create_directories(dir_ / "work" / "src");
    home_.emplace(dir_ / "home", dir_ / "work");
    write_profile(kApiKey);
  }
  void TearDown() override { home_.reset(); }

  // Replaces the whole profile file. A run loads it anew, so calling this between two runs is how
  // a test moves from a wrong key to the right one. The section is the default one, which is why
  // the runs normally need no -p.
  void write_profile(const std::string& api_key) {
    write_file(dir_ / "home" / ".zorvconfig",
               "[default]\nid = " + kAppId + "\nkey = " + api_key + "\nenv = local\n");
  }

  // An input under work/src.
  void add_input(const std::string& relative, const std::vector<std::uint8_t>& content) {
    const fs::path path = work() / "src" / relative;
    fs::create_directories(path.parent_path());
    write_file(path, content);
  }

  // Ends every entry with a line end, so an entry that itself contains one would be read back as
  // two; the NUL-separated test builds its manifest by hand for that reason. Writing the same name
  // again replaces the earlier manifest.
  void write_manifest(const std::vector<std::string>& entries, const std::string& name = "list") {
    std::string text;
    for (const auto& e : entries) text += e + "\n";
    write_file(work() / name, text);
  }

  // Runs one full command line and captures its exit status and both output streams. The program
  // name is put in front because batch_main expects the full argument list. Without a `client`,
  // the key requests go to service_, which is what makes requests() meaningful; stdin_text matters
  // when the manifest is "-".
  Outcome run(std::vector<std::string> args, const std::string& stdin_text = "",
              zorv::Console console = {},
              std::optional<drm::ClientSettings> client = std::nullopt) {
    args.insert(args.begin(), "zorv-batch");
    std::istringstream in(stdin_text);
    return zorv::test::run_in_process([&](std::ostream& out, std::ostream& err) {
      return zorv::batch::batch_main(args, in, out, err, console,
                                     client ? *client : service_.settings());
    });
  }

  // `zorv-batch run list --root src --out out --report report.jsonl` plus `extra`.
  Outcome run_batch(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"run", "list", "--root", "src", "--out", "out",
                                  "--report", "report.jsonl"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  std::vector<json> report(const std::string& name = "report.jsonl") {
    const auto bytes = read_file(work() / name);
    return parse_lines(std::string(bytes.begin(), bytes.end()));
  }

  // What the library itself makes of `content` for `app_id`, and the
  // identifier text; asks a service of its own, so service_ counts only the
  // batch's requests.
  std::pair<std::vector<std::uint8_t>, std::string> reference(
      const std::vector<std::uint8_t>& content, const std::string& app_id = kAppId) {
    const fs::path plain = dir_ / "reference.in";
    const fs::path packed = dir_ / "reference.out";
    write_file(plain, content);
    drm::Packager packager(app_id, kApiKey, "local", reference_service_.settings());
    auto in = drm::File::open_read(plain);
    auto out = drm::File::create(packed);
    if (!in || !out) throw std::runtime_error("cannot open reference files");
    if (!packager.package(*in, *out)) throw std::runtime_error("reference packaging failed");
    // Closed before the file is read back by name, so that the bytes compared are the complete
    // output.
    out->close();
    auto bytes = read_file(packed);
    auto header = drm::parse_header(bytes);
    return {bytes, header->content_id.text()};
  }

  // Counts over the whole life of the fixture, not per run. A test that has already run a batch
  // notes the value first and compares the difference.
  std::size_t requests() const { return service_.requests().size(); }
  fs::path work() const { return dir_ / "work"; }

  // Members are destroyed in reverse order, so the temporary folder, declared first, outlives the
  // services and home_, which was built on folders inside it. Keep it first.
  drm::test::TempDir dir_;
  drm::test::FakeKeyService service_{{.api_key = kApiKey, .app_id = kAppId}};
  // Has no app_id set, unlike service_, because reference() is also asked for the output of a
  // second application, "app-2".
  drm::test::FakeKeyService reference_service_{{.api_key = kApiKey}};
  std::optional<zorv::test::HomeAndWork> home_;
};

TEST_F(BatchTest, MirrorsTheTreeAndReportsEveryEntryInManifestOrder) {
  // Two files named alike in different folders, an empty file, one past a
  // chunk; a missing path and a directory among the entries.
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files{
      {"a/clip.mp4", pattern_bytes(1000, 1)},
      {"b/clip.mp4", pattern_bytes(1000, 2)},
      {"b/deep/empty.bin", {}},
      {"top.bin", pattern_bytes(drm::kChunkSize + 1, 3)},
  };
  for (const auto& [name, content] : files) add_input(name, content);
  // The entry "./b//clip.mp4" is spelled unusually on purpose: the report must repeat it as
  // written, while the output must land at b/clip.mp4. The entry "a" exists but is a folder, which
  // counts as missing just like a path that is not there.
  write_manifest({"a/clip.mp4", "nothere.mp4", "./b//clip.mp4", "b/deep/empty.bin", "a",
                  "top.bin"});

  const Outcome first = run_batch({"--jobs", "3"});
  EXPECT_EQ(first.status, 1) << first.err;  // two entries were missing
  EXPECT_EQ(first.out, "");
  // Nothing on standard error but the closing summary.
  EXPECT_TRUE(first.err.starts_with("zorv-batch: 4 done, 0 skipped, 0 failed, 2 missing in "))
      << first.err;
  EXPECT_EQ(std::count(first.err.begin(), first.err.end(), '\n'), 1) << first.err;
  // Four requests for six entries: the two missing ones ask for nothing, while the empty file
  // needs a key like any other.
  EXPECT_EQ(requests(), files.size());

  const auto lines = report();
  // Six entries and the summary line.
  ASSERT_EQ(lines.size(), 7u);
  const std::vector<std::pair<std::string, std::string>> order{
      {"a/clip.mp4", "done"}, {"nothere.mp4", "missing"}, {"./b//clip.mp4", "done"},
      {"b/deep/empty.bin", "done"}, {"a", "missing"}, {"top.bin", "done"}};
  std::uint64_t total_bytes = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i].first);
    EXPECT_EQ(lines[i]["path"], order[i].first);
    EXPECT_EQ(lines[i]["status"], order[i].second);
    EXPECT_GE(lines[i]["seconds"].get<double>(), 0.0);
    if (order[i].second == "missing") {
      // The exact set shows that a missing entry of a run carries neither "error" nor
      // "identifier"; verify's missing entries do carry an error.
      EXPECT_EQ(keys_of(lines[i]), (std::set<std::string>{"path", "status", "bytes", "seconds"}));
      EXPECT_EQ(lines[i]["bytes"], 0);
    } else {
      EXPECT_EQ(keys_of(lines[i]),
                (std::set<std::string>{"path", "status", "identifier", "bytes", "seconds"}));
    }
    total_bytes += lines[i]["bytes"].get<std::uint64_t>();
  }
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    const auto [bytes, id_text] = reference(content);
    EXPECT_EQ(read_file(work() / "out" / name), bytes);
    // The inner loop checks nothing when no line matches, so this flag is what makes a file
    // without a "done" line fail.
    bool reported = false;
    for (const auto& line : lines) {
      if (line.contains("summary")) continue;
      // Brings the spelling in the report to the plain relative form, so that "./b//clip.mp4" is
      // matched with the input b/clip.mp4.
      const auto relative = zorv::batch::relative_path(line["path"].get<std::string>());
      if (relative && *relative == name && line["status"] == "done") {
        EXPECT_EQ(line["identifier"], id_text);
        EXPECT_EQ(line["bytes"], content.size());
        reported = true;
      }
    }
    EXPECT_TRUE(reported);
  }
  EXPECT_FALSE(fs::exists(work() / "out" / "nothere.mp4"));

  const json& summary = lines.back()["summary"];
  EXPECT_EQ(summary["shard"], "0/1");
  EXPECT_EQ(summary["entries"], 6);
  EXPECT_EQ(summary["done"], 4);
  EXPECT_EQ(summary["skipped"], 0);
  EXPECT_EQ(summary["failed"], 0);
  EXPECT_EQ(summary["missing"], 2);
  EXPECT_EQ(summary["duplicates"], 0);
  EXPECT_EQ(summary["bytes"], total_bytes);
  EXPECT_EQ(summary["jobs"], 3);

  // Without the missing entries the same run succeeds, and everything
  // already packaged is skipped.
  write_manifest({"a/clip.mp4", "b/clip.mp4", "b/deep/empty.bin", "top.bin"});
  EXPECT_EQ(run_batch().status, 0);
}

TEST_F(BatchTest, UpToDateOutputsAreSkippedWithoutKeyRequestOrWrite) {
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    // Alternates between two folders: d0/f0, d1/f1, d0/f2 and so on. Sizes run from 0 to 25000
    // bytes in steps of 5000, so an empty file is among those that must be recognised as up to
    // date.
    names.push_back("d" + std::to_string(i % 2) + "/f" + std::to_string(i));
    add_input(names.back(), pattern_bytes(static_cast<std::size_t>(i) * 5000, static_cast<std::uint32_t>(i)));
  }
  write_manifest(names);
  ASSERT_EQ(run_batch({"--jobs", "2"}).status, 0);
  const auto first = report();
  ASSERT_EQ(requests(), names.size());
  std::vector<fs::file_time_type> times;
  // Taken between the two runs. Equal bytes would not reveal an output that was packaged again
  // with the same result; a changed modification time does.
  for (const auto& name : names) times.push_back(fs::last_write_time(work() / "out" / name));

  const Outcome again = run_batch({"--jobs", "2"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(requests(), names.size()) << "an up-to-date entry asked for its key";
  const auto second = report();
  ASSERT_EQ(second.size(), names.size() + 1);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(second[i]["status"], "skipped");
    EXPECT_EQ(second[i]["identifier"], first[i]["identifier"]);
    // A skipped entry still reports its size and identifier, although no key was asked for and
    // nothing was written.
    EXPECT_EQ(second[i]["bytes"], first[i]["bytes"]);
    EXPECT_EQ(fs::last_write_time(work() / "out" / names[i]), times[i]) << "rewritten";
  }
  EXPECT_EQ(second.back()["summary"]["skipped"], names.size());
}

// An output that is not exactly the protected form of its input under this
// application is packaged again; only the intact one is skipped.
TEST_F(BatchTest, DamagedOrForeignOutputsAreNotTakenForUpToDate) {
  const auto content = pattern_bytes(30000, 9);
  const auto other_content = pattern_bytes(30000, 10);
  // All inputs of this test have the same content, so one reference output and one identifier
  // serve for every entry. The other content has the same length, 30000 bytes, so its output
  // cannot be told apart by size.
  const auto [good, id_text] = reference(content);
  const auto foreign = reference(content, "app-2").first;
  const auto other = reference(other_content).first;

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
  };
  // Turns a change to a byte vector into a change to a file: read it all, alter it, write it back.
  // The returned function is called long after rewrite has returned, so it must hold `change` by
  // value; a reference would dangle.
  const auto rewrite = [](std::function<void(std::vector<std::uint8_t>&)> change) {
    return [change](const fs::path& p) {
      auto bytes = read_file(p);
      change(bytes);
      write_file(p, bytes);
    };
  };
  // The first four cases change the size. The flipped bytes keep the size and damage one header
  // field each: the box type at offset 4, the version at 11, the identifier at 40. The next two
  // are well-formed outputs of the right size that belong to another application or another
  // content, so a check of size and header shape alone would accept them. The zeros have nothing
  // right but the size.
  const std::vector<Case> cases{
      {"cut short", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 1); }},
      {"one byte longer", rewrite([](auto& b) { b.push_back(0); })},
      {"header only", [](const fs::path& p) { fs::resize_file(p, drm::kHeaderSize); }},
      {"empty", [](const fs::path& p) { fs::resize_file(p, 0); }},
      {"identifier byte flipped", rewrite([](auto& b) { b[40] ^= 0x01; })},
      {"box type damaged", rewrite([](auto& b) { b[4] = 'Z'; })},
      {"version 2", rewrite([](auto& b) { b[11] = 2; })},
      {"another application's output", [&](const fs::path& p) { write_file(p, foreign); }},
      {"another content's output", [&](const fs::path& p) { write_file(p, other); }},
      {"zeros of the right size", [&](const fs::path& p) {
         write_file(p, std::vector<std::uint8_t>(good.size(), 0));
       }},
  };
  // The undamaged entry comes first, so case i belongs to names[i + 1] and to report line i + 1 in
  // the loops below.
  std::vector<std::string> names{"intact"};
  add_input("intact", content);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    names.push_back("c" + std::to_string(i));
    add_input(names.back(), content);
  }
  write_manifest(names);
  ASSERT_EQ(run_batch().status, 0);
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i].damage(work() / "out" / names[i + 1]);
  // The first run has already made eleven requests, one per entry. The difference taken at the end
  // therefore covers the second run alone and must be ten, one for each damaged output.
  const std::size_t before = requests();

  ASSERT_EQ(run_batch({"--jobs", "4"}).status, 0);
  const auto lines = report();
  EXPECT_EQ(lines[0]["status"], "skipped");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(lines[i + 1]["status"], "done");
    EXPECT_EQ(lines[i + 1]["identifier"], id_text);
    EXPECT_EQ(read_file(work() / "out" / names[i + 1]), good);
  }
  EXPECT_EQ(requests() - before, cases.size());
}

TEST_F(BatchTest, EntriesNeverReachOutsideTheRootOrTheOutput) {
  // Lies beside src, where "../outside.bin" would lead from the root. It really exists, so the
  // entries that point to it are refused for leaving the root and not for a missing file.
  write_file(work() / "outside.bin", std::string("keep me"));
  add_input("linked/x.bin", pattern_bytes(100));
  add_input("fine.bin", pattern_bytes(100));
  fs::create_directories(work() / "out");
  fs::create_directories(dir_ / "elsewhere");
  // A link planted in the output tree must not carry an output out of it.
  fs::create_directory_symlink(dir_ / "elsewhere", work() / "out" / "linked");
  // An absolute path, a path that climbs at once, one that climbs only after a step down
  // (fine.bin/.. is the root, the next .. leaves it), and one that names nothing. The fifth is a
  // proper input whose output folder is the planted link. The sixth shows that the refusals do not
  // stop the run.
  write_manifest({"/etc/hostname", "../outside.bin", "fine.bin/../../outside.bin", ".",
                  "linked/x.bin", "fine.bin"});

  const Outcome outcome = run_batch();
  EXPECT_EQ(outcome.status, 1);
  const auto lines = report();
  ASSERT_EQ(lines.size(), 7u);
  const std::vector<std::string> errors{
      std::string(zorv::batch::kEscapingEntryText), std::string(zorv::batch::kEscapingEntryText),
      std::string(zorv::batch::kEscapingEntryText), std::string(zorv::batch::kEmptyEntryText),
      std::string(zorv::batch::kLinkedOutputText)};
  for (std::size_t i = 0; i < errors.size(); ++i) {
    SCOPED_TRACE(lines[i].dump());
    EXPECT_EQ(lines[i]["status"], "failed");
    EXPECT_EQ(lines[i]["error"], errors[i]);
  }
  EXPECT_EQ(lines[5]["status"], "done");
  // The request belongs to fine.bin. The entry behind the link is refused before its key is asked
  // for, although its input is readable.
  EXPECT_EQ(requests(), 1u);
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  const auto kept = read_file(work() / "outside.bin");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep me");
  std::vector<fs::path> written;
  // The iterator does not descend into links to folders, and is_directory() follows the link, so
  // "linked" itself is not listed as a written file. That nothing went through it is checked
  // separately, by the emptiness of the folder it points to.
  for (const auto& item : fs::recursive_directory_iterator(work() / "out")) {
    if (!item.is_directory()) written.push_back(fs::relative(item.path(), work() / "out"));
  }
  EXPECT_EQ(written, std::vector<fs::path>{"fine.bin"});
}

// A folder swapped for a link while an entry is under way (here: once its
// input is open), where the link leads to a copy of the tree's layout: one
// below --out makes the entry fail with the stale output kept, a parent of
// --out changes nothing (the run holds --out itself from its start). Either
// way nothing is written where the link points.
TEST_F(BatchTest, FolderSwappedForALinkMidEntryCannotRedirectTheOutput) {
  struct Case {
    std::string name;
    fs::path swapped;      // below work/, renamed to "parked" and replaced by a link
    fs::path layout;       // made under "elsewhere", where the link points
    std::string error;     // empty: done
    fs::path output;       // below "parked": where the entry's output is then
  };
  const std::vector<Case> cases{
      {"a folder below --out", "p/out/a", ".", std::string(zorv::batch::kLinkedOutputText), "x.bin"},
      {"a parent of --out", "p", "out/a", "", "out/a/x.bin"},
  };
  const auto [good, id_text] = reference(pattern_bytes(300));
  add_input("a/x.bin", pattern_bytes(300));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* gone : {"parked", "elsewhere"}) fs::remove_all(dir_ / gone);
    fs::remove_all(work() / "p");
    fs::create_directories(work() / "p" / "out" / "a");
    write_file(work() / "p" / "out" / "a" / "x.bin", std::string("stale"));
    fs::create_directories(dir_ / "elsewhere" / c.layout);
    const std::size_t before = requests();

    auto out = zorv::batch::open_tree(work() / "p" / "out");
    ASSERT_TRUE(out);
    const drm::Packager packager(kAppId, kApiKey, "local", service_.settings());
    drm::Workspace workspace(4096, service_.settings());
    const auto result = zorv::batch::process_entry(packager, workspace, work() / "src", *out,
                                                   "a/x.bin", [&] {
      fs::rename(work() / c.swapped, dir_ / "parked");
      fs::create_directory_symlink(dir_ / "elsewhere", work() / c.swapped);
    });
    std::vector<fs::path> redirected;
    for (const auto& item : fs::recursive_directory_iterator(dir_ / "elsewhere")) {
      if (!item.is_directory()) redirected.push_back(item.path());
    }
    EXPECT_EQ(redirected, std::vector<fs::path>{});
    const auto kept = read_file(dir_ / "parked" / c.output);
    if (c.error.empty()) {
      EXPECT_EQ(result.status, zorv::batch::Status::Done) << result.error;
      EXPECT_EQ(kept, good);
      EXPECT_EQ(requests(), before + 1);
    } else {
      EXPECT_EQ(result.status, zorv::batch::Status::Failed);
      EXPECT_EQ(result.error, c.error);
      EXPECT_EQ(std::string(kept.begin(), kept.end()), "stale");
      EXPECT_EQ(requests(), before);
    }
  }
}

// A worker keeps the folder of its last entry for the record check of the
// next one; an entry that writes opens its folder again, so a folder
// swapped for a link since it was kept fails that entry too.
TEST_F(BatchTest, AFolderKeptForTheRecordCheckIsOpenedAgainToWrite) {
  add_input("a/x.bin", pattern_bytes(300, 1));
  add_input("a/y.bin", pattern_bytes(300, 2));
  write_manifest({"a/x.bin"});
  ASSERT_EQ(run_batch().status, 0);
  fs::create_directories(dir_ / "elsewhere");
  const std::size_t before = requests();

  auto out = zorv::batch::open_tree(work() / "out");
  ASSERT_TRUE(out);
  const drm::Packager packager(kAppId, kApiKey, "local", service_.settings());
  drm::Workspace workspace(4096, service_.settings());
  zorv::batch::FolderCache folders;
  const auto entry = [&](const std::string& name) {
    return zorv::batch::process_entry(packager, workspace, work() / "src", *out, name, {}, false,
                                      {}, &folders);
  };
  EXPECT_EQ(entry("a/x.bin").status, zorv::batch::Status::Skipped);  // "a" kept
  fs::rename(work() / "out" / "a", dir_ / "parked");
  fs::create_directory_symlink(dir_ / "elsewhere", work() / "out" / "a");
  const auto written = entry("a/y.bin");
  EXPECT_EQ(written.status, zorv::batch::Status::Failed);
  EXPECT_EQ(written.error, zorv::batch::kLinkedOutputText);
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir_ / "parked" / "y.bin"));
  EXPECT_EQ(requests(), before);
}

// --out is zorv-batch's own tree: an existing output there is replaced by a
// new file, never written in place, and what cannot be replaced fails at
// once while the run goes on.
TEST_F(BatchTest, OutputsOfOtherKindsAreReplacedOrRefusedNeverWrittenInPlace) {
  // One kind of thing that may already stand where an output belongs. The plant function is called
  // with the full path of the output, and `error` is the text without the part that names the
  // output.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;  // makes out/<name>
    std::string error;                           // empty: done
  };
  const fs::path outside = work() / "outside.bin";
  const std::vector<Case> cases{
      {"hard-link.bin", [&](const fs::path& at) { fs::create_hard_link(outside, at); }, ""},
      {"fifo.bin", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       drm::kNotRegularFileText},
      {"folder.bin", [](const fs::path& at) { fs::create_directory(at); },
       drm::kNotRegularFileText},
      {"link.bin", [&](const fs::path& at) { fs::create_symlink(outside, at); },
       std::string(zorv::batch::kLinkedOutputText)},
  };
  // Has to exist before the loop plants anything, since a hard link can only be made to an
  // existing file. The same file is the target of both the hard link and the symbolic link, so one
  // comparison at the end covers both ways of writing through.
  write_file(outside, std::string("keep me"));
  fs::create_directories(work() / "out");
  std::vector<std::string> names;
  for (const auto& c : cases) {
    add_input(c.name, pattern_bytes(200));
    c.plant(work() / "out" / c.name);
    names.push_back(c.name);
  }
  add_input("last.bin", pattern_bytes(200));
  names.push_back("last.bin");
  write_manifest(names);

  // With one job the entries are taken strictly in order, so last.bin starts after the refused
  // ones and its success shows that the run went on. The FIFO has no writer: an open that waited
  // for one would hang the test here.
  const Outcome outcome = run_batch({"--jobs", "1"});
  EXPECT_EQ(outcome.status, 1);
  const auto lines = report();
  ASSERT_EQ(lines.size(), cases.size() + 2);
  const auto [good, id_text] = reference(pattern_bytes(200));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].error.empty()) {
      EXPECT_EQ(lines[i]["status"], "done");
      EXPECT_EQ(read_file(work() / "out" / cases[i].name), good);
    } else {
      EXPECT_EQ(lines[i]["status"], "failed");
      // The output side is at fault, and the report says which output.
      EXPECT_EQ(lines[i]["error"], "output \"out/" + cases[i].name + "\": " + cases[i].error);
    }
  }
  EXPECT_EQ(lines[cases.size()]["status"], "done");
  const auto kept = read_file(outside);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep me");
}

// A report path that would overwrite what the run reads or writes is refused
// before any work; an accepted one replaces the previous report only whole.
TEST_F(BatchTest, ReportsThatWouldOverwriteTheRunAreRefusedAndOthersReplacedWhole) {
  add_input("a.bin", pattern_bytes(10));
  write_manifest({"a.bin"});
  fs::create_directories(work() / "out" / "sub");
  write_file(work() / "out" / "sub" / "old.jsonl", std::string("old"));
  fs::create_symlink(work() / "list", work() / "to-list");
  // The first four are the manifest itself: plainly, with "./", by way of another folder, and
  // through a link. The others lie inside the root or the output tree, as existing or new files,
  // or are those folders themselves.
  const std::vector<std::string> refused{"list", "./list", "src/../list", "to-list",
                                         "src/a.bin", "src/new.jsonl", "out/r.jsonl",
                                         "out/sub/old.jsonl", "out", "src"};
  for (const auto& name : refused) {
    SCOPED_TRACE(name);
    const Outcome outcome =
        run({"run", "list", "--root", "src", "--out", "out", "--report", name});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("refusing the report"), std::string::npos) << outcome.err;
  }
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(read_file(work() / "list"), std::vector<std::uint8_t>({'a', '.', 'b', 'i', 'n', '\n'}));
  EXPECT_EQ(read_file(work() / "src" / "a.bin"), pattern_bytes(10));
  EXPECT_FALSE(fs::exists(work() / "src" / "new.jsonl"));
  EXPECT_FALSE(fs::exists(work() / "out" / "a.bin")) << "work done before the refusal";

  // The previous report is replaced only once the run is over, as every
  // output of the tools is: whole, keeping its second name, and with no
  // temporary file left beside it.
  write_file(work() / "report.jsonl", std::string("previous"));
  // Made before the run, so that the checks below can tell whether both names still belong to one
  // file: equal contents and a link count of 2.
  fs::create_hard_link(work() / "report.jsonl", work() / "previous.jsonl");
  EXPECT_EQ(run_batch().status, 0);
  EXPECT_EQ(report().size(), 2u);
  EXPECT_EQ(read_file(work() / "previous.jsonl"), read_file(work() / "report.jsonl"));
  EXPECT_EQ(fs::hard_link_count(work() / "report.jsonl"), 2u);
  std::size_t files = 0;
  for (const auto& item : fs::directory_iterator(work())) {
    // is_regular_file() follows links, so without the second test the link to-list would be
    // counted too. A temporary report left behind would make the count four.
    files += item.is_regular_file() && !item.is_symlink();
  }
  EXPECT_EQ(files, 3u);  // list, report.jsonl, previous.jsonl
}

// Manifests and reports are read a record at a time from regular files (or
// standard input): no device is read, no record grows past 64 KiB.
TEST_F(BatchTest, ManifestsAndReportsAreRegularFilesWithBoundedRecords) {
  // One byte over the limit: 65537 bytes before the line end.
  write_file(work() / "long", std::string(64 * 1024 + 1, 'x') + "\n");
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    std::string error;
  };
  // The last case sends 70000 bytes without any separator, so the limit must take effect while the
  // record is still being gathered and not once its end is found. /dev/zero would never end at
  // all, and the test would not return if it were read.
  const std::vector<Case> cases{
      {{"run", "/dev/zero", "--out", "o"}, "", "\"/dev/zero\": not a regular file"},
      {{"merge", "/dev/zero"}, "", "\"/dev/zero\": not a regular file"},
      {{"run", ".", "--out", "o"}, "", "\".\": not a regular file"},
      {{"run", "long", "--out", "o"}, "", "\"long\": a record is longer than 65536 bytes"},
      {{"merge", "long"}, "", "a record is longer than 65536 bytes"},
      {{"run", "-", "--out", "o"}, std::string(70000, 'y'),
       "standard input: a record is longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome outcome = run(c.args, c.stdin_text);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find(c.error), std::string::npos) << outcome.err;
  }
  // The manifest is read before the output folder is made, so a refused manifest leaves no empty
  // folder behind.
  EXPECT_FALSE(fs::exists(work() / "o"));
  EXPECT_EQ(requests(), 0u);
  // Exactly 64 KiB is still a record (naming no file that can exist).
  write_file(work() / "list", std::string(64 * 1024, 'z') + "\n");
  // There is no --report, so the report is on standard output and can be parsed from there. A name
  // of 65536 bytes is longer than file systems allow, and the entry still ends as "missing"
  // without stopping the run.
  const Outcome fits = run({"run", "list", "--out", "o"});
  const auto lines = parse_lines(fits.out);
  ASSERT_EQ(lines.size(), 2u) << fits.err;
  EXPECT_EQ(lines[0]["status"], "missing");
}

// The texts are zorv-pkg's; a re-run redoes exactly what failed.
TEST_F(BatchTest, FailedEntriesCarryThePackagerTextAndAreRedoneLater) {
  add_input("a.bin", pattern_bytes(5000, 1));
  add_input("b.bin", pattern_bytes(5000, 2));
  write_manifest({"a.bin", "b.bin"});
  write_profile("wrong key");
  // Without --keep-going the first 401 would stop the batch, and the second entry could come out
  // as cancelled instead of failed.
  const Outcome failed = run_batch({"--keep-going"});
  EXPECT_EQ(failed.status, 1);
  auto lines = report();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(lines[i]["status"], "failed");
    EXPECT_EQ(lines[i]["error"], "Unauthorized: bad key");
    // The size is reported although packaging failed: a refused request comes after the input has
    // been read.
    EXPECT_EQ(lines[i]["bytes"], 5000);
  }
  EXPECT_EQ(lines[2]["summary"]["failed"], 2);

  write_profile(kApiKey);
  const Outcome fixed = run_batch();
  EXPECT_EQ(fixed.status, 0) << fixed.err;
  lines = report();
  EXPECT_EQ(lines[0]["status"], "done");
  EXPECT_EQ(lines[1]["status"], "done");
  EXPECT_EQ(read_file(work() / "out" / "a.bin"), reference(pattern_bytes(5000, 1)).first);
}

TEST_F(BatchTest, ManyJobsGiveExactlyWhatOneJobGives) {
  std::vector<std::string> names;
  // Forty files over six folders, n0 to n2 with m0 and m1 in each, so that workers meet in the
  // same folders. Sizes go from 0 to 39 * 977 = 38103 bytes, which makes the entries take
  // different times.
  for (int i = 0; i < 40; ++i) {
    names.push_back("n" + std::to_string(i % 3) + "/m" + std::to_string(i % 2) + "/f" +
                    std::to_string(i) + ".bin");
    add_input(names.back(), pattern_bytes(static_cast<std::size_t>(i * 977 % 70000),
                                          static_cast<std::uint32_t>(i)));
  }
  names.push_back("missing.bin");
  write_manifest(names);
  // Slow replies keep several entries in flight and let them finish out of
  // order.
  service_.set_delay(std::chrono::milliseconds(5));

  EXPECT_EQ(run({"run", "list", "--root", "src", "--out", "one", "--jobs", "1", "--report", "one.jsonl"}).status, 1);
  EXPECT_EQ(run({"run", "list", "--root", "src", "--out", "eight", "--jobs", "8", "--report", "eight.jsonl"}).status, 1);
  // Two separate output folders mean that the second run finds nothing up to date: 40 requests
  // each, 80 in all, and none for the missing file.
  EXPECT_EQ(requests(), 2 * (names.size() - 1));

  auto one = report("one.jsonl");
  auto eight = report("eight.jsonl");
  ASSERT_EQ(one.size(), eight.size());
  for (auto* lines : {&one, &eight}) {
    for (auto& line : *lines) {
      // Times differ from run to run and the job count differs by design; the rest must be equal,
      // the order of the lines included. On the summary line this first erase does nothing, since
      // its "seconds" lies one level deeper, and erasing an absent key is harmless.
      line.erase("seconds");
      if (line.contains("summary")) {
        line["summary"].erase("seconds");
        line["summary"].erase("jobs");
      }
    }
  }
  EXPECT_EQ(one, eight);
  for (const auto& name : names) {
    if (name == "missing.bin") continue;
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(work() / "one" / name), read_file(work() / "eight" / name));
  }
}

TEST_F(BatchTest, MergeSumsShardsAndListsWhatToRunAgain) {
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.push_back("s/f" + std::to_string(i));
    add_input(names.back(), pattern_bytes(100 + static_cast<std::size_t>(i)));
  }
  const std::string odd = "gone\xff.bin";  // not UTF-8, and missing
  names.push_back(odd);
  names.push_back("gone.bin");
  write_manifest(names);
  std::vector<std::string> reports;
  for (int i = 0; i < 3; ++i) {
    reports.push_back("r" + std::to_string(i) + ".jsonl");
    // The exit status is not checked, because it depends on which shard the missing entries fall
    // into: that shard gives 1, a shard without any gives 0.
    run({"run", "list", "--root", "src", "--out", "out", "--shard", std::to_string(i) + "/3",
         "--report", reports.back()});
  }

  std::vector<std::string> merge_args{"merge"};
  merge_args.insert(merge_args.end(), reports.begin(), reports.end());
  const Outcome merged = run(merge_args);
  EXPECT_EQ(merged.status, 1);  // two entries missing
  EXPECT_EQ(merged.err, "");
  const json summary = json::parse(merged.out);
  EXPECT_EQ(summary["reports"], 3);
  EXPECT_EQ(summary["entries"], 14);
  EXPECT_EQ(summary["done"], 12);
  EXPECT_EQ(summary["missing"], 2);
  EXPECT_EQ(summary["failed"], 0);
  EXPECT_EQ(summary["incomplete"], json::array());
  // The list is capped at ten, the default, although fourteen entries were read.
  EXPECT_EQ(summary["slowest"].size(), 10u);

  // Kept as the last argument, because a later step overwrites exactly this element with a fourth
  // report, which takes the flag away again.
  merge_args.push_back("--failed");
  const Outcome failed = run(merge_args);
  EXPECT_EQ(failed.status, 1);
  // The manifest names the files exactly, bytes that are not UTF-8 too.
  std::set<std::string> retry;
  for (const auto& entry : zorv::batch::split_manifest(failed.out, '\n')) retry.insert(entry);
  EXPECT_EQ(retry, (std::set<std::string>{odd, "gone.bin"}));

  // Run again what was missing, now that it is there: the later report wins.
  write_file(work() / "retry", failed.out);
  add_input(odd, pattern_bytes(7));
  add_input("gone.bin", pattern_bytes(8));
  ASSERT_EQ(run({"run", "retry", "--root", "src", "--out", "out", "--report", "r3.jsonl"}).status, 0);
  // Replaces "--failed", so this merge reads the three shard reports and then the re-run's.
  merge_args.back() = "r3.jsonl";
  const Outcome after = run(merge_args);
  EXPECT_EQ(after.status, 0) << after.err;
  // Still 14 and not 16: the two outcomes of the re-run replace the earlier ones. For the name
  // that is not UTF-8 this works only if both reports lead back to the same exact bytes.
  EXPECT_EQ(json::parse(after.out)["done"], 14);

  // A report cut short (no summary) or holding garbage makes the merge fail.
  auto text = read_file(work() / "r0.jsonl");
  std::string cut(text.begin(), text.end());
  // Cuts from the start of the summary object to the end, and then a line that is not JSON is
  // added. The report so has both faults at once, and the complaint must mention the unreadable
  // line.
  cut.erase(cut.rfind("{\"summary\""));
  write_file(work() / "r0.jsonl", cut + "not json\n");
  const Outcome broken = run(merge_args);
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("incomplete report"), std::string::npos) << broken.err;
  EXPECT_NE(broken.err.find("not a JSON object"), std::string::npos) << broken.err;
}

// Totals past 64 bits are refused, not wrapped; --failed escapes control
// characters for a terminal and keeps the raw bytes for a pipe or file.
TEST_F(BatchTest, MergeRefusesOverflowingTotalsAndEscapesFailedEntriesOnATerminal) {
  // The largest value 64 bits can hold. It fits by itself; the single byte of entry "b" is what
  // takes the total over the limit. The empty summary object makes the report complete, so the
  // overflow is the one reason left for failing.
  const std::string big = "18446744073709551615";
  write_file(work() / "big.jsonl", "{\"path\":\"a\",\"status\":\"done\",\"bytes\":" + big +
                                       "}\n{\"path\":\"b\",\"status\":\"done\",\"bytes\":1}\n"
                                       "{\"summary\":{}}\n");
  const Outcome overflow = run({"merge", "big.jsonl"});
  EXPECT_EQ(overflow.status, 1);
  EXPECT_EQ(overflow.out, "");
  EXPECT_NE(overflow.err.find("too large"), std::string::npos) << overflow.err;

  write_file(work() / "odd.jsonl",
             std::string("{\"path\":\"a\\u001b[2Jb\",\"status\":\"failed\",\"error\":\"x\"}\n"
                         "{\"summary\":{}}\n"));
  zorv::Console terminal;
  terminal.stdout_is_terminal = true;
  EXPECT_EQ(run({"merge", "--failed", "odd.jsonl"}, "", terminal).out, "a\\u{1b}[2Jb\n");
  EXPECT_EQ(run({"merge", "--failed", "odd.jsonl"}).out, "a\x1b[2Jb\n");
}

// A report that cannot be read, or that holds a count or time no run
// writes, leaves the merge incomplete instead of counting as nothing.
TEST_F(BatchTest, MergeCountsUnreadableAndHostileReportsAsIncomplete) {
  const std::string good = "{\"path\":\"a\",\"status\":\"done\",\"bytes\":3,\"seconds\":0.5}\n"
                           "{\"summary\":{}}\n";
  write_file(work() / "good.jsonl", good);
  struct Case {
    std::string record;  // "" for no such report
    std::string problem;
  };
  const std::vector<Case> cases{
      {"", "cannot open \"bad.jsonl\": No such file or directory (os error 2)"},
      {"\"bytes\":-5", "\"bytes\" is not a byte count"},
      {"\"bytes\":18446744073709551616", "\"bytes\" is not a byte count"},
      {"\"bytes\":1.5", "\"bytes\" is not a byte count"},
      {"\"offset\":-1", "\"offset\" is not a byte count"},
      {"\"seconds\":-1e308", "\"seconds\" is not a time"},
      {"\"seconds\":1e308", "\"seconds\" is not a time"},  // finite, but not rounded
      {"\"seconds\":\"1\"", "\"seconds\" is not a time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    fs::remove(work() / "bad.jsonl");
    if (!c.record.empty()) {
      write_file(work() / "bad.jsonl", "{\"path\":\"b\",\"status\":\"done\"," + c.record +
                                           "}\n{\"summary\":{}}\n");
    }
    const Outcome merged = run({"merge", "good.jsonl", "bad.jsonl"});
    EXPECT_EQ(merged.status, 1);
    const json summary = json::parse(merged.out);
    EXPECT_EQ(summary["reports"], 2);
    const std::string where = c.record.empty() ? "bad.jsonl: " : "bad.jsonl: line 1: ";
    EXPECT_EQ(summary["incomplete"], json::array({where + c.problem}));
    EXPECT_EQ(summary["bytes"], 3);
    EXPECT_EQ(summary["seconds"], 0.5);
    // The reason is said (a report's own text escaped, as it comes from outside).
    EXPECT_NE(merged.err.find(c.record.empty() ? c.problem
                                               : "incomplete report \"bad.jsonl: line 1: \\\""),
              std::string::npos)
        << merged.err;
  }
}

// Every time merge prints is a number, without a sign at zero: a record
// whose seconds would make the total (rounded as printed) infinite marks
// its report incomplete and is not counted, and -0 is taken as 0.
TEST_F(BatchTest, MergePrintsEveryTimeAsANumber) {
  const auto report_of = [](const std::string& path, const std::string& seconds) {
    return "{\"path\":\"" + path + "\",\"status\":\"done\",\"seconds\":" + seconds +
           "}\n{\"summary\":{}}\n";
  };
  write_file(work() / "a.jsonl", report_of("a", "1.5e302"));  // alone it is fine
  write_file(work() / "zero.jsonl", report_of("z", "-0.0"));
  write_file(work() / "b.jsonl", report_of("b", "1.5e302"));
  const Outcome merged = run({"merge", "a.jsonl", "zero.jsonl", "b.jsonl"});
  EXPECT_EQ(merged.status, 1);
  const json summary = json::parse(merged.out);
  EXPECT_EQ(summary["incomplete"],
            json::array({"b.jsonl: line 1: \"seconds\" is too large to add up"}));
  EXPECT_EQ(summary["entries"], 2);
  EXPECT_EQ(summary["seconds"], 1.5e302);
  ASSERT_EQ(summary["slowest"].size(), 2u);
  EXPECT_EQ(summary["slowest"][1]["path"], "z");
  EXPECT_FALSE(std::signbit(summary["slowest"][1]["seconds"].get<double>()));
  EXPECT_EQ(merged.out.find("-0"), std::string::npos) << merged.out;
}

// Given the manifest and the shard count, the entries of a shard whose
// report is lost count, and are listed to run again; those of the shards
// that reported are not.
TEST_F(BatchTest, MergeWithTheManifestListsWhatALostShardHeld) {
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    names.push_back("d/f" + std::to_string(i));
    add_input(names.back(), pattern_bytes(50 + static_cast<std::size_t>(i)));
  }
  names.push_back("./d/f0");  // the same file again
  write_manifest(names);
  constexpr std::uint64_t kShards = 3;
  std::set<std::string> lost;
  for (const auto& name : names) {
    if (zorv::batch::shard_of(name, kShards) == 1 && name != "./d/f0") lost.insert(name);
  }
  ASSERT_FALSE(lost.empty());
  for (const std::string i : {"0", "2"}) {
    ASSERT_EQ(run({"run", "list", "--root", "src", "--out", "out", "--shard", i + "/3",
                   "--report", "r" + i + ".jsonl"})
                  .status,
              0);
  }
  // Shard 1 was cut short after its first entry.
  ASSERT_EQ(run({"run", "list", "--root", "src", "--out", "out", "--shard", "1/3", "--report",
                 "r1.jsonl"})
                .status,
            0);
  const auto lines = report("r1.jsonl");
  write_file(work() / "r1.jsonl", lines[0].dump() + "\n");
  const std::string first = lines[0]["path"];
  lost.erase(first);

  const std::vector<std::string> with_manifest{"merge", "r0.jsonl", "r1.jsonl", "r2.jsonl",
                                               "--manifest", "list", "--shards", "3"};
  const Outcome merged = run(with_manifest);
  EXPECT_EQ(merged.status, 1);
  const json summary = json::parse(merged.out);
  EXPECT_EQ(summary["entries"], 20);
  EXPECT_EQ(summary["cancelled"], lost.size());
  EXPECT_EQ(summary["done"], 20 - lost.size());
  auto failed_args = with_manifest;
  failed_args.push_back("--failed");
  std::set<std::string> retry;
  for (const auto& entry : zorv::batch::split_manifest(run(failed_args).out, '\n')) {
    retry.insert(entry);
  }
  EXPECT_EQ(retry, lost);
  // Without the manifest the lost entries are nowhere.
  EXPECT_EQ(json::parse(run({"merge", "r0.jsonl", "r1.jsonl", "r2.jsonl"}).out)["entries"],
            20 - lost.size());
  // Every shard reported: nothing is added.
  ASSERT_EQ(run({"run", "list", "--root", "src", "--out", "out", "--shard", "1/3", "--report",
                 "r1.jsonl"})
                .status,
            0);
  const Outcome whole = run(with_manifest);
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(json::parse(whole.out)["skipped"], lost.size() + 1);
  EXPECT_EQ(run({"merge", "r0.jsonl", "--manifest", "list"}).status, 2);
  // Every task lost: the whole manifest is to run again.
  const Outcome none = run({"merge", "--manifest", "list", "--shards", "3", "--failed"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(zorv::batch::split_manifest(none.out, '\n').size(), 20u);
}

// --key-service, or the setting when it is not given, names the service the
// requests (and the API key) go to, whatever the profile's environment.
TEST_F(BatchTest, KeyServiceAddressReplacesTheProfilesEnvironment) {
  add_input("a.bin", pattern_bytes(100));
  write_manifest({"a.bin"});
  const std::string base = *service_.settings().base_url;
  drm::ClientSettings nowhere = service_.settings();
  nowhere.base_url = "http://127.0.0.1:1/local";  // nothing listens there
  struct Env {
    explicit Env(const char* value) { setenv(zorv::batch::kKeyServiceVariable, value, 1); }
    ~Env() { unsetenv(zorv::batch::kKeyServiceVariable); }
  };
  const std::vector<std::string> args{"run", "list", "--root", "src", "--out", "out"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> all = args;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  EXPECT_EQ(run(args, "", {}, nowhere).status, 1);
  EXPECT_EQ(requests(), 0u);
  const Outcome given = run(with({"--key-service", base + "/"}), "", {}, nowhere);
  EXPECT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(requests(), 1u);
  fs::remove_all(work() / "out");
  {
    const Env env(base.c_str());
    EXPECT_EQ(run(args, "", {}, nowhere).status, 0);
    EXPECT_EQ(requests(), 2u);
    // The option wins over the setting.
    fs::remove_all(work() / "out");
    EXPECT_EQ(run(with({"--key-service", "http://127.0.0.1:1/local"}), "", {}, nowhere).status, 1);
    EXPECT_EQ(requests(), 2u);
  }
  const std::vector<std::pair<std::string, std::string>> refused{
      {"ftp://127.0.0.1/local", "it is not an http:// or https:// address"},
      {"http://user:secret@127.0.0.1/local", "it holds a user name, password or non-ASCII host"},
      {"http://127.0.0.1/local?a", "it has a query or fragment"},
  };
  for (const auto& [url, why] : refused) {
    SCOPED_TRACE(url);
    const Outcome outcome = run(with({"--key-service", url}));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(outcome.err.starts_with("zorv-batch: --key-service is refused: " + why + "\n"))
        << outcome.err;
    EXPECT_EQ(outcome.err.find("secret"), std::string::npos);
    const Env env(url.c_str());
    EXPECT_TRUE(run(args).err.starts_with("zorv-batch: ZORV_KEY_SERVICE is refused: " + why));
  }
  EXPECT_EQ(requests(), 2u);
}

TEST_F(BatchTest, ReadsStandardInputNulSeparatedAndReportsToStandardOutput) {
  add_input("with\nline end.bin", pattern_bytes(10));
  add_input("plain.bin", pattern_bytes(11));
  // The length is given because a string built from a plain literal would end at the first NUL. It
  // counts 17 bytes for the first name, 9 for the second and one NUL after each: 28.
  const std::string manifest("with\nline end.bin\0plain.bin\0", 28);
  const Outcome outcome = run({"run", "-", "--null", "--root", "src", "--out", "out"}, manifest);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const auto lines = parse_lines(outcome.out);
  ASSERT_EQ(lines.size(), 3u);
  // The line end inside the name is escaped in the JSON, so the report still has one object per
  // line and splitting it at line ends is right.
  EXPECT_EQ(lines[0]["path"], "with\nline end.bin");
  EXPECT_EQ(lines[0]["status"], "done");
  EXPECT_TRUE(fs::exists(work() / "out" / "with\nline end.bin"));
}

TEST_F(BatchTest, ShowsProgressOnlyOnATerminalAndErasesIt) {
  add_input("a.bin", pattern_bytes(10));
  write_manifest({"a.bin"});
  // The reply comes after the line's first drawing, so it shows while the
  // only entry is still in flight: its digest pass done, half its bytes.
  service_.set_delay(std::chrono::milliseconds(900));
  zorv::Console terminal;
  terminal.stderr_is_terminal = true;
  const Outcome shown = run({"run", "list", "--root", "src", "--out", "o1", "--report", "r"}, "",
                            terminal);
  EXPECT_EQ(shown.status, 0);
  const std::string line = "\r\x1b[K0/1 entries, 5 B of 10 B";
  EXPECT_TRUE(shown.err.starts_with(line)) << shown.err;
  // Erased before the closing summary, which is all that stays.
  const auto summary = shown.err.find("zorv-batch: 1 done");
  ASSERT_NE(summary, std::string::npos) << shown.err;
  EXPECT_TRUE(shown.err.substr(0, summary).ends_with("\r\x1b[K")) << "left on screen";
  EXPECT_EQ(shown.err.find('\n'), shown.err.size() - 1);

  // Never wider than the terminal: a wrapped line cannot be erased.
  terminal.columns = [] { return 12u; };
  const Outcome narrow = run({"run", "list", "--root", "src", "--out", "o4", "--report", "r"}, "",
                             terminal);
  EXPECT_TRUE(narrow.err.starts_with("\r\x1b[K0/1 entries\r")) << narrow.err;
  terminal.columns = nullptr;

  service_.set_delay(std::chrono::milliseconds(0));
  // The report on the same terminal would be torn by it; off a terminal
  // only the summary is written.
  terminal.stdout_is_terminal = true;
  EXPECT_TRUE(run({"run", "list", "--root", "src", "--out", "o2"}, "", terminal)
                  .err.starts_with("zorv-batch: 1 done"));
  EXPECT_TRUE(run({"run", "list", "--root", "src", "--out", "o3", "--report", "r"})
                  .err.starts_with("zorv-batch: 1 done"));
}

// Without --jobs, the processors available, within the range a given
// --jobs must be in: a machine with more processors than the stop-signal
// register has places gets as many workers as a given value may ask for.
TEST(BatchJobs, TheDefaultIsTheProcessorsWithinTheRangeOfAGivenValue) {
  const struct {
    unsigned processors;
    unsigned jobs;
  } rows[] = {{0, 1}, {1, 1}, {2, 2}, {zorv::batch::kMaxJobs, zorv::batch::kMaxJobs},
              {zorv::batch::kMaxJobs + 1, zorv::batch::kMaxJobs},
              {4096, zorv::batch::kMaxJobs}};
  for (const auto& row : rows) {
    EXPECT_EQ(zorv::batch::default_jobs(row.processors), row.jobs) << row.processors;
  }
}

TEST(BatchText, ProgressAndClosingLines) {
  using zorv::batch::closing_text;
  using zorv::batch::progress_text;
  zorv::batch::Counts counts;
  counts.done = 48;
  counts.failed = 1;
  counts.missing = 2;
  counts.bytes = 512ull << 20;
  EXPECT_EQ(closing_text(false, counts, 4.7), "48 done, 0 skipped, 1 failed, 2 missing in 4.7 s "
                                              "(512.0 MiB, 109 MiB/s)");
  counts.done = 0;
  counts.verified = 40;
  counts.mismatch = 3;
  counts.cancelled = 5;
  EXPECT_EQ(closing_text(true, counts, 2.0), "40 verified, 3 mismatch, 1 failed, 2 missing, "
                                             "5 cancelled in 2.0 s (512.0 MiB, 256 MiB/s)");
  EXPECT_EQ(progress_text(12, 48, 1ull << 30, 4ull << 30, 10.0),
            "12/48 entries, 1.0 GiB of 4.0 GiB, 102 MiB/s, 0:30 left");
  EXPECT_EQ(progress_text(0, 48, 0, std::nullopt, 0.6), "0/48 entries, 0 B");
  EXPECT_EQ(progress_text(3, 48, 3000, std::nullopt, 2.0), "3/48 entries, 2.9 KiB, 1.5 KiB/s");

  // Narrower than the whole line: the rate goes, then the bytes, then the
  // time left; the last column always stays free, so the line never wraps.
  const std::string full = "12/48 entries, 1.0 GiB of 4.0 GiB, 102 MiB/s, 0:30 left";
  const std::vector<std::pair<unsigned, std::string>> widths{
      {0, full},
      {static_cast<unsigned>(full.size()) + 1, full},
      {static_cast<unsigned>(full.size()), "12/48 entries, 1.0 GiB of 4.0 GiB, 0:30 left"},
      {40, "12/48 entries, 0:30 left"},
      {24, "12/48 entries"},
      {10, "12/48 ent"},
  };
  for (const auto& [columns, text] : widths) {
    SCOPED_TRACE(columns);
    EXPECT_EQ(zorv::batch::fitted_progress_text(12, 48, 1ull << 30, 4ull << 30, 10.0, columns),
              text);
  }
}

// The bytes of entries under way count as the workers report them, each
// worker's once (the most it told), and give way to the finished entry's
// size; the width is asked anew at every look, so a terminal narrowed
// meanwhile gets a line that fits.
TEST(BatchText, ProgressCountsBytesInFlightAndAsksTheWidthEachTime) {
  unsigned columns = 0;
  zorv::batch::BatchProgress progress(std::cerr, false, [&] { return columns; }, 3, {}, -1, 2);
  progress.reached(0, 700);
  progress.reached(1, 300);
  progress.reached(1, 200);  // a pass that starts over takes nothing back
  EXPECT_EQ(progress.bytes_done(), 1000u);
  EXPECT_TRUE(progress.text().starts_with("0/3 entries, 1000 B")) << progress.text();

  zorv::batch::EntryResult first;
  first.bytes = 1400;  // the input grew: its size as finished wins
  progress.finished(0, first);
  EXPECT_EQ(progress.bytes_done(), 1700u);
  progress.reached(0, 50);  // the worker's next entry starts from its own 0
  EXPECT_EQ(progress.bytes_done(), 1750u);
  zorv::batch::EntryResult second;
  second.bytes = 300;
  progress.finished(1, second);
  EXPECT_EQ(progress.entries_done(), 2u);
  EXPECT_EQ(progress.bytes_done(), 1750u);

  columns = 14;
  EXPECT_EQ(progress.text(), "2/3 entries");
}

// Entry lines are what the JSON library writes for them (parsed and
// written again they do not change), keys in their fixed order, also for
// texts that need escaping and paths that are not UTF-8.
TEST(BatchText, EntryLinesAreCanonicalJsonInTheirKeyOrder) {
  using zorv::batch::EntryResult;
  using zorv::batch::Status;
  const auto result = [](std::string path, Status status, std::string error = {}) {
    EntryResult r;
    r.path = std::move(path);
    r.status = status;
    r.error = std::move(error);
    return r;
  };
  struct Case {
    EntryResult entry;
    std::vector<std::string> keys;
  };
  std::vector<Case> cases;
  cases.push_back({result("d/a.bin", Status::Skipped),
                   {"path", "status", "identifier", "bytes", "seconds"}});
  cases.back().entry.identifier = "FkXrNjG8lMyyqLXuQKMcmxyj69fzmLp4ZottZWi8dpr1";
  cases.back().entry.bytes = 64;
  cases.back().entry.seconds = 4.1e-05;
  cases.push_back({result("b.bin", Status::Failed),
                   {"path", "status", "error", "bytes", "seconds"}});
  cases.push_back({result("c.bin", Status::Failed, "no key"),
                   {"path", "status", "error", "cause", "bytes", "seconds"}});
  cases.back().entry.cause = "connection refused";
  cases.back().entry.seconds = 3.0016345;
  cases.push_back({result("m.bin", Status::Mismatch, "differs"),
                   {"path", "status", "error", "offset", "bytes", "seconds"}});
  cases.back().entry.offset = 16384;
  cases.back().entry.bytes = ~std::uint64_t{0};
  cases.push_back({result("q\"uote\\d\n\t\x7f.bin", Status::Failed, "say \"\\\x01\""),
                   {"path", "status", "error", "bytes", "seconds"}});
  cases.push_back({result("caf\xc3\xa9.bin", Status::Done),
                   {"path", "status", "bytes", "seconds"}});
  cases.back().entry.seconds = 12.5;
  cases.push_back({result("bad\xff.bin", Status::Missing),
                   {"path", "path_b64", "status", "bytes", "seconds"}});
  for (const auto& c : cases) {
    const std::string line = zorv::batch::entry_line(c.entry);
    SCOPED_TRACE(line);
    const auto parsed = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(parsed.dump(), line);
    std::vector<std::string> keys;
    for (const auto& item : parsed.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, c.keys);
    if (!parsed.contains("path_b64")) {
      EXPECT_EQ(parsed["path"], c.entry.path);
    }
    EXPECT_EQ(parsed["status"], zorv::batch::status_name(c.entry.status));
    EXPECT_EQ(parsed["bytes"], c.entry.bytes);
    EXPECT_TRUE(parsed["seconds"].is_number_float());
    EXPECT_EQ(parsed["seconds"], std::round(c.entry.seconds * 1e6) / 1e6);
    if (parsed.contains("error")) {
      EXPECT_EQ(parsed["error"], c.entry.error);
    }
  }
}

// An output the run cannot write names itself, so the report says which
// side is at fault.
TEST_F(BatchTest, OutputFailuresNameTheOutput) {
  add_input("d/x.bin", pattern_bytes(100));
  add_input("y.bin", pattern_bytes(100));
  // Makes x.bin itself a folder, not just its parent, so the rename could not replace it as it
  // would a regular file.
  fs::create_directories(work() / "out" / "d" / "x.bin");  // a folder in the output's place
  write_file(work() / "out" / "file", std::string("plain file"));
  // In the input tree "file" is a folder, while in the output tree it is a plain file, so the
  // folder for z.bin can neither be opened nor created.
  add_input("file/z.bin", pattern_bytes(100));  // its folder is a file in the output tree
  write_manifest({"d/x.bin", "file/z.bin", "y.bin"});
  EXPECT_EQ(run_batch({"--keep-going"}).status, 1);
  const auto lines = report();
  EXPECT_EQ(lines[0]["status"], "failed");
  EXPECT_TRUE(lines[0]["error"].get<std::string>().starts_with("output \"out/d/x.bin\": "))
      << lines[0];
  EXPECT_EQ(lines[1]["status"], "failed");
  EXPECT_TRUE(lines[1]["error"].get<std::string>().starts_with("output \"out/file/z.bin\": "))
      << lines[1];
  EXPECT_EQ(lines[2]["status"], "done");
}

TEST_F(BatchTest, VerifyProvesEachOutputAgainstItsInput) {
  const std::vector<std::string> names{"good.bin", "flipped.bin", "short.bin", "long.bin",
                                       "gone.bin", "foreign.bin", "folder.bin", "empty.bin",
                                       "noinput.bin"};
  // Stops one short of the end, so noinput.bin is in the manifest but has no input. Input i has
  // 40000 + i * 100 bytes, except number 7, which is empty; the expected offsets below follow from
  // this: short.bin has 40200 bytes and long.bin 40300.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    add_input(names[i], pattern_bytes(i == 7 ? 0 : 40000 + i * 100, static_cast<std::uint32_t>(i)));
  }
  write_manifest(names);
  ASSERT_EQ(run_batch().status, 1);  // noinput.bin is missing
  std::vector<std::string> verify_args{"verify", "list", "--root", "src", "--out", "out",
                                       "--report", "verify.jsonl"};
  const Outcome clean = run(verify_args);
  EXPECT_EQ(clean.status, 1) << clean.err;
  EXPECT_TRUE(clean.err.starts_with("zorv-batch: 8 verified, 0 mismatch, 0 failed, 1 missing"))
      << clean.err;

  const fs::path out = work() / "out";
  // Reads an output, alters its bytes and writes it back, so the header stays intact unless the
  // given function touches it.
  const auto change = [](const fs::path& p, const std::function<void(std::vector<std::uint8_t>&)>& f) {
    auto bytes = read_file(p);
    f(bytes);
    write_file(p, bytes);
  };
  // Counted from the end of the header, so the damage must be reported at input offset 20000. The
  // header still names the right content, and only decrypting and comparing can find it.
  change(out / "flipped.bin", [](auto& b) { b[drm::kHeaderSize + 20000] ^= 0x40; });
  change(out / "short.bin", [](auto& b) { b.resize(b.size() - 10); });
  change(out / "long.bin", [](auto& b) { b.push_back(7); });
  fs::remove(out / "gone.bin");
  // A perfectly good output, but of another content. The header gives it away, so there is a
  // mismatch without an offset and no key request.
  write_file(out / "foreign.bin", reference(pattern_bytes(100)).first);
  fs::remove(out / "folder.bin");
  fs::create_directory(out / "folder.bin");
  const std::size_t before = requests();
  // Taken after the damage and before verify, so that any file verify adds, removes or rewrites
  // stands out afterwards.
  std::vector<std::pair<fs::path, fs::file_time_type>> listing;
  for (const auto& item : fs::recursive_directory_iterator(out)) {
    listing.emplace_back(item.path(), item.last_write_time());
  }

  const Outcome checked = run(verify_args);
  EXPECT_EQ(checked.status, 1);
  const auto lines = report("verify.jsonl");
  ASSERT_EQ(lines.size(), names.size() + 1);
  struct Expected {
    std::string status;
    std::optional<std::uint64_t> offset;
    std::string error_start;
  };
  // In the order of `names`. A difference in length is reported where the shorter side ends: 40200
  // - 10 = 40190 for the output cut short, and 40300, the input's full length, for the one with a
  // byte too many.
  const std::vector<Expected> expected{
      {"verified", {}, ""},
      {"mismatch", 20000, "the output does not decrypt"},
      {"mismatch", 40200 - 10, "the output does not decrypt"},
      {"mismatch", 40300, "the output does not decrypt"},
      {"missing", {}, "output \"out/gone.bin\""},
      {"mismatch", {}, "output \"out/foreign.bin\": its header names the content"},
      {"failed", {}, "output \"out/folder.bin\""},
      {"verified", {}, ""},
      {"missing", {}, "no input file"},
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(lines[i].dump());
    EXPECT_EQ(lines[i]["path"], names[i]);
    EXPECT_EQ(lines[i]["status"], expected[i].status);
    if (expected[i].offset) {
      EXPECT_EQ(lines[i]["offset"], *expected[i].offset);
    } else {
      EXPECT_FALSE(lines[i].contains("offset"));
    }
    // value() gives an empty text when there is no "error" field, and an empty error_start accepts
    // that.
    EXPECT_TRUE(lines[i].value("error", "").starts_with(expected[i].error_start));
  }
  EXPECT_EQ(lines.back()["summary"]["verified"], 2);
  EXPECT_EQ(lines.back()["summary"]["mismatch"], 4);
  // Keys only for outputs whose header names the input's identifier.
  EXPECT_EQ(requests() - before, 5u);
  std::size_t seen = 0;
  for (const auto& item : fs::recursive_directory_iterator(out)) {
    ++seen;
    EXPECT_NE(std::find(listing.begin(), listing.end(),
                        std::pair{item.path(), item.last_write_time()}),
              listing.end())
        << "written: " << item.path();
  }
  // The loop above finds new and changed files; comparing the counts finds deleted ones.
  EXPECT_EQ(seen, listing.size());

  // merge reads verify's report, and lists what to package again.
  const Outcome merged = run({"merge", "verify.jsonl", "--failed"});
  EXPECT_EQ(merged.status, 1);
  const auto retry = zorv::batch::split_manifest(merged.out, '\n');
  // Seven of the nine entries, all but the two that verified. Mismatches belong in the list as
  // much as missing and failed entries do.
  EXPECT_EQ(std::set<std::string>(retry.begin(), retry.end()),
            (std::set<std::string>{"flipped.bin", "short.bin", "long.bin", "gone.bin",
                                   "foreign.bin", "folder.bin", "noinput.bin"}));

  // A service that hands out another key: the outputs do not decrypt to
  // their inputs.
  drm::test::FakeKeyService liar{{.api_key = kApiKey,
                                  .app_id = kAppId,
                                  .content_key = std::vector<std::uint8_t>(16, 0x5a)}};
  write_manifest({"good.bin"}, "one");
  const Outcome lied = run({"verify", "one", "--root", "src", "--out", "out", "--report", "l.jsonl"},
                           "", {}, liar.settings());
  EXPECT_EQ(lied.status, 1);
  const auto lie = report("l.jsonl");
  EXPECT_EQ(lie[0]["status"], "mismatch");
  EXPECT_TRUE(lie[0].contains("offset"));
}

// A wrong API key or a service out of reach fails every entry alike: the
// batch stops instead, and --keep-going tries them all.
TEST_F(BatchTest, StopsEarlyWhenTheKeyServiceCannotServeAnyEntry) {
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.push_back("f" + std::to_string(i));
    add_input(names.back(), pattern_bytes(3000, static_cast<std::uint32_t>(i)));
  }
  write_manifest(names);
  ASSERT_EQ(run_batch().status, 0);  // for verify
  // A copy of the working settings in which just the address changes, so the unreachable cases
  // differ from the others in nothing else.
  drm::ClientSettings nowhere = service_.settings();
  nowhere.base_url = "http://127.0.0.1:1";  // nothing listens there

  struct Case {
    std::string name;
    std::string command;
    bool wrong_key;
    std::string reason;
    std::size_t max_failed;  // before the stop takes hold
  };
  // With two jobs, one more entry may already be under way when the stop is set. A single 401
  // stops the batch, so at most 1 + 1 = 2 entries fail; for an unreachable service it is
  // kUnreachableLimit + 1 = 6. Changing the limit or the job count changes these numbers.
  const std::vector<Case> cases{
      {"run, 401", "run", true, "the key service refused the API key (Unauthorized: bad key)", 2},
      {"verify, 401", "verify", true, "the key service refused the API key", 2},
      {"run, unreachable", "run", false, "the key service could not be reached for 5 entries", 6},
      {"verify, unreachable", "verify", false,
       "the key service could not be reached for 5 entries", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_profile(c.wrong_key ? "wrong key" : kApiKey);
    std::optional<drm::ClientSettings> client;
    if (!c.wrong_key) client = nowhere;
    for (const bool keep_going : {false, true}) {
      SCOPED_TRACE(keep_going ? "--keep-going" : "stop");
      fs::remove_all(work() / "fresh");
      // run packages into a fresh tree, so no entry is skipped.
      std::vector<std::string> args{c.command, "list", "--root", "src", "--out",
                                    c.command == "run" ? "fresh" : "out", "--jobs", "2",
                                    "--report", "r.jsonl"};
      if (keep_going) args.push_back("--keep-going");
      const Outcome outcome = run(args, "", {}, client);
      EXPECT_EQ(outcome.status, 1);
      const auto lines = report("r.jsonl");
      ASSERT_EQ(lines.size(), names.size() + 1);
      std::size_t failed = 0;
      std::size_t cancelled = 0;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (lines[i]["status"] == "failed") {
          ++failed;
          // Entries are handed out in manifest order and the cancelled ones are those never
          // started, so once a cancelled line appears no failed one may follow it.
          EXPECT_EQ(cancelled, 0u) << "a failure after a cancelled entry";
        } else {
          EXPECT_EQ(lines[i]["status"], "cancelled");
          EXPECT_TRUE(lines[i]["error"].get<std::string>().starts_with(c.reason)) << lines[i];
          ++cancelled;
        }
      }
      EXPECT_EQ(lines.back()["summary"]["cancelled"], cancelled);
      const auto stops = outcome.err.find("stopped early: " + c.reason);
      if (keep_going) {
        EXPECT_EQ(failed, names.size());
        EXPECT_EQ(stops, std::string::npos) << outcome.err;
      } else {
        EXPECT_LE(failed, c.max_failed);
        // The lower bound shows that the batch did not give up too soon: one refusal is enough,
        // but an unreachable service takes five entries. With at most six failures among twelve
        // entries, at least six are left to cancel.
        EXPECT_GE(failed, c.wrong_key ? 1u : 5u);
        EXPECT_NE(stops, std::string::npos) << outcome.err;
        // Searches on from just behind the first message, so a second worker that repeated it
        // would be noticed.
        EXPECT_EQ(outcome.err.find("stopped early", stops + 1), std::string::npos) << "twice";
        EXPECT_NE(outcome.err.find(std::to_string(cancelled) + " cancelled in "),
                  std::string::npos)
            << outcome.err;
      }
    }
  }
}

// Why the key service gave no reply goes into each failed entry's "cause"
// and into the line that says why the batch stopped; "error" stays the
// text zorv-pkg shows.
TEST_F(BatchTest, AnUnreachableServiceSaysWhyInTheReportAndTheStopLine) {
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    names.push_back("u" + std::to_string(i));
    add_input(names.back(), pattern_bytes(100, static_cast<std::uint32_t>(i)));
  }
  write_manifest(names);
  write_profile(kApiKey);
  drm::ClientSettings nowhere = service_.settings();
  nowhere.base_url = "http://127.0.0.1:1";  // nothing listens there
  const Outcome outcome = run({"run", "list", "--root", "src", "--out", "out", "--jobs", "1",
                               "--report", "r.jsonl"},
                              "", {}, nowhere);
  EXPECT_EQ(outcome.status, 1);
  const auto lines = report("r.jsonl");
  ASSERT_EQ(lines.size(), names.size() + 1);
  std::size_t failed = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (lines[i]["status"] != "failed") continue;
    ++failed;
    const std::string error = lines[i]["error"];
    EXPECT_TRUE(error.starts_with("error sending request for url (http://127.0.0.1:1/"))
        << lines[i];
    EXPECT_EQ(error.find("refused"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i]["cause"], "connection refused") << lines[i];
  }
  EXPECT_EQ(failed, 5u);
  EXPECT_NE(outcome.err.find("entries in a row (error sending request for url (http://127.0.0.1:1/"),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("): connection refused); 1 entries cancelled"), std::string::npos)
      << outcome.err;
  // The closing line says why too, also when too few entries failed for
  // the run to stop early.
  EXPECT_NE(outcome.err.find(
                "; the key service could not be reached for 5 entries (connection refused)\n"),
            std::string::npos)
      << outcome.err;
  write_manifest({names[0]});
  const Outcome one = run({"run", "list", "--root", "src", "--out", "out"}, "", {}, nowhere);
  EXPECT_EQ(one.status, 1);
  EXPECT_NE(one.err.find(
                "); the key service could not be reached for 1 entry (connection refused)\n"),
            std::string::npos)
      << one.err;

  // No configuration file: where it looked, and what to put there.
  fs::remove(dir_ / "home" / ".zorvconfig");
  const Outcome unconfigured = run({"run", "list", "--root", "src", "--out", "out"});
  EXPECT_EQ(unconfigured.status, 1);
  EXPECT_NE(unconfigured.err.find("zorv-batch: Cannot find .zorvconfig or zorvconfig (looked for '" +
                                  (fs::canonical(work()) / ".zorvconfig").string() + "', "),
            std::string::npos)
      << unconfigured.err;
  EXPECT_NE(unconfigured.err.find("); create one with a [default] section holding id, key and env\n"),
            std::string::npos)
      << unconfigured.err;
}

TEST_F(BatchTest, UsageErrorsExitWithTwoAndRunErrorsWithOne) {
  write_manifest({"a.bin"});
  const std::vector<std::vector<std::string>> usage{
      {},
      {"run", "list"},
      {"run", "--out", "o"},
      {"run", "list", "--out", "o", "--shard", "4/4"},
      {"run", "list", "--out", "o", "--shard", "one/4"},
      {"run", "list", "--out", "o", "--jobs", "0"},
      {"run", "list", "--out", ""},
      {"run", "list", "--out", "o", "--bogus"},
      {"merge"},
      {"bogus"},
  };
  for (const auto& args : usage) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err, "");
  }
  // Usage errors name the argument, with the program's name, the usage and
  // a pointer to the help.
  EXPECT_EQ(run({"run", "list", "--out", "o", "--bogus"}).err,
            "zorv-batch: unknown option '--bogus'\n"
            "Usage: zorv-batch run MANIFEST --out DIR [OPTIONS]\n"
            "       zorv-batch verify MANIFEST --out DIR [OPTIONS]\n"
            "       zorv-batch status MANIFEST --out DIR [OPTIONS]\n"
            "       zorv-batch merge [REPORT...] [--manifest FILE --shards N] [--failed] [--null]\n"
            "Try 'zorv-batch --help' for more information.\n");
  EXPECT_TRUE(run({"bogus"}).err.starts_with("zorv-batch: unexpected argument 'bogus'\n"));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> failures{
      {{"run", "nolist", "--out", "o"},
       "zorv-batch: cannot open \"nolist\": No such file or directory (os error 2)\n"},
      {{"run", "list", "--out", "o", "--root", "nowhere"},
       "zorv-batch: the root \"nowhere\" is not a directory\n"},
      {{"run", "list", "--out", "o", "-p", "nope"},
       "zorv-batch: Missing '[nope]' profile in '" + (dir_ / "home" / ".zorvconfig").string() + "'\n"},
      {{"merge", "noreport"},
       "zorv-batch: cannot open \"noreport\": No such file or directory (os error 2)\n"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, c.message);
  }
  EXPECT_EQ(requests(), 0u);
  EXPECT_TRUE(run({"--version"}).out.starts_with("zorv-batch ")) << "no version";
}

}  // namespace

namespace {

// Every path under `dir` (links not followed) with its modification time
// and inode: a run that writes nothing leaves it equal.
std::map<std::string, std::pair<fs::file_time_type, std::uint64_t>> listing(const fs::path& dir) {
  std::map<std::string, std::pair<fs::file_time_type, std::uint64_t>> items;
  if (!fs::exists(dir)) return items;
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(item.path().c_str(), &st);
    items[item.path().lexically_relative(dir).string()] = {
        fs::symlink_status(item.path()).type() == fs::file_type::symlink
            ? fs::file_time_type{}
            : item.last_write_time(),
        static_cast<std::uint64_t>(st.st_ino)};
  }
  return items;
}

// The statuses of the report's lines by path (orphans included), and its
// summary.
std::pair<std::map<std::string, std::string>, json> by_path(const std::vector<json>& lines) {
  std::map<std::string, std::string> statuses;
  json summary;
  for (const auto& line : lines) {
    if (line.contains("summary")) {
      summary = line["summary"];
    } else {
      statuses[line["path"].get<std::string>()] = line["status"].get<std::string>();
    }
  }
  return {statuses, summary};
}

}  // namespace

// status says what run would do, and what --out holds that no entry
// accounts for, without a key request and without writing anything; N
// shards together name every orphan once.
TEST_F(BatchTest, StatusTellsNewChangedUpToDateAndOrphansWithoutAskingOrWriting) {
  add_input("keep.bin", pattern_bytes(3000, 1));
  add_input("d/edit.bin", pattern_bytes(3000, 2));
  add_input("d/dropped.bin", pattern_bytes(100, 3));
  write_manifest({"keep.bin", "d/edit.bin", "d/dropped.bin"});
  const std::vector<std::string> status_args{"status", "list", "--root", "src", "--out", "out",
                                             "--report", "status.jsonl"};

  const Outcome fresh = run(status_args);
  EXPECT_EQ(fresh.status, 1);
  EXPECT_TRUE(fresh.err.starts_with("zorv-batch: 0 up-to-date, 0 changed, 3 new, 0 failed, 0 "
                                    "missing in "))
      << fresh.err;
  EXPECT_FALSE(fs::exists(work() / "out")) << "status created --out";
  EXPECT_EQ(by_path(report("status.jsonl")).first,
            (std::map<std::string, std::string>{
                {"keep.bin", "new"}, {"d/edit.bin", "new"}, {"d/dropped.bin", "new"}}));

  ASSERT_EQ(run_batch().status, 0);
  const Outcome finished = run(status_args);
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(by_path(report("status.jsonl")).second["up-to-date"], 3);

  // The same size, other content; an entry dropped from the manifest, a
  // temporary file left by a lost writer, a link and a new entry.
  add_input("d/edit.bin", pattern_bytes(3000, 9));
  add_input("new.bin", pattern_bytes(10, 4));
  write_manifest({"keep.bin", "d/edit.bin", "new.bin"});
  write_file(work() / "out" / "d" / ".edit.bin.0123456789ab.tmp", std::string("partial"));
  write_file(dir_ / "elsewhere.bin", std::string("not ours"));
  fs::create_symlink(dir_ / "elsewhere.bin", work() / "out" / "link.bin");
  const auto before = listing(work() / "out");
  const std::size_t asked = requests();
  const std::map<std::string, std::string> expected{
      {"keep.bin", "up-to-date"},
      {"d/edit.bin", "changed"},
      {"new.bin", "new"},
      {"d/dropped.bin", "orphan"},
      {"d/.edit.bin.0123456789ab.tmp", "orphan"},
      {"link.bin", "orphan"}};
  for (const bool checksum : {false, true}) {
    SCOPED_TRACE(checksum ? "--checksum" : "quick check");
    auto args = status_args;
    if (checksum) args.push_back("--checksum");
    const Outcome changed = run(args);
    EXPECT_EQ(changed.status, 1);
    EXPECT_NE(changed.err.find("; 3 orphans"), std::string::npos) << changed.err;
    const auto [statuses, summary] = by_path(report("status.jsonl"));
    EXPECT_EQ(statuses, expected);
    EXPECT_EQ(summary["orphans"], 3);
    EXPECT_EQ(summary["new"], 1);
    EXPECT_EQ(summary["changed"], 1);
  }
  // Every orphan in exactly one of three shards.
  std::multiset<std::string> sharded;
  for (int shard = 0; shard < 3; ++shard) {
    auto args = status_args;
    args.insert(args.end(), {"--shard", std::to_string(shard) + "/3"});
    (void)run(args);
    for (const auto& [path, status] : by_path(report("status.jsonl")).first) {
      if (status == "orphan") sharded.insert(path);
    }
  }
  EXPECT_EQ(sharded, (std::multiset<std::string>{"d/dropped.bin", "d/.edit.bin.0123456789ab.tmp",
                                                 "link.bin"}));
  EXPECT_EQ(requests(), asked) << "status asked for a key";
  EXPECT_EQ(listing(work() / "out"), before) << "status wrote under --out";
}

// A re-run trusts the record kept with each output and does not open an
// input that did not change; a change that puts the modification time
// back still moves the change time and is packaged again.
TEST_F(BatchTest, QuickCheckSkipsUnchangedInputsUnreadAndCatchesAResetModificationTime) {
  add_input("a.bin", pattern_bytes(5000, 1));
  add_input("b.bin", pattern_bytes(5000, 2));
  write_manifest({"a.bin", "b.bin"});
  ASSERT_EQ(run_batch().status, 0);

  const drm::Packager packager(kAppId, kApiKey, "local", service_.settings());
  drm::Workspace workspace(4096, service_.settings());
  const auto out = zorv::batch::open_tree(work() / "out");
  ASSERT_TRUE(out);
  for (const bool checksum : {false, true}) {
    SCOPED_TRACE(checksum ? "--checksum" : "quick check");
    bool opened = false;
    const auto result = zorv::batch::process_entry(packager, workspace, work() / "src", *out,
                                                   "a.bin", [&] { opened = true; }, checksum);
    EXPECT_EQ(result.status, zorv::batch::Status::Skipped);
    EXPECT_EQ(result.bytes, 5000u);
    EXPECT_EQ(result.identifier, report()[0]["identifier"]);
    EXPECT_EQ(opened, checksum) << "the input was opened, or not hashed";
  }

  // Other bytes of the same size, the modification time put back.
  const fs::path b = work() / "src" / "b.bin";
  const auto mtime = fs::last_write_time(b);
  write_file(b, pattern_bytes(5000, 7));
  fs::last_write_time(b, mtime);
  const std::size_t asked = requests();
  const Outcome again = run_batch();
  EXPECT_EQ(again.status, 0) << again.err;
  const auto lines = report();
  EXPECT_EQ(lines[0]["status"], "skipped");
  EXPECT_EQ(lines[1]["status"], "done");
  EXPECT_EQ(read_file(work() / "out" / "b.bin"), reference(pattern_bytes(5000, 7)).first);
  EXPECT_EQ(requests(), asked + 1);

  const Outcome hashed = run_batch({"--checksum"});
  EXPECT_EQ(hashed.status, 0) << hashed.err;
  EXPECT_EQ(report().back()["summary"]["skipped"], 2);
}

// The record is read by name where the kernel allows (fstatat and
// getxattrat) and through a descriptor otherwise: both ways give the
// identifier for the output that matches, and nothing for a record of
// another input or application, a link, a FIFO (without waiting on it), a
// file with no record or no file.
TEST_F(BatchTest, RecordsReadByNameOrThroughADescriptorAgree) {
  add_input("a.bin", pattern_bytes(100));
  write_manifest({"a.bin"});
  ASSERT_EQ(run_batch().status, 0);
  const std::string id = report()[0]["identifier"];
  const fs::path out = work() / "out";
  fs::create_symlink(out / "a.bin", out / "link.bin");
  ASSERT_EQ(::mkfifo((out / "fifo.bin").c_str(), 0600), 0);
  fs::copy_file(out / "a.bin", out / "plain.bin");  // the bytes, no record
  const auto input = drm::stat_path(work() / "src" / "a.bin");
  ASSERT_TRUE(input);
  drm::FileStat touched = *input;
  touched.ctime_ns += 1;
  const int dir = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  for (const bool by_name : {true, false}) {
    SCOPED_TRACE(by_name ? "by name" : "through a descriptor");
    zorv::batch::read_records_by_name(by_name);
    EXPECT_EQ(zorv::batch::recorded_identifier(dir, "a.bin", *input, kAppId), id);
    EXPECT_EQ(zorv::batch::recorded_identifier(dir, "a.bin", *input, "app-2"), std::nullopt);
    EXPECT_EQ(zorv::batch::recorded_identifier(dir, "a.bin", touched, kAppId), std::nullopt);
    for (const char* name : {"link.bin", "fifo.bin", "plain.bin", "none.bin"}) {
      EXPECT_EQ(zorv::batch::recorded_identifier(dir, name, *input, kAppId), std::nullopt) << name;
    }
  }
  zorv::batch::read_records_by_name(true);
  ::close(dir);
}

// verify reaches each output as run writes it, through folder handles: a
// link at an output's place or on the way is not verified, even to a good
// protected file; and it fails on what --out holds beyond the manifest.
TEST_F(BatchTest, VerifyRefusesLinkedOutputsAndFailsOnOrphans) {
  add_input("a.bin", pattern_bytes(2000, 1));
  add_input("d/b.bin", pattern_bytes(2000, 2));
  add_input("c.bin", pattern_bytes(2000, 3));
  write_manifest({"a.bin", "d/b.bin", "c.bin"});
  ASSERT_EQ(run_batch().status, 0);
  const std::vector<std::string> verify_args{"verify", "list", "--root", "src", "--out", "out",
                                             "--report", "verify.jsonl", "--jobs", "2"};
  EXPECT_EQ(run(verify_args).status, 0);

  const fs::path out = work() / "out";
  fs::rename(out / "a.bin", dir_ / "good-a.bin");
  fs::create_symlink(dir_ / "good-a.bin", out / "a.bin");
  fs::rename(out / "d", dir_ / "good-d");
  fs::create_directory_symlink(dir_ / "good-d", out / "d");
  write_file(out / "stray.bin", std::string("x"));
  write_file(out / ".c.bin.abcdefghijkl.tmp", std::string("partial"));

  const Outcome linked = run(verify_args);
  EXPECT_EQ(linked.status, 1);
  const auto [statuses, summary] = by_path(report("verify.jsonl"));
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"a.bin", "failed"},
                                                          {"d/b.bin", "failed"},
                                                          {"c.bin", "verified"},
                                                          {"d", "orphan"},
                                                          {"stray.bin", "orphan"},
                                                          {".c.bin.abcdefghijkl.tmp", "orphan"}}));
  EXPECT_EQ(summary["orphans"], 3);  // the link "d" among them
  for (const auto& line : report("verify.jsonl")) {
    if (line.contains("status") && line["status"] == "failed") {
      EXPECT_NE(line["error"].get<std::string>().find(zorv::batch::kLinkedOutputText),
                std::string::npos)
          << line.dump();
    }
  }
}

// run --delete removes the shard's orphans and the folders they leave
// empty, after its entries, by name from --out down: a link goes, never
// what it points to. A dead writer's temporary file goes too, as a
// leftover (counted apart); a live writer's (its lock held) is no orphan
// and stays.
TEST_F(BatchTest, RunDeleteRemovesOrphansAndNothingOutsideTheOutput) {
  add_input("keep/a.bin", pattern_bytes(500, 1));
  write_manifest({"keep/a.bin"});
  const fs::path out = work() / "out";
  fs::create_directories(out / "old" / "deeper");
  fs::create_directories(out / "keep");
  write_file(out / "old" / "deeper" / "gone.bin", std::string("stale"));
  write_file(out / "keep" / "stale.bin", std::string("stale"));
  write_file(out / "keep" / ".a.bin.zzzzzzzzzzzz.tmp", std::string("partial"));
  const fs::path live = out / "keep" / ".b.bin.0123456789ab.tmp";
  write_file(live, std::string("in progress"));
  const int live_fd = ::open(live.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(live_fd, 0);
  ASSERT_EQ(::flock(live_fd, LOCK_EX), 0);
  fs::create_directories(dir_ / "outside");
  write_file(dir_ / "outside" / "precious.bin", std::string("mine"));
  fs::create_symlink(dir_ / "outside" / "precious.bin", out / "file-link");
  fs::create_directory_symlink(dir_ / "outside", out / "folder-link");

  const Outcome cleaned = run_batch({"--delete"});
  EXPECT_EQ(cleaned.status, 0) << cleaned.err;
  EXPECT_NE(cleaned.err.find("; 4 orphans deleted; 1 leftover temporary file removed"),
            std::string::npos)
      << cleaned.err;
  const auto [statuses, summary] = by_path(report());
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{
                          {"keep/a.bin", "done"},
                          {"keep/.a.bin.zzzzzzzzzzzz.tmp", "deleted"},
                          {"old/deeper/gone.bin", "deleted"},
                          {"keep/stale.bin", "deleted"},
                          {"file-link", "deleted"},
                          {"folder-link", "deleted"}}));
  EXPECT_EQ(summary["deleted"], 4);
  EXPECT_EQ(summary["leftovers_removed"], 1);
  std::vector<std::string> left;
  for (const auto& [path, _] : listing(out)) left.push_back(path);
  EXPECT_EQ(left, (std::vector<std::string>{"keep", "keep/.b.bin.0123456789ab.tmp", "keep/a.bin"}));
  EXPECT_EQ(read_file(dir_ / "outside" / "precious.bin").size(), 4u);
  EXPECT_EQ(run({"verify", "list", "--root", "src", "--out", "out"}).status, 0);
  // Once its writer is gone, the same file is an orphan.
  ::close(live_fd);
  EXPECT_EQ(run({"verify", "list", "--root", "src", "--out", "out"}).status, 1);
}

// An entry whose file name has the form of a temporary file's is an output
// like any other: no run takes it for a dead writer's leftover, and status
// and verify find it up to date and verified, no orphan. Its shard of two
// is not that of the output its name would stand for, so that the other
// shard's walk meets it too.
TEST_F(BatchTest, AnEntryNamedLikeATemporaryFileIsAnOrdinaryOutput) {
  std::string entry;
  for (int i = 0; entry.empty(); ++i) {
    const std::string stands_for = "d/clip" + std::to_string(i) + ".mp4";
    const std::string candidate = "d/.clip" + std::to_string(i) + ".mp4.0123456789ab.tmp";
    if (zorv::batch::shard_of(candidate, 2) != zorv::batch::shard_of(stands_for, 2)) {
      entry = candidate;
    }
  }
  add_input(entry, pattern_bytes(1000, 1));
  write_manifest({entry});
  const auto in_every_shard = [&](std::vector<std::string> args, const std::string& status) {
    for (const std::string shard : {"0/2", "1/2"}) {
      SCOPED_TRACE(args[0] + " --shard " + shard);
      auto sharded = args;
      sharded.insert(sharded.end(), {"--report", "shard.jsonl", "--shard", shard});
      const Outcome outcome = run(sharded);
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_EQ(outcome.err.find("leftover"), std::string::npos) << outcome.err;
      const auto [statuses, summary] = by_path(report("shard.jsonl"));
      if (zorv::batch::shard_of(entry, 2) == static_cast<std::uint64_t>(shard[0] - '0')) {
        EXPECT_EQ(statuses, (std::map<std::string, std::string>{{entry, status}}));
      } else {
        EXPECT_TRUE(statuses.empty()) << testing::PrintToString(statuses);
      }
      if (args[0] != "run") {
        EXPECT_EQ(summary["orphans"], 0);
      }
    }
  };
  const std::vector<std::string> where{"list", "--root", "src", "--out", "out"};
  const auto with = [&](const std::string& command) {
    std::vector<std::string> args{command};
    args.insert(args.end(), where.begin(), where.end());
    return args;
  };
  in_every_shard(with("run"), "done");
  in_every_shard(with("run"), "skipped");
  in_every_shard(with("status"), "up-to-date");
  in_every_shard(with("verify"), "verified");
  EXPECT_EQ(read_file(work() / "out" / entry), reference(pattern_bytes(1000, 1)).first);
}

// Mounted read-only (a verifier that may not write), --out still shows a
// dead writer's temporary file: status and verify fail listing it, and
// run --delete says why it cannot go; a run without --delete passes over
// what it cannot remove.
TEST_F(BatchTest, ALeftoverTemporaryFileOnAReadOnlyOutputIsStillAnOrphan) {
  if (::geteuid() != 0) GTEST_SKIP() << "a read-only bind mount needs root";
  add_input("a.bin", pattern_bytes(1000, 1));
  write_manifest({"a.bin"});
  ASSERT_EQ(run_batch().status, 0);
  const std::string leftover = ".a.bin.0123456789ab.tmp";
  write_file(work() / "out" / leftover, std::string("partial"));
  const fs::path ro = work() / "ro";
  fs::create_directory(ro);
  if (::mount((work() / "out").c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  }
  const struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{ro};
  ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);

  const struct {
    std::vector<std::string> args;
    int status;
    std::optional<std::string> error;  // the leftover's "error", when it is listed
  } cases[] = {
      {{"status"}, 1, ""},
      {{"verify"}, 1, ""},
      {{"run", "--delete"}, 1, drm::IoError::from_os(EROFS).text()},
      {{"run"}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args{c.args[0], "list", "--root", "src", "--out", "ro",
                                  "--report", "ro.jsonl"};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    std::optional<json> listed;
    for (const auto& line : report("ro.jsonl")) {
      if (line.contains("path") && line["path"] == leftover) listed = line;
    }
    ASSERT_EQ(listed.has_value(), c.error.has_value());
    if (!listed) continue;
    EXPECT_EQ((*listed)["status"], "orphan");
    EXPECT_EQ((*listed)["temporary"], true);
    EXPECT_EQ(listed->value("error", ""), *c.error);
  }
  EXPECT_TRUE(fs::exists(work() / "out" / leftover));
}
