/*
 * Decides whether a report's path collides with the manifest or the trees of a run, and writes the
 * report through an ordinary output stream. ReportFile chains three objects: the stream writes to
 * Buffer, and Buffer hands blocks to the output file. A failed write is kept in the stream's state
 * until commit() looks at it, so the report must be finished through commit().
 */
#include "zorv/batch/report_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <span>
#include <streambuf>
#include <system_error>

#include "drm/file.hpp"

namespace zorv::batch {
namespace fs = std::filesystem;
namespace {

// `path` with its folder's links and "."/".." resolved; its own last
// component kept as written.
fs::path real_place(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  // weakly_canonical accepts parts that do not exist yet, so a report in a folder still to be made
  // has a place too.
  const fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
  if (ec) return absolute.lexically_normal();
  fs::path name = absolute.filename();
  // "logs/" has an empty last component and "logs/." a dot: both mean the folder itself.
  if (name.empty() || name == ".") return folder;
  if (name == "..") return folder.parent_path();
  return folder / name;
}

// Whether `path` is `dir` or lies below it (both real places).
bool inside(const fs::path& path, const fs::path& dir) {
  // "/w/out/r" against "/w/out" gives "r", which is inside; "/w/output" gives "../output", which
  // is not. The folder itself gives "." and counts as inside. An empty result, when no relative
  // path exists, must be caught before begin() is read.
  const fs::path rel = path.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::optional<std::string> report_conflict(const fs::path& report, const std::string& manifest,
                                           const fs::path& root, const fs::path& out) {
  const fs::path place = real_place(report);
  if (manifest != "-") {
    const fs::path manifest_path = fs::path(manifest);
    if (place == real_place(manifest_path)) return "it is the manifest";
    std::error_code ec;
    // Comparing places misses a hard link to the manifest, or a last component that is a link to
    // it; equivalent() compares the files themselves.
    if (fs::exists(report, ec) && fs::equivalent(report, manifest_path, ec)) {
      return "it is the manifest";
    }
  }
  std::error_code ec;
  // Unlike the report's place, the folder is resolved to its last component: what lies below it is
  // in the folder a link leads to.
  if (inside(place, fs::weakly_canonical(fs::absolute(root, ec), ec))) {
    return "it is inside the root folder";
  }
  if (inside(place, fs::weakly_canonical(fs::absolute(out, ec), ec))) {
    return "it is inside the output folder";
  }
  return std::nullopt;
}

std::vector<fs::path> remove_abandoned_report_temporaries(const fs::path& report) {
  // A bare file name has an empty parent, which open() would refuse.
  const fs::path folder = report.has_parent_path() ? report.parent_path() : fs::path(".");
  std::vector<fs::path> removed;
  const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // No folder yet, or one this run cannot read: creating the report says why.
  if (!fd) return removed;
  for (const auto& name : remove_abandoned_temporaries(fd.get(), report.filename().string())) {
    removed.push_back(folder / name);
  }
  return removed;
}

// Hands what the stream writes to the file in blocks; a failed write fails
// the stream.
class ReportFile::Buffer : public std::streambuf {
 public:
  explicit Buffer(drm::Output& file) : file_(file) { setp(data_, data_ + sizeof data_); }

 protected:
  // Called when the block is full. The flush empties it, so `c` has room as the first character of
  // the next one; an end-of-file `c` asks for the flush alone.
  int_type overflow(int_type c) override {
    if (flush() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return flush(); }

 private:
  int flush() {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(pbase());
    const std::size_t size = static_cast<std::size_t>(pptr() - pbase());
    // The block counts as handed over even if the write below fails. It is not tried again: the -1
    // marks the stream bad, and commit() refuses.
    setp(data_, data_ + sizeof data_);
    if (size == 0) return 0;
    return drm::write_all(file_, std::span(begin, size)) ? 0 : -1;
  }

  drm::Output& file_;
  char data_[16384];
};

// Each part lives on the heap, so the reference and the pointer between them stay valid when a
// ReportFile is moved.
ReportFile::ReportFile(OutputFile file)
    : file_(std::make_unique<OutputFile>(std::move(file))),
      buffer_(std::make_unique<Buffer>(file_->output())),
      stream_(std::make_unique<std::ostream>(buffer_.get())) {}

// The move constructor and destructor are defined here because destroying the unique_ptr to Buffer
// needs the complete type.
ReportFile::ReportFile(ReportFile&&) noexcept = default;
ReportFile::~ReportFile() = default;

std::expected<ReportFile, drm::IoError> ReportFile::create(const fs::path& path) {
  auto file = OutputFile::create(path, OutputMode::ReplaceName);
  if (!file) return std::unexpected(std::move(file.error()));
  return ReportFile(std::move(*file));
}

// The flush writes out the last, partly filled block. The stream's state also remembers any
// earlier failed write, so this one check keeps a report with a hole from being committed.
std::expected<void, drm::IoError> ReportFile::commit() {
  stream_->flush();
  if (!*stream_) return std::unexpected(drm::IoError::other("cannot write the report"));
  return file_->commit();
}

}  // namespace zorv::batch
