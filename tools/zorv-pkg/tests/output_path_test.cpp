// zorv-pkg's output naming: text only, no file system.
#include "zorv/pkg/output_path.hpp"

#include <gtest/gtest.h>

// The separator output naming joins with: the platform's own.
#ifdef _WIN32
#define SEP "\\"
#else
#define SEP "/"
#endif

namespace zorv::pkg {
namespace {

TEST(OutputPath, NamingTable) {
  const struct {
    std::optional<std::string> out_dir;
    std::string input;
    std::string output;
  } cases[] = {
      {std::nullopt, "clips/a.mp4", "clips/a.mp4.drm"},
      {std::nullopt, "a", "a.drm"},
      {"out", "clips/a.mp4", "out" SEP "a.mp4"},
      {"clips", "clips/a.mp4", "clips" SEP "a.mp4.drm"},
      {"out", "a.mp4.drm", "out" SEP "a.mp4.drm"},
      {std::nullopt, "a.mp4.drm", "a.mp4.drm.drm"},
      {std::nullopt, "./a", "./a.drm"},
      {std::nullopt, "/abs/a", "/abs/a.drm"},
      // Equal as written, though spelled differently: ".drm" is appended.
      {"clips/", "clips/a.mp4", "clips/a.mp4.drm"},
      {"clips//", "clips//a.mp4", "clips//a.mp4.drm"},
      {"./clips", "./clips/./a.mp4", "./clips" SEP "a.mp4.drm"},
      // Different as written: no ".drm" (package_file then refuses the ones
      // that are the input on disk).
      {".", "a", "." SEP "a"},
      {"./clips", "clips/a.mp4", "./clips" SEP "a.mp4"},
      {"Clips", "clips/a.mp4", "Clips" SEP "a.mp4"},
      {"x/../clips", "clips/a.mp4", "x/../clips" SEP "a.mp4"},
      // An empty output directory: the bare file name, relative.
      {"", "a", "a.drm"},
      {"", "clips/a.mp4", "a.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("out_dir " + testing::PrintToString(c.out_dir) + ", input " + c.input);
    EXPECT_EQ(output_path(c.input, c.out_dir), c.output);
  }
}

#ifdef _WIN32
TEST(OutputPath, WindowsDrivesAndSeparators) {
  // Joined with the platform's separator; a bare drive takes the name as is.
  EXPECT_EQ(output_path("C:\\clips\\a.mp4", std::string("D:\\out")), "D:\\out\\a.mp4");
  EXPECT_EQ(output_path("C:\\clips\\a.mp4", std::string("D:")), "D:a.mp4");
  EXPECT_EQ(output_path("C:\\clips\\a.mp4", std::string("C:/clips/")), "C:/clips/a.mp4.drm");
}
#endif

}  // namespace
}  // namespace zorv::pkg
