#include "zorv/batch/orphans.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "drm/error.hpp"
#include "zorv/output_file.hpp"

namespace zorv::batch {
namespace {

std::string os_text(int error) { return drm::IoError::from_os(error).text(); }

class Walk {
 public:
  Walk(const Selection& selection, const Shard& shard, WalkMode mode,
       const std::function<void(const Orphan&)>& sink)
      : selection_(selection), shard_(shard), mode_(mode), sink_(sink) {}

  // Walks the folder open as `fd` (taken over), whose relative path is
  // `prefix` ("" or ending in "/"). True when the folder is empty at the
  // end because of removals made here.
  bool folder(int fd, const std::string& prefix) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      unreadable(prefix, errno);
      return false;
    }
    bool removed_any = false;
    bool left_any = false;
    for (;;) {
      errno = 0;
      const dirent* item = ::readdir(dir);
      if (item == nullptr) {
        if (errno != 0) {
          unreadable(prefix, errno);
          left_any = true;
        }
        break;
      }
      const std::string name = item->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = prefix + name;
      // The listing's type where the file system gives one: no look at
      // each file for what it holds in plenty (run walks every time).
      unsigned char type = item->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno != ENOENT) left_any = true;  // gone meanwhile: nothing to judge
          continue;
        }
        type = static_cast<unsigned char>(IFTODT(st.st_mode));
      }
      if (type == DT_DIR) {
        const int sub = ::openat(::dirfd(dir), name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          unreadable(path + "/", errno);
          left_any = true;
          continue;
        }
        if (folder(sub, path + "/") &&
            ::unlinkat(::dirfd(dir), name.c_str(), AT_REMOVEDIR) == 0) {
          ++totals_.folders_removed;
          removed_any = true;
        } else {
          left_any = true;
        }
        continue;
      }
      if (!judge(::dirfd(dir), prefix, name, type == DT_REG)) {
        left_any = true;
      } else {
        removed_any = true;
      }
    }
    ::closedir(dir);
    return mode_ == WalkMode::Remove && removed_any && !left_any;
  }

  OrphanTotals totals() const { return totals_; }

 private:
  // Hands `name` in `dir_fd` to the sink (and removes it first) when it
  // is an orphan of the shard or a leftover, as mode_ says; true when it
  // was removed. `regular`: it is a regular file.
  bool judge(int dir_fd, const std::string& prefix, const std::string& name, bool regular) {
    const std::string path = prefix + name;
    std::optional<PathHash> hash;
    const auto path_hash = [&] {
      if (!hash) hash = hash_path(path);
      return *hash;
    };
    auto parts = temporary_name_parts(name);
    // An entry's output is an output, however it is named.
    if (parts && selection_.temporary_named.size() > 0 &&
        selection_.temporary_named.contains(path_hash())) {
      parts.reset();
    }
    const bool temporary = parts.has_value();
    if (mode_ == WalkMode::Leftovers && !(temporary && regular)) return false;
    // A temporary file goes with its output, when its name says which.
    const std::string owner =
        temporary && !parts->may_be_cut ? prefix + std::string(parts->output) : path;
    if (fnv1a_64(owner) % shard_.count != shard_.index) return false;
    if (!temporary && selection_.outputs.contains(path_hash())) return false;
    Orphan orphan{path, temporary, false, false, {}};
    if (temporary && regular) {
      // A temporary file whose writer still holds its lock is an output in
      // the making (a run going on elsewhere), not an orphan; one whose
      // writer is gone is, and is removed with the lock held, so that
      // nothing a live writer holds is ever removed. One whose writer
      // cannot be told alive or gone is listed, with the reason.
      auto state = remove_abandoned_temporary(dir_fd, name, mode_ == WalkMode::Tell);
      if (state && *state != TemporaryState::Abandoned) return false;
      if (!state) {
        if (mode_ == WalkMode::Leftovers) return false;  // but where run lists none
        orphan.error = mode_ == WalkMode::Tell
                           ? "cannot tell whether its writer is alive: " + state.error().text()
                           : state.error().text();
      } else if (mode_ != WalkMode::Tell) {
        orphan.deleted = true;
        orphan.leftover = true;
        ++totals_.leftovers;
        sink_(orphan);
        return true;
      }
      ++totals_.found;
      sink_(orphan);
      return false;
    }
    ++totals_.found;
    if (mode_ == WalkMode::Remove) {
      if (::unlinkat(dir_fd, name.c_str(), 0) == 0) {
        orphan.deleted = true;
        ++totals_.deleted;
      } else if (errno == ENOENT) {
        orphan.deleted = true;  // gone meanwhile, which is what was wanted
      } else {
        orphan.error = os_text(errno);
      }
    }
    sink_(orphan);
    return orphan.deleted;
  }

  void unreadable(const std::string& path, int error) {
    if (mode_ == WalkMode::Leftovers) return;
    totals_.complete = false;
    sink_(Orphan{path.empty() ? std::string("./") : path, false, false, false,
                 "cannot read the folder: " + os_text(error)});
  }

  const Selection& selection_;
  Shard shard_;
  WalkMode mode_;
  const std::function<void(const Orphan&)>& sink_;
  OrphanTotals totals_;
};

}  // namespace

OrphanTotals find_orphans(const TreeDir& out, const Selection& selection, const Shard& shard,
                          WalkMode mode, const std::function<void(const Orphan&)>& sink) {
  Walk walk(selection, shard, mode, sink);
  // A listing of its own: a duplicate of the handle would share the
  // position of any listing read through it before.
  const int fd = ::openat(out.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    OrphanTotals totals;
    if (mode == WalkMode::Leftovers) return totals;
    totals.complete = false;
    sink(Orphan{"./", false, false, false, "cannot read the folder: " + os_text(errno)});
    return totals;
  }
  (void)walk.folder(fd, "");
  return walk.totals();
}

}  // namespace zorv::batch
