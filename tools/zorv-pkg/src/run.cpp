#include "zorv/pkg/run.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "drm/file.hpp"
#include "drm/packager.hpp"
#include "zorv/output_file.hpp"
#include "zorv/package_file.hpp"
#include "zorv/paths.hpp"
#include "zorv/pkg/output_path.hpp"
#include "zorv/profile.hpp"
#include "zorv/runtime.hpp"
#include "zorv/utf8.hpp"

namespace zorv::pkg {
namespace fs = std::filesystem;

std::string RunError::text() const {
  if (const auto* message = std::get_if<std::string>(&value_)) return *message;
  return std::get<drm::IoError>(value_).text();
}

std::string RunError::debug() const {
  if (const auto* message = std::get_if<std::string>(&value_)) return drm::debug_quote(*message);
  return std::get<drm::IoError>(value_).debug();
}

namespace {

// The status of the existing regular file that `path` names, links
// followed; nothing for anything else. The one status also tells the loop
// which file the input is.
std::optional<drm::FileStat> regular_file_status(const fs::path& path) {
  auto st = drm::stat_path(path);
  if (!st || st->type != drm::FileType::Regular) return std::nullopt;
  return st;
}

// The outputs this run has written, so that a later input whose output
// path is the same does not replace an earlier, different input's output
// (as happens with one output directory and inputs that share a file name).
// An output is the same when its written path is, once normalised, or when
// it names the same existing file; an input is the same when it is the same
// file, which may be packaged again as often as it is named.
class WrittenOutputs {
 public:
  // The earlier input (as written) whose output `output` also is, if that
  // input is another file than the one whose status is `input`.
  std::optional<std::string> earlier_input(const std::string& output,
                                           const drm::FileStat& input) const {
    const auto input_id = identity(input);
    std::optional<std::size_t> earlier;
    if (const auto found = by_path_.find(normalised(output)); found != by_path_.end()) {
      earlier = found->second;
    } else if (const auto id = identity(drm::stat_path(path_from_utf8(output)))) {
      if (const auto same = by_file_.find(*id); same != by_file_.end()) earlier = same->second;
    }
    if (!earlier) return std::nullopt;
    const Entry& entry = entries_[*earlier];
    if (input_id && entry.input_id == input_id) return std::nullopt;
    return entry.input;
  }

  // Notes a packaged file: the statuses are those package_file took of the
  // input it read and the output it wrote.
  void record(const std::string& output, const PackagedFiles& files, std::string input_text) {
    entries_.push_back({std::move(input_text), identity(files.input)});
    const std::size_t index = entries_.size() - 1;
    by_path_[normalised(output)] = index;
    // Devices and the like are written in place and may take every output.
    if (files.output && files.output->type == drm::FileType::Regular) {
      by_file_[*identity(files.output)] = index;
    }
  }

 private:
  using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
  struct Entry {
    std::string input;
    std::optional<Identity> input_id;
  };

  static std::optional<Identity> identity(const std::optional<drm::FileStat>& st) {
    if (!st) return std::nullopt;
    return Identity{st->device, st->inode};
  }
  static std::string normalised(const std::string& path) {
    std::string text;
    for (const auto component : path_components(path)) {
      if (!text.empty() && text.back() != '/') text.push_back('/');
      text.append(component);
    }
    return text;
  }

  std::vector<Entry> entries_;
  std::map<std::string, std::size_t> by_path_;
  std::map<Identity, std::size_t> by_file_;
};

}  // namespace

std::expected<Counts, RunError> run(const Cli& cli, std::ostream& out, std::ostream& err,
                                    const Console& console, const drm::ClientSettings& settings) {
  auto profile = load_profile(cli.profile);
  if (!profile) return std::unexpected(RunError(std::move(profile.error())));

  // The packager takes copies; the profile stays until the run ends.
  const drm::Packager packager(profile->id, profile->key, profile->env, settings);
  Counts counts;
  WrittenOutputs written;

  if (cli.out_dir) {
    auto made = create_dir_all(path_from_utf8(*cli.out_dir));
    if (!made) return std::unexpected(RunError(std::move(made.error())));
  }

  // The batch position shown with the progress counts the files that can
  // be packaged, as the closing count does.
  ProgressLine::Position position{0, 0};
  if (console.shows_progress()) {
    for (const std::string& file : cli.files) {
      if (regular_file_status(path_from_utf8(file))) ++position.count;
    }
  }

  for (const std::string& file : cli.files) {
    const fs::path input = path_from_utf8(file);
    const auto input_status = regular_file_status(input);
    if (!input_status) continue;
    ++position.index;

    // The path stays on its own with no line end; flushing it now lets a
    // failure's text on standard error complete the line on a terminal.
    // Names come from outside: shown escaped, so none can forge a line.
    const std::string shown = escape_for_terminal(file);
    out << shown << std::flush;
    const std::string output_text = output_path(file, cli.out_dir);
    const fs::path output = path_from_utf8(output_text);

    std::expected<void, drm::IoError> packaged;
    PackagedFiles files;
    if (auto earlier = written.earlier_input(output_text, *input_status)) {
      packaged = std::unexpected(drm::IoError::other(output_taken_text(*earlier)));
    } else {
      std::optional<ProgressLine> line;
      drm::ProgressFn progress;
      std::function<void()> lock_waiting;
      if (console.shows_progress()) {
        // A file that appeared since the count still gets a sane "k/n".
        position.count = std::max(position.count, position.index);
        line.emplace(out, shown, console.columns ? console.columns() : 0u, position,
                     std::chrono::steady_clock::now, console.fd);
        // The pipeline counts the bytes of both passes together: the first
        // `size` are hashing, the rest encrypting.
        progress = [&line, size = input_status->size](std::uint64_t bytes_done) {
          if (bytes_done <= size) {
            line->pass("hashing", size);
            line->update(bytes_done);
          } else {
            line->pass("encrypting", size);
            line->update(bytes_done - size);
          }
        };
        lock_waiting = [&line] { line->waiting(kLockWaitingText); };
      }
      packaged = package_file(packager, input, output, progress, files, std::move(lock_waiting));
    }  // the progress text is erased here, before the outcome

    if (packaged) {
      written.record(output_text, files, file);
      ++counts.done;
      out << " ...Done\n" << std::flush;
    } else {
      ++counts.failed;
      // Service messages and paths inside the text come from outside too.
      err << " ...Error: " << escape_for_terminal(packaged.error().text()) << '\n' << std::flush;
    }
  }
  return counts;
}

int zorv_pkg_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  const Console& console, const drm::ClientSettings& settings) {
  const auto runtime = Runtime::start();
  if (!runtime) {
    err << "Failed building the Runtime: " << runtime.error() << '\n' << std::flush;
    return 101;
  }

  try {
    // The first line is empty, also before help, version and usage errors.
    out << '\n' << std::flush;

    const auto cli = parse_cli(args);
    if (!cli) {
      (cli.error().to_stderr ? err : out) << cli.error().text << std::flush;
      return cli.error().status;
    }

    const auto counts = run(*cli, out, err, console, settings);
    if (!counts) {
      // The diagnostic form escapes by itself; the text may hold a path.
      err << "Error: " << escape_for_terminal(counts.error().text()) << "\n\n" << std::flush;
      err << "Error: " << counts.error().debug() << '\n' << std::flush;
      return 1;
    }
    out << "\nCompleted: " << counts->done << " / " << counts->done + counts->failed << "\n\n"
        << std::flush;
    return 0;
  } catch (const std::exception& fault) {
    // drm::InternalFault (OpenSSL or the HTTP layer cannot be set up at all)
    // or memory exhaustion: nothing sensible is left to do for any file.
    out << std::flush;
    err << "zorv-pkg: internal fault: " << fault.what() << '\n' << std::flush;
    return 101;
  }
}

}  // namespace zorv::pkg
