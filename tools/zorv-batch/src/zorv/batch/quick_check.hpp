// The quick up-to-date check: what an output was made from, recorded in an
// extended attribute of the output itself, so that a re-run can skip an
// entry without reading its input.
//
// The record holds the input's size, inode, and modification and change
// times to the nanosecond (not its device number, which differs between
// NFS clients of one server), the output's own size, inode and
// modification time, the application id and the content identifier. An
// entry is up to date by the record when all of these still match. A
// content change that keeps the size and puts the modification time back
// still moves the change time, which no one but the kernel sets. What the
// record does not see: a change that keeps every one of these, which takes
// a file system whose clock does not move between two writes of the same
// size. --checksum and verify read every byte and see that too.
//
// The record travels with the output's inode, so an output copied or
// replaced by another file (a new inode) has no valid record, and a
// published tree carries nothing but the outputs. Plain functions; any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "drm/file.hpp"

namespace zorv::batch {

inline constexpr const char* kRecordAttribute = "user.zorv.source";

// The identifier text the record of the output `name` in `dir_fd` gives
// when it matches `input` and `app_id` and the output is still the file it
// describes; nothing otherwise (no record, a link, anything changed).
std::optional<std::string> recorded_identifier(int dir_fd, const std::string& name,
                                               const drm::FileStat& input,
                                               std::string_view app_id);

// Whether recorded_identifier may read by name (fstatat and getxattrat,
// where the kernel has them) rather than through a descriptor; on by
// default. Tests turn it off to check the other way.
void read_records_by_name(bool allowed);

enum class RecordKept { Yes, Unsupported, No };

// Records on the open output `fd` (its size and times final) that it is
// the protected form `identifier` of `input` under `app_id`. Unsupported:
// the file system keeps no such attributes.
RecordKept keep_record(int fd, const drm::FileStat& input, std::string_view app_id,
                       std::string_view identifier);

// True once, the first time it is called after keep_record met a file
// system without extended attributes.
bool take_unsupported_note();

}  // namespace zorv::batch
