#include "zorv/batch/orphans.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "drm/error.hpp"
#include "zorv/output_file.hpp"

namespace zorv::batch {
namespace {

std::string os_text(int error) { return drm::IoError::from_os(error).text(); }

class Walk {
 public:
  Walk(const PathSet& outputs, const Shard& shard, bool remove,
       const std::function<void(const Orphan&)>& sink)
      : outputs_(outputs), shard_(shard), remove_(remove), sink_(sink) {}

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
      struct stat st {};
      if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) left_any = true;  // gone meanwhile: nothing to judge
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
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
      if (!judge(::dirfd(dir), prefix, name, S_ISREG(st.st_mode))) {
        left_any = true;
      } else {
        removed_any = true;
      }
    }
    ::closedir(dir);
    return remove_ && removed_any && !left_any;
  }

  OrphanTotals totals() const { return totals_; }

 private:
  // Reports (and with remove_, removes) `name` in `dir_fd` when it is an
  // orphan of the shard; true when it was removed. `regular`: it is a
  // regular file.
  bool judge(int dir_fd, const std::string& prefix, const std::string& name, bool regular) {
    const std::string path = prefix + name;
    const auto parts = temporary_name_parts(name);
    const bool temporary = parts.has_value();
    // A temporary file goes with its output, when its name says which.
    const std::string owner =
        temporary && !parts->may_be_cut ? prefix + std::string(parts->output) : path;
    if (fnv1a_64(owner) % shard_.count != shard_.index) return false;
    if (!temporary && outputs_.contains(hash_path(path))) return false;
    Orphan orphan{path, temporary, false, {}};
    if (temporary && regular) {
      // A temporary file whose writer still holds its lock is an output in
      // the making (a run going on elsewhere), not an orphan; one whose
      // writer is gone is, and is removed with the lock held, so that
      // nothing a live writer holds is ever removed. One whose writer
      // cannot be told alive or gone is listed, with the reason.
      auto state = remove_abandoned_temporary(dir_fd, name, !remove_);
      if (state && *state != TemporaryState::Abandoned) return false;
      ++totals_.found;
      if (!state) {
        orphan.error = remove_ ? state.error().text()
                               : "cannot tell whether its writer is alive: " + state.error().text();
      } else if (remove_) {
        orphan.deleted = true;
        ++totals_.deleted;
      }
      sink_(orphan);
      return orphan.deleted;
    }
    ++totals_.found;
    if (remove_) {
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
    totals_.complete = false;
    sink_(Orphan{path.empty() ? std::string("./") : path, false, false,
                 "cannot read the folder: " + os_text(error)});
  }

  const PathSet& outputs_;
  Shard shard_;
  bool remove_;
  const std::function<void(const Orphan&)>& sink_;
  OrphanTotals totals_;
};

}  // namespace

OrphanTotals find_orphans(const TreeDir& out, const PathSet& outputs, const Shard& shard,
                          bool remove, const std::function<void(const Orphan&)>& sink) {
  Walk walk(outputs, shard, remove, sink);
  // A listing of its own: a duplicate of the handle would share the
  // position of any listing read through it before.
  const int fd = ::openat(out.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    OrphanTotals totals;
    totals.complete = false;
    sink(Orphan{"./", false, false, "cannot read the folder: " + os_text(errno)});
    return totals;
  }
  (void)walk.folder(fd, "");
  return walk.totals();
}

}  // namespace zorv::batch
